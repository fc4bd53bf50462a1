// The serial LoRa device against simulated modules on pseudo-terminals, through QSerialPort.

#include "logcapture.h"
#include "lora/seriallorahostdevice.h"
#include "lorafixture.h"
#include "ptypeer.h"
#include "transmitoutcomes.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// The warning of a transmission that got no answer, as the device logs it.
QString noAnswerWarning(const QByteArray& frame, const HostDeviceConfig& config)
{
    // The text has to match the logged warning character for character, since ignoreMessage
    // compares whole messages. Building it with QDebug gives the same quoting and escaping of the
    // bytes and the same automatic spaces, two of them after "Waited". The QDebug is a temporary,
    // so its output is complete in text when the statement ends. trimmed() then takes off the
    // space QDebug leaves at the end.
    QString text;
    QDebug(&text) << "Failed to get reply to" << QByteArray("TX[" + frame + "]") << "Waited "
                  << config.lora.transmissionTime(uint64_t(frame.size())) + 2000 << "ms";
    return text.trimmed();
}

} // namespace

// Runs the serial LoRa device against simulated modules and checks both ends: what each module was
// asked to do, and which signals the device gave. A test first adds modules and lists their ports,
// then builds the device, because the device starts looking for a module without being told to.
// Recorders are attached next, and most tests wait for the first attach before they provoke
// anything. The waits use the QTRY macros, which keep the event loop running so that queued
// signals can arrive. Modules are set up and torn down around every test row, so no row sees the
// ports of another.
class TestSerialLoRaHostDevice : public LoRaDeviceTest
{
    Q_OBJECT

private slots:
    // The signals carry the device's own types. Queued delivery between threads and QSignalSpy
    // both need these registered before the first connection is made.
    void initTestCase() { AbstractHostDevice::registerMetaTypes(); }
    void init() { setUpModules(); }
    void cleanup() { tearDownModules(); }

    void discoveryTakesTheFirstListedModule()
    {
        // The list holds, in order, a path that does not exist, a port that opens but does not
        // answer, and two working modules. The device has to get past the first two and stop at
        // the third.
        PtyPeer silent;
        LoRaModuleSimulator& first = addModule("first");
        LoRaModuleSimulator& second = addModule("second");
        listPorts({dir->filePath("missing"), silent.path, first.portPath(), second.portPath()});

        // An empty port name accepts whichever listed port answers. No configuration is set here,
        // so this also shows that attaching does not wait for one: the module still gets one
        // settings command.
        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);
        QVERIFY(device.isOpen());
        QCOMPARE(device.deviceName(), QString("Serial LoRa (%1)").arg(first.portPath()));
        QCOMPARE(silent.probes(), 1);
        // The search ends at the first answer, so the module listed behind it is not even probed.
        QCOMPARE(second.probeCount(), 0);
        QCOMPARE(first.setrfCommands().size(), 1);
        QCOMPARE(recorder.detached, 0);
    }

    void requestedPortIsLookedUp_data()
    {
        QTest::addColumn<bool>("byDeviceName");
        QTest::newRow("listed link") << false;
        QTest::newRow("name of a listed /dev path") << true;
    }

    void requestedPortIsLookedUp()
    {
        QFETCH(bool, byDeviceName);
        LoRaModuleSimulator& first = addModule("first");
        LoRaModuleSimulator& second = addModule("second");
        const QString secondEntry = byDeviceName ? second.devicePath() : second.portPath();
        listPorts({first.portPath(), secondEntry});
        // In the second row mid(5) below cuts off "/dev/", so "/dev/pts/4" becomes "pts/4". This
        // check makes sure that the five characters really are that prefix.
        QVERIFY(secondEntry.startsWith("/dev/") || !byDeviceName);
        const QString requested = byDeviceName ? secondEntry.mid(5) : secondEntry;

        SerialLoRaHostDevice device(requested);
        Recorder recorder(&device);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);
        QCOMPARE(device.deviceName(), QString("Serial LoRa (%1)").arg(secondEntry));
        QCOMPARE(second.setrfCommands().size(), 1);
        // The module listed first would have answered, so a count of zero shows that the request
        // decided the port and not the order of the list.
        QCOMPARE(first.probeCount(), 0);
    }

    void unknownRequestedPortProbesNothingElse()
    {
        LoRaModuleSimulator& module = addModule("module");
        listPorts({module.portPath()});
        SerialLoRaHostDevice device("ttyLoRaMissing");
        // The lookup is called directly and gives its result on return, so the probe count on the
        // next line needs no waiting.
        QCOMPARE(device.findLoRaPort(), QString());
        QCOMPARE(module.probeCount(), 0);
        QVERIFY(!device.isOpen());
    }

    // The module is gone before the device looks and comes back twice; each attach writes the
    // settings current at that moment. A change reaches the open module at once, without
    // looking for it again, and address and timing follow it at once too.
    void vanishingModuleComesBackWithCurrentSettings()
    {
        LoRaModuleSimulator& module = addModule("module");
        // With the module gone, the device cannot attach before setConfig below has run. The first
        // settings command is then certain to carry these settings and not the defaults.
        module.vanish();
        listPorts({module.portPath()});
        qputenv("TOVIRA_LORA_DEBUG", "1");

        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        const HostDeviceConfig first = configWithAddress(hex("5678"));
        device.setConfig(first);
        QVERIFY(module.comeBack());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);
        QCOMPARE(module.setrfCommands(), QList<QByteArray>{first.lora.toWriteable()});

        HostDeviceConfig second = configWithAddress(hex("0102"));
        second.lora.frequency = 869525000;
        device.setConfig(second);
        // A frame starts with two bytes of sender and two of destination. This one is addressed to
        // 0102, so it would be dropped if the device still filtered by the earlier address 5678.
        const QByteArray toSecond = frame(hex("0001"), hex("0102"), "hi");
        module.injectReception(toSecond, -70);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.frames(), QList<QByteArray>{toSecond}, kLong);
        QTRY_COMPARE_WITH_TIMEOUT(module.setrfCommands().size(), 2, kLong);
        QCOMPARE(module.setrfCommands().at(1), second.lora.toWriteable());
        // No detach means that the new settings went out over the connection that was already
        // open.
        QCOMPARE(recorder.detached, 0);
        // The same settings again are not written again.
        device.setConfig(second);
        // The device was created with an empty port name, so this changes nothing and must not
        // close the connection. The single detach expected below belongs to vanish() alone.
        device.setPort("");

        module.vanish();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.detached, 1, kLong);
        QVERIFY(!device.isOpen());
        // Still two commands, after the repeated setConfig and the unchanged port. The third comes
        // only with the next attach, and carries the second configuration.
        QCOMPARE(module.setrfCommands().size(), 2);
        QVERIFY(module.comeBack());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 2, kLong);
        QCOMPARE(module.setrfCommands().size(), 3);
        QCOMPARE(module.setrfCommands().at(2), second.lora.toWriteable());
        QCOMPARE(module.settings().frequency, quint64(869525000));
    }

    void transmissionIsAnsweredReady()
    {
        LoRaModuleSimulator& module = addModule("module");
        listPorts({module.portPath()});
        qputenv("TOVIRA_LORA_DEBUG", "0x10");
        LogCapture capture;

        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        device.setConfig(configWithAddress(hex("0030")));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);

        // Four bytes are only the two addresses, with no payload. The device must keep such a
        // frame to itself, which is why it is in neither of the lists compared below.
        const QByteArray tooShort = hex("00301234");
        const QByteArray hello = frame(hex("0030"), hex("1234"), "hello");
        // The closing bracket also ends the frame on the wire, so a payload that contains it, and
        // ends with it, shows that the frame is not cut short there.
        const QByteArray bracket = frame(hex("0030"), hex("1234"), "a]b]");
        for (const QByteArray& bytes : {tooShort, hello, bracket})
            device.sendCommand(AbstractHostDevice::WirelessData(Radio::LoRa, bytes, 0));

        QTRY_COMPARE_WITH_TIMEOUT(module.transmitted(), (QList<QByteArray>{hello, bracket}), kLong);
        QCOMPARE(module.transmitRequests(), (QList<QByteArray>{hello, bracket}));
        // The inner quotes are part of the logged text, because QDebug puts quotes around a
        // QString. The hex is 0030 for the sender, 1234 for the destination and 68656c6c6f for
        // "hello".
        QVERIFY(capture.texts().contains(
                QString("\"LoRa (%1) TX>> 0030123468656c6c6f\"").arg(module.portPath())));
        QCOMPARE(recorder.detached, 0);
        QVERIFY(device.isOpen());
    }

    void reception_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<bool>("promiscuous");
        QTest::addColumn<QByteArray>("expected"); // empty: dropped
        QTest::addColumn<int>("rssi");

        // Sender 1234, destination 5678 and a single payload byte 9a. The same frame therefore
        // passes for the address 5678 and is dropped for 0030, unless the device is promiscuous.
        const QByteArray toUs = QByteArray::fromHex("123456789a");
        QTest::newRow("addressed to us") << QByteArray("RX[" + toUs + "]RSSI=-87\r\n")
                                         << hex("5678") << false << toUs << -87;
        QTest::newRow("other address") << QByteArray("RX[" + toUs + "]RSSI=-87\r\n")
                                       << hex("0030") << false << QByteArray() << 0;
        QTest::newRow("promiscuous") << QByteArray("RX[" + toUs + "]RSSI=-87\r\n")
                                     << hex("0030") << true << toUs << -87;
        // A report without a strength is still delivered, with 0 in its place.
        QTest::newRow("no strength") << QByteArray("RX[" + toUs + "]\r\n")
                                     << hex("5678") << false << toUs << 0;
        // The frame is 12 34 56 78 00 followed by "]x]", so the report reads "...]x]]RSSI=12" and
        // only the last bracket closes it. It has no line end either, so the device must accept it
        // without one. The zero byte is made with fromHex because a plain string literal would end
        // there.
        const QByteArray brackets = QByteArray::fromHex("1234567800") + "]x]";
        QTest::newRow("brackets in the frame") << QByteArray("RX[" + brackets + "]RSSI=12")
                                               << hex("5678") << false << brackets << 12;
        // Two addresses without payload: dropped, although the destination matches.
        QTest::newRow("short frame") << QByteArray("RX[\x12\x34\x56\x78]RSSI=-1")
                                     << hex("5678") << false << QByteArray() << 0;
    }

    void reception()
    {
        QFETCH(QByteArray, report);
        QFETCH(QByteArray, address);
        QFETCH(bool, promiscuous);
        QFETCH(QByteArray, expected);
        QFETCH(int, rssi);

        LoRaModuleSimulator& module = addModule("module");
        listPorts({module.portPath()});
        qputenv("TOVIRA_LORA_DEBUG", "1");
        LogCapture capture;

        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        // Address and promiscuous mode are set before the module is attached, so they are in force
        // when the report comes.
        device.setConfig(configWithAddress(address));
        device.setPromiscuous(promiscuous);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);

        module.injectRaw(report);
        // The report is logged once its window has ended, so the marker comes in a window of its own.
        const int end = report.lastIndexOf(']');
        // The frame lies between "RX[" and the last closing bracket. For the five bytes of
        // 123456789a the bracket is at index 8, and mid(3, 5) gives exactly these bytes. The last
        // bracket is the one to look for, as the frame may contain others.
        const QString logged = QString("LoRa (%1) RX<< %2;").arg(module.portPath(), QString::fromLatin1(report.mid(3, end - 3).toHex()));
        QTRY_VERIFY_WITH_TIMEOUT(capture.texts().filter(logged).size() == 1, kLong);
        // The marker is addressed to the device in every row, so it is delivered even where the
        // report is dropped. Packets arrive in order: once the marker is the last one, whatever
        // the report led to is already in the list, and no fixed wait is needed to show that
        // nothing came.
        const QByteArray marker = frame(hex("0001"), address, "marker");
        module.injectReception(marker, -1);
        QTRY_VERIFY_WITH_TIMEOUT(!recorder.packets.isEmpty() && recorder.packets.last().data == marker, kLong);

        // Everything but the marker, so one packet for a report that passes and none for one that
        // is dropped.
        const QList<AbstractHostDevice::WirelessData> packets = recorder.packets.mid(0, recorder.packets.size() - 1);
        QCOMPARE(packets.size(), expected.isEmpty() ? 0 : 1);
        if (!expected.isEmpty()) {
            QCOMPARE(packets.first().type, Radio::LoRa);
            QCOMPARE(packets.first().data, expected);
            QCOMPARE(packets.first().rssi, rssi);
        }
    }

    void reportsInOneWindowAreEachDelivered()
    {
        LoRaModuleSimulator& module = addModule("module");
        listPorts({module.portPath()});
        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        device.setConfig(configWithAddress(hex("5678")));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);

        const QByteArray first = frame(hex("0001"), hex("5678"), "first");
        const QByteArray second = frame(hex("0002"), hex("5678"), "second");
        // Both reports are injected in one piece, so that they are read together. The different
        // strengths show that each frame keeps its own and does not take its neighbour's.
        module.injectRaw("RX[" + first + "]RSSI=-70\r\nRX[" + second + "]RSSI=-71\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(recorder.packets.size(), 2, kLong);
        QCOMPARE(recorder.packets.at(0).data, first);
        QCOMPARE(recorder.packets.at(0).rssi, -70);
        QCOMPARE(recorder.packets.at(1).data, second);
        QCOMPARE(recorder.packets.at(1).rssi, -71);
    }

    // The failed frame is dropped; the device detaches, finds and configures the module again.
    // The frames queued behind it were meant for a module that went away: they are dropped with
    // one warning, not sent to whatever is found next.
    void failedTransmissionReattaches_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("error text") << int(LoRaModuleSimulator::FailMode::Error);
        QTest::newRow("silence") << int(LoRaModuleSimulator::FailMode::Silent);
    }

    void failedTransmissionReattaches()
    {
        QFETCH(int, mode);
        LoRaModuleSimulator& module = addModule("module");
        listPorts({module.portPath()});

        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        // The spy sees drops whether or not a frame has a ticket; none of the frames here has one.
        QSignalSpy dropped(&device, &AbstractHostDevice::frameDropped);
        const HostDeviceConfig config = configWithAddress(hex("0030"));
        device.setConfig(config);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);

        // The error comes a second late, well inside the device's 2 s margin, so that the
        // other frames are queued while the first one is pending.
        module.setFailMode(LoRaModuleSimulator::FailMode(mode), 1, "ERROR busy\r\n", 1000);
        const QList<QByteArray> frames = {frame(hex("0030"), hex("0001"), "one"), frame(hex("0030"), hex("0001"), "two"),
                                          frame(hex("0030"), hex("0001"), "three")};
        // Only silence leads to this warning. It is announced for that row alone because QtTest
        // fails a test when a message given to ignoreMessage does not come.
        if (mode == int(LoRaModuleSimulator::FailMode::Silent))
            QTest::ignoreMessage(QtWarningMsg, qPrintable(noAnswerWarning(frames[0], config)));
        // Three frames are sent but the warning counts two: the first is already with the module
        // and no longer in the queue.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QString("LoRa (%1) detached with 2 frames queued, dropping them")
                                                              .arg(module.portPath())));
        device.queueCommand(AbstractHostDevice::WirelessData(Radio::LoRa, frames[0], 0));
        // The other frames may be queued only after the module has the first one, otherwise the
        // failure could come before they are behind it.
        QTRY_COMPARE_WITH_TIMEOUT(module.transmitRequests().size(), 1, kLong);
        device.queueCommand(AbstractHostDevice::WirelessData(Radio::LoRa, frames[1], 0));
        device.queueCommand(AbstractHostDevice::WirelessData(Radio::LoRa, frames[2], 0));

        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 2, kLong);
        QCOMPARE(recorder.detached, 1);
        QCOMPARE(module.setrfCommands().size(), 2);
        QCOMPARE(dropped.size(), 3); // the failed frame, then the two behind it
        // The second argument of the signal is the reason. The frame that was tried has
        // WriteFailed, while those that did not leave the queue have NotOpen.
        QCOMPARE(dropped.at(0).at(1).value<AbstractHostDevice::DropReason>(), AbstractHostDevice::DropReason::WriteFailed);
        for (int i : {1, 2})
            QCOMPARE(dropped.at(i).at(1).value<AbstractHostDevice::DropReason>(), AbstractHostDevice::DropReason::NotOpen);

        const QByteArray after = frame(hex("0030"), hex("0001"), "after");
        device.queueCommand(AbstractHostDevice::WirelessData(Radio::LoRa, after, 0));
        QTRY_COMPARE_WITH_TIMEOUT(module.transmitted(), QList<QByteArray>{after}, kLong);
        // The failure was set for one transmission, so this frame succeeds. "two" and "three" are
        // missing from the requests, which shows that they did not reach the module after it was
        // found again.
        QCOMPARE(module.transmitRequests(), (QList<QByteArray>{frames[0], after}));
    }

    // While the module is busy with a long transmission, sixteen frames wait and the seventeenth
    // finds no room; those that waited go out in the order they came.
    void queueHoldsSixteenFrames()
    {
        LoRaModuleSimulator& module = addModule("module");
        listPorts({module.portPath()});
        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        QSignalSpy dropped(&device, &AbstractHostDevice::frameDropped);
        const HostDeviceConfig config = configWithAddress(hex("0030"));
        device.setConfig(config);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);

        // The delay holds the first frame pending while the queue is filled. It stays below the 2
        // s the device allows beyond the transmission time, so the device does not give up and
        // detach.
        module.setReplyDelay(1500);
        const QByteArray first = frame(hex("0030"), hex("0001"), "first");
        device.queueCommand(AbstractHostDevice::WirelessData(Radio::LoRa, first, 0));
        // Once the module has the request, the first frame has left the queue and all sixteen
        // places are free.
        QTRY_COMPARE_WITH_TIMEOUT(module.transmitRequests().size(), 1, kLong);

        QList<QByteArray> offered;
        for (int i = 0; i < 17; ++i) {
            // Asked before each frame is queued: there is room for frames 0 to 15 and none for
            // frame 16, which is queued all the same to provoke the drop.
            QCOMPARE(device.hasTransmitRoom(), i < 16);
            offered.append(frame(hex("0030"), hex("0001"), "frame " + QByteArray::number(i)));
            device.queueCommand(AbstractHostDevice::WirelessData(Radio::LoRa, offered.last(), 0));
        }
        // Checked without waiting, so the drop has to be signalled before queueCommand returns.
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.at(0).at(1).value<AbstractHostDevice::DropReason>(), AbstractHostDevice::DropReason::QueueFull);
        module.setReplyDelay(0);

        // The frame that was pending and the sixteen that waited make 17. "frame 16" is the one
        // left out by mid(0, 16).
        QTRY_COMPARE_WITH_TIMEOUT(module.transmitted().size(), 17, kLong);
        QCOMPARE(module.transmitted(), QList<QByteArray>{first} + offered.mid(0, 16));
        QVERIFY(device.hasTransmitRoom());
        // A second attach would mean that the delayed reply was taken for a failure.
        QCOMPARE(recorder.attached, 1);
    }

    // Every ticketed frame hears one outcome, frames without a ticket none. The row's case is
    // provoked twice, without a ticket and with one; a ticketed frame sent afterwards shows that
    // nothing more came, as outcomes come in the order the device meets them.
    void transmitOutcome_data()
    {
        QTest::addColumn<QString>("provoked");
        QTest::addColumn<QString>("expected");
        QTest::newRow("sent") << "sent" << "Sent";
        QTest::newRow("module answers an error") << "error" << "RadioError";
        QTest::newRow("module stays silent") << "silent" << "NoAnswer";
        QTest::newRow("frame over the module's limit") << "large" << "TooLarge";
        QTest::newRow("frame without payload") << "short" << "WriteFailed";
        QTest::newRow("device closed") << "closed" << "RadioClosed";
        QTest::newRow("queue full") << "full" << "QueueFull";
    }

    void transmitOutcome()
    {
        QFETCH(QString, provoked);
        QFETCH(QString, expected);
        LoRaModuleSimulator& module = addModule("module");
        listPorts({module.portPath()});
        // The module has to be gone before the device exists, so that both frames of this row meet
        // a closed device.
        if (provoked == "closed")
            module.vanish();
        LogCapture log;

        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        OutcomeRecorder outcomes(&device);
        device.setConfig(configWithAddress(hex("0030")));
        if (provoked != "closed")
            QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);

        const auto queue = [&device](const QByteArray& bytes, quint64 ticket) {
            device.queueCommand(ticketed(Radio::LoRa, bytes, ticket));
        };
        // Ticket 0 stands for no ticket, so the first round must leave no outcome and the second
        // exactly one.
        for (quint64 ticket : {quint64(0), quint64(7)}) {
            const QByteArray bytes = frame(hex("0030"), hex("0001"), "case " + QByteArray::number(ticket));
            if (provoked == "error" || provoked == "silent") {
                // Each failure makes the device detach and find the module again. Waiting for one
                // more attach than before keeps the next frame from being queued behind the failed
                // one, where it would be dropped as Detached.
                const int attached = recorder.attached;
                module.setFailMode(provoked == "error" ? LoRaModuleSimulator::FailMode::Error
                                                       : LoRaModuleSimulator::FailMode::Silent, 1);
                queue(bytes, ticket);
                QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, attached + 1, kLong); // found again
            } else if (provoked == "large") {
                // The four address bytes and kMaxFrame - 3 bytes of payload make a frame one byte
                // over the limit.
                queue(frame(hex("0030"), hex("0001"), QByteArray(SerialLoRaHostDevice::kMaxFrame - 3, 'L')), ticket);
            } else if (provoked == "short") {
                queue(hex("00300001"), ticket);
            } else if (provoked == "full") {
                // The count so far is 0 in the first round and 17 in the second, as each round
                // sends "held" and sixteen fillers. Counting from it lets both rounds use the same
                // checks.
                const int transmitted = module.transmitted().size();
                module.setReplyDelay(1500);
                queue(frame(hex("0030"), hex("0001"), "held"), 0);
                QTRY_COMPARE_WITH_TIMEOUT(module.transmitRequests().size(), transmitted + 1, kLong);
                for (int i = 0; i < 16; ++i)
                    queue(frame(hex("0030"), hex("0001"), "filler " + QByteArray::number(i)), 0);
                // "held" is pending at the module and not counted, so the queue is exactly full
                // and the next frame is refused.
                QCOMPARE(device.queuedFrames(), 16);
                queue(bytes, ticket);
                module.setReplyDelay(0);
                // The queue must be empty again before the next round, or before the closing
                // frame, which would otherwise be refused as well.
                QTRY_COMPARE_WITH_TIMEOUT(module.transmitted().size(), transmitted + 17, kLong);
            } else {
                queue(bytes, ticket);
            }
        }
        // The frames of this row are settled while no module is there. It comes back only now,
        // because the frame with ticket 9 has to be sent.
        if (provoked == "closed") {
            QVERIFY(module.comeBack());
            QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);
        }

        queue(frame(hex("0030"), hex("0001"), "after"), 9);
        // Two outcomes, for tickets 7 and 9. One for a frame without a ticket, or a second one for
        // ticket 7, would stand before that of ticket 9 and fail the comparison of the lists.
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.outcomes.size(), 2, kLong);
        QCOMPARE(outcomes.outcomes, (QStringList{"LoRa 7 " + expected, "LoRa 9 Sent"}));
    }

    // The module never answers the first of four frames and goes, or the device is destroyed:
    // that one hears NoAnswer, each ticketed frame queued behind it Detached, and none of them
    // reaches the module. Drops are counted as before.
    void queuedFramesAreDetached_data()
    {
        QTest::addColumn<bool>("destroyed");
        QTest::newRow("module vanishes") << false;
        QTest::newRow("device destroyed") << true;
    }

    void queuedFramesAreDetached()
    {
        QFETCH(bool, destroyed);
        LoRaModuleSimulator& module = addModule("module");
        listPorts({module.portPath()});
        LogCapture log;

        // Held by pointer so that one row can destroy the device in the middle of a transmission,
        // while the recorders live on and keep what they heard.
        auto device = std::make_unique<SerialLoRaHostDevice>("");
        Recorder recorder(device.get());
        OutcomeRecorder outcomes(device.get());
        QSignalSpy dropped(device.get(), &AbstractHostDevice::frameDropped);
        device->setConfig(configWithAddress(hex("0030")));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);

        module.setFailMode(LoRaModuleSimulator::FailMode::Silent);
        const QByteArray first = frame(hex("0030"), hex("0001"), "first");
        device->queueCommand(ticketed(Radio::LoRa, first, 1));
        QTRY_COMPARE_WITH_TIMEOUT(module.transmitRequests().size(), 1, kLong);
        // The frame without a ticket lies between two that have one. It must not appear among the
        // outcomes, nor upset the order of the others.
        for (quint64 ticket : {2, 0, 3})
            device->queueCommand(ticketed(Radio::LoRa, frame(hex("0030"), hex("0001"), QByteArray::number(ticket)), ticket));
        QCOMPARE(device->queuedFrames(), 3);

        if (destroyed)
            device.reset();
        else
            module.vanish();
        const QStringList expected{"LoRa 1 NoAnswer", "LoRa 2 Detached", "LoRa 3 Detached"};
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.outcomes, expected, kLong);
        QCOMPARE(module.transmitRequests(), QList<QByteArray>{first});
        // In the other row the pointer is null by now, so the device can only be asked here.
        if (!destroyed) {
            QTRY_COMPARE_WITH_TIMEOUT(recorder.detached, 1, kLong);
            QCOMPARE(device->queuedFrames(), 0);
            // Four drops but three outcomes: the frame without a ticket counts as dropped although
            // it hears nothing.
            QCOMPARE(dropped.size(), 4); // the unanswered frame, then the three behind it
            for (int i : {1, 2, 3})
                QCOMPARE(dropped.at(i).at(1).value<AbstractHostDevice::DropReason>(), AbstractHostDevice::DropReason::NotOpen);
        }
    }

    // Each configuration settles once: when the attached module has its settings, written at
    // attach or on the open port, or at once when they are unchanged; and as not applied after
    // a round of looking in which no port answered. A duplicate of any would come before the last.
    void configSettlesOnceEach()
    {
        LoRaModuleSimulator& module = addModule("module");
        listPorts({module.portPath()});
        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        OutcomeRecorder outcomes(&device);

        HostDeviceConfig config = configWithAddress(hex("0030"));
        device.setConfig(config);
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.settled.size(), 1, kLong);
        QCOMPARE(recorder.attached, 1);
        QTRY_COMPARE_WITH_TIMEOUT(module.setrfCommands(), QList<QByteArray>{config.lora.toWriteable()}, kLong);

        config.lora.frequency = 869525000;
        device.setConfig(config);
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.settled.size(), 2, kLong);
        // The simulator may note the command after the device has reported the settings as
        // applied, so this waits instead of comparing at once.
        QTRY_COMPARE_WITH_TIMEOUT(module.setrfCommands().size(), 2, kLong);
        QCOMPARE(module.setrfCommands().at(1), config.lora.toWriteable());

        config.lora.address = hex("0031"); // not part of the module's settings
        device.setConfig(config);
        // An address change settles as applied without a command to the module, which is why the
        // count at the end is still two.
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.settled.size(), 3, kLong);

        module.vanish();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.detached, 1, kLong);
        device.setConfig(config);
        // Waits for at least four, so that a surplus entry ends the wait too and then shows up in
        // the comparison of the whole list.
        QTRY_VERIFY_WITH_TIMEOUT(outcomes.settled.size() >= 4, kLong);
        QCOMPARE(outcomes.settled, (QStringList{"LoRa applied", "LoRa applied", "LoRa applied", "LoRa not applied"}));
        QCOMPARE(module.setrfCommands().size(), 2);
    }

    // A listed port that nothing answers on: each configuration settles as not applied once its
    // round of looking is over, once.
    void configSettlesWithoutModule()
    {
        PtyPeer silent;
        listPorts({silent.path});
        SerialLoRaHostDevice device("");
        OutcomeRecorder outcomes(&device);
        device.setConfig(configWithAddress(hex("0030")));
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.settled, QStringList{"LoRa not applied"}, kLong);
        // Set only after the first configuration has settled, so that each has a round of looking
        // to itself.
        device.setConfig(configWithAddress(hex("0031")));
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.settled.size(), 2, kLong);
        QCOMPARE(outcomes.settled, (QStringList{"LoRa not applied", "LoRa not applied"}));
        QVERIFY(!device.isOpen());
    }

    // At spreading factor 12, 62.5 kHz and the longest preamble a reception window lasts over
    // 20 s; a frame queued meanwhile is written at once, not at the window's end.
    void queuedFrameDoesNotWaitForTheWindow()
    {
        LoRaModuleSimulator& module = addModule("module");
        listPorts({module.portPath()});
        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        HostDeviceConfig config = configWithAddress(hex("0030"));
        config.lora.spreadingFactor = 12;
        config.lora.bandwidth = 6;
        config.lora.preambleLength = 255;
        // Guards the test itself: with a shorter window, a frame that did wait for its end could
        // still pass for one written at once.
        QVERIFY(config.lora.transmissionTime(64) > 20000);
        device.setConfig(config);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);
        // The long window depends on these settings, so the frame is queued only when the module
        // has them.
        QTRY_COMPARE_WITH_TIMEOUT(module.settings().preambleLength, uint32_t(255), kLong);

        const QByteArray bytes = frame(hex("0030"), hex("0001"), "now");
        device.queueCommand(AbstractHostDevice::WirelessData(Radio::LoRa, bytes, 0));
        QTRY_COMPARE_WITH_TIMEOUT(module.transmitRequests(), QList<QByteArray>{bytes}, kLong / 2);
    }

    void setPortMovesToAnotherModule()
    {
        LoRaModuleSimulator& first = addModule("first");
        LoRaModuleSimulator& second = addModule("second");
        listPorts({first.portPath(), second.portPath()});
        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 1, kLong);
        QCOMPARE(device.deviceName(), QString("Serial LoRa (%1)").arg(first.portPath()));

        device.setPort(second.portPath());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.attached, 2, kLong);
        // Moving gives one detach from the old port and one attach on the new one. The first
        // module gets no further settings.
        QCOMPARE(recorder.detached, 1);
        QCOMPARE(device.deviceName(), QString("Serial LoRa (%1)").arg(second.portPath()));
        QCOMPARE(second.setrfCommands().size(), 1);
        QCOMPARE(first.setrfCommands().size(), 1);
    }

    void destructionWhileSearchingEnds()
    {
        PtyPeer silent;
        listPorts({silent.path});
        auto device = std::make_unique<SerialLoRaHostDevice>("");
        Recorder recorder(device.get());
        // The device is destroyed only after a probe has begun, so that destruction meets a search
        // that is under way.
        QTRY_VERIFY_WITH_TIMEOUT(silent.probes() >= 1, kLong);
        // A frame sent while no module is attached must neither hold up the destruction nor start
        // the search again.
        device->sendCommand(AbstractHostDevice::WirelessData(Radio::LoRa, hex("0030000178"), 0));

        QElapsedTimer timer;
        timer.start();
        device.reset();
        // The destructor may have to wait for a running probe to end, so the limit is generous;
        // the time taken is printed when it is exceeded.
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));

        // A restarted thread would probe again within a discovery pass.
        const int probes = silent.probes();
        QTest::qWait(1500);
        QCOMPARE(silent.probes(), probes);
        QCOMPARE(recorder.attached, 0);
    }

    // The configuration task runs on the pool and may outlive the device.
    void destroyedRightAfterSetConfig()
    {
        // Whether the task runs before, during or after the destruction is a matter of timing, and
        // twenty rounds give the different orders a chance to occur.
        for (int i = 0; i < 20; ++i) {
            SerialLoRaHostDevice device("");
            device.setConfig(configWithAddress(hex("0030")));
        }
        // Tasks still waiting in the pool run to their end here, so a crash in one of them falls
        // into this test and not a later one. There is nothing to compare: getting this far is the
        // result.
        QThreadPool::globalInstance()->waitForDone();
    }
};

// The tests need an event loop but no display, so the main function creates a QCoreApplication.
// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestSerialLoRaHostDevice)
#include "tst_serialloradevice.moc"
