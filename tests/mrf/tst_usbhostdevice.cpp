// The USB MRF device's work loop against the dongle stand-in.
#include "fakedongle.h"
#include "logcapture.h"
#include "mrf/gpiohostdevice_stub.h"
#include "mrf/usbhostdevice.h"
#include "transmitoutcomes.h"

#include <QtTest>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int Slow = 20000; // covers the 5 s retry on a loaded machine

// Records the device's signals on the test's thread.
class DeviceEvents : public QObject
{
public:
    // The connections are queued, so the lambdas run on the thread that owns this object and the
    // lists need no lock. Nothing is recorded until that thread's event loop runs, which the QTRY
    // macros see to while they wait.
    explicit DeviceEvents(AbstractHostDevice* device)
    {
        connect(device, &AbstractHostDevice::deviceAttached, this, [this] { events << "attached"; },
                Qt::QueuedConnection);
        connect(device, &AbstractHostDevice::deviceDetached, this, [this] { events << "detached"; },
                Qt::QueuedConnection);
        connect(device, &AbstractHostDevice::packetReceived, this,
                [this](const AbstractHostDevice::WirelessData& packet) { packets << packet; }, Qt::QueuedConnection);
    }

    int count(const QString& event) const { return events.count(event); }
    QList<QByteArray> payloads() const
    {
        QList<QByteArray> data;
        for (const auto& packet : packets)
            data << packet.data;
        return data;
    }

    // Kept apart from `packets`, so a test can check the order within each list but not whether a
    // packet came before or after an attach.
    QStringList events;
    QList<AbstractHostDevice::WirelessData> packets;
};

HostDeviceConfig configWith(const QByteArray& mac, quint16 address, quint16 pan, quint8 channel)
{
    HostDeviceConfig config;
    config.mrf.mac = mac;
    config.mrf.address = address;
    config.mrf.pan = pan;
    config.mrf.channel = channel;
    return config;
}

// The configuration used for the software filter. In frames, its numbers appear with the low byte
// first: PAN 0x1234 as 3412 and address 0x3000 as 0030.
HostDeviceConfig filterConfig()
{
    return configWith(hexBytes("000000feffa30400"), 0x3000, 0x1234, 11);
}

QByteArray sendFrame(int size, char fill = 'f')
{
    return QByteArray(size, fill);
}

// Received frames of every length that matters for the reports: one report or
// more, just below and above each boundary, the longest message.
QList<QByteArray> framesOfVariedLengths(int mark)
{
    // Each frame gets its own mark, so that frames swapped or delivered twice show up in the
    // comparison.
    QList<QByteArray> frames;
    // A full report carries 63 bytes, so 62, 63 and 64 lie around the end of the first report and
    // 126 and 127 at the end of the second. 255 is the most a length byte can state.
    for (int size : {16, 61, 62, 63, 64, 65, 100, 126, 127, 128, 130, 200, 255})
        frames << rxFrameOfSize(size, mark++);
    return frames;
}

// The report shapes a dongle may deliver through hidraw.
void addReportShapes()
{
    QTest::addColumn<QList<int>>("reportSizes");
    // An empty list keeps the default, where reports are filled up to 64 bytes. A list of just 64
    // has the same limit, but the last report is cut to its content.
    QTest::newRow("64-byte reports") << QList<int>{};
    QTest::newRow("reports cut to content") << QList<int>{64};
    QTest::newRow("32-byte reports") << QList<int>{32};
    // One length byte and one byte of content: the longest frame takes 255 reports.
    QTest::newRow("2-byte reports") << QList<int>{2};
    QTest::newRow("length byte alone, then 64") << QList<int>{1, 64};
    // The sizes are used in turn and leave room for 0, 6 and 32 bytes of content, so frames break
    // at uneven places.
    QTest::newRow("1, 7, 33 bytes") << QList<int>{1, 7, 33};
}

} // namespace

class TestUsbHostDevice : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<LogCapture> log;

    // A device that has opened the dongle and, when given, applied `config`.
    std::unique_ptr<USBHostDevice> openDevice(DeviceEvents*& events, const HostDeviceConfig* config = nullptr)
    {
        auto device = std::make_unique<USBHostDevice>();
        events = new DeviceEvents(device.get());
        // Hands the object to the test class, and cleanup() deletes it. It has to outlive this
        // function and is still there when the test's device is destroyed.
        events->setParent(this);
        // On failure the QTRY macro executes a plain `return;`, which does not compile in a
        // function that returns a value, hence the lambda. A failure ends just the lambda: it is
        // recorded, but the function goes on and still returns the device.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(events->count("attached"), 1, Slow); }();
        if (config) {
            device->setConfig(*config);
            // Applying a configuration reports a detach and a new attach, so the second attach
            // marks it as taken up.
            [&] { QTRY_COMPARE_WITH_TIMEOUT(events->count("attached"), 2, Slow); }();
        }
        return device;
    }

    // Waits until the device is in its main loop with nothing left to read.
    static bool settled(const USBHostDevice& device)
    {
        return device.isOpen() && fakehid_pending_reports() == 0;
    }

private slots:
    // Queued connections store their arguments, so Qt has to know the packet type before the first
    // DeviceEvents connects.
    void initTestCase() { AbstractHostDevice::registerMetaTypes(); }
    void init()
    {
        fakehid_reset();
        log = std::make_unique<LogCapture>(LogCapture::EchoWarnings);
    }
    // QtTest calls this after a failed test too, so neither the log capture nor the event
    // recorders reach the next test.
    void cleanup()
    {
        log.reset();
        qDeleteAll(findChildren<DeviceEvents*>());
    }

    void standInAnswersForHidapi()
    {
        // The device must talk to the stand-in, not to the system's hidapi.
        const size_t opens = fakehid_open_count();
        // Constructing the device is enough to make it open the dongle. The count is therefore
        // read before this line, as the work thread could be faster than the test.
        USBHostDevice device;
        QTRY_VERIFY_WITH_TIMEOUT(fakehid_open_count() > opens, Slow);
    }

    void versionCheck_data()
    {
        QTest::addColumn<QByteArray>("versionText");
        QTest::addColumn<int>("failWrites");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("VER 7") << QByteArray("MRF dongle VER 7") << 0 << QString();
        QTest::newRow("ver 1") << QByteArray("MRF dongle ver 1") << 0 << "USB MRF unsupported device version";
        QTest::newRow("no ver text") << QByteArray("MRF dongle") << 0 << "USB MRF unsupported device version";
        // A null array, unlike an empty one, is passed on as nullptr and stands for a dongle that
        // does not answer.
        QTest::newRow("no reply") << QByteArray() << 0 << "USB MRF unsupported device version";
        // The first write after the reset is the version request: the report ID and 0x0B, hence 2
        // expected bytes.
        QTest::newRow("request not written")
            << QByteArray("MRF dongle VER 7") << 1 << "ReadVersion: Hid write failed! -1 bytes written instead of 2";
    }
    void versionCheck()
    {
        QFETCH(QByteArray, versionText);
        QFETCH(int, failWrites);
        QFETCH(QString, refusal);
        fakehid_set_version_text(versionText.isNull() ? nullptr : versionText.constData());
        fakehid_fail_writes(failWrites);

        USBHostDevice device;
        DeviceEvents events(&device);
        // A refused dongle must be closed before any mode request (0x0C) goes out. Only then is
        // the version corrected, so that the attach awaited below comes from the next try.
        if (!refusal.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(log->contains(refusal), Slow);
            QTRY_COMPARE_WITH_TIMEOUT(fakehid_open_handles(), size_t(0), Slow);
            QVERIFY(!device.isOpen());
            QCOMPARE(fakeReports(0x0C).size(), 0);
            fakehid_set_version(7); // the retry finds a good dongle
        }
        QTRY_COMPARE_WITH_TIMEOUT(events.count("attached"), 1, Slow);
        QVERIFY(device.isOpen());

        const QList<QByteArray> reports = fakeReports();
        QVERIFY(reports.size() >= 4);
        // A refused try leaves its own version request in the record, so only the last four
        // reports belong to the pass that succeeded: version, mode, configuration, and register
        // 0x00 set to 0.
        const QList<QByteArray> pass = reports.mid(reports.size() - 4);
        QCOMPARE(pass[0], hexBytes("000b"));
        QCOMPARE(pass[1], hexBytes("000c01"));
        QCOMPARE(pass[2].left(2), hexBytes("0002"));
        QCOMPARE(pass[2].size(), 64);
        QCOMPARE(pass[3], hexBytes("00070000"));
        QCOMPARE(fakehid_open_count(), size_t(refusal.isEmpty() ? 1 : 2));
    }

    void configurationReport_data()
    {
        QTest::addColumn<QByteArray>("mac");
        QTest::addColumn<QByteArray>("head");
        // Address 0x3000 and PAN 0x1234 with the low byte first, channel 11, then two zero bytes.
        const QByteArray rest = hexBytes("00303412") + char(11) + QByteArray(2, '\0');
        QTest::newRow("8-byte MAC") << hexBytes("000000feffa30400") << hexBytes("0002000000feffa30400") + rest;
        // The report has room for exactly eight MAC bytes: six are filled up with two zeros, and
        // of ten the last two are left out.
        QTest::newRow("6-byte MAC") << hexBytes("0102030405ff") << hexBytes("00020102030405ff0000") + rest;
        QTest::newRow("10-byte MAC") << hexBytes("0102030405060708090a") << hexBytes("00020102030405060708") + rest;
    }
    void configurationReport()
    {
        QFETCH(QByteArray, mac);
        QFETCH(QByteArray, head);
        HostDeviceConfig config = configWith(mac, 0x3000, 0x1234, 11);
        config.mrf.receptionMode = 3; // never reaches the dongle
        config.mrf.frameControlFilter = 4;

        DeviceEvents* events = nullptr;
        auto device = openDevice(events, &config);

        const QList<QByteArray> reports = fakeReports();
        // `head` is 17 bytes long, so 47 zeros complete the 64-byte report. An exact match also
        // proves that the two settings above left no trace. The device wrote a configuration when
        // it opened as well, so the search runs from the end.
        const int at = reports.lastIndexOf(head + QByteArray(47, '\0'));
        QVERIFY2(at > 0, qPrintable(fakeReports(0x02).last().toHex()));
        QCOMPARE(reports[at - 1], hexBytes("000c01"));
        QCOMPARE(reports.value(at + 1), hexBytes("00070000"));
        QCOMPARE(events->events, (QStringList{"attached", "detached", "attached"}));
        // A new configuration is applied on the open dongle, without a new version check.
        QCOMPARE(fakeReports(0x0B).size(), 1);
        QCOMPARE(fakehid_open_count(), size_t(1));
    }

    // Each configuration settles once: applied when mode and configuration are written to the
    // dongle and the device is attached; not applied at the first failed attempt to open it, or
    // when the dongle refuses the mode. Once the fault is gone (or comes) the next one settles
    // the other way, after any duplicate of the first.
    void configSettlesOnceEach_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("applied");
        QTest::newRow("dongle answers") << QString() << true;
        QTest::newRow("no dongle") << "unplugged" << false;
        QTest::newRow("mode refused") << "mode" << false;
    }
    void configSettlesOnceEach()
    {
        QFETCH(QString, fault);
        QFETCH(bool, applied);
        fakehid_plug(fault != "unplugged");
        if (fault == "mode")
            fakehid_set_mode_reply(0);
        USBHostDevice device;
        DeviceEvents events(&device);
        OutcomeRecorder outcomes(&device);
        if (applied)
            QTRY_COMPARE_WITH_TIMEOUT(events.count("attached"), 1, Slow);

        const HostDeviceConfig config = filterConfig();
        device.setConfig(config);
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.settled.size(), 1, Slow);
        if (applied) {
            QVERIFY(fakeReports(0x02).last().startsWith(hexBytes("0002") + config.mrf.toByteArray().left(13)));
            QVERIFY(device.isOpen());
        }

        fakehid_plug(!applied);
        fakehid_set_mode_reply(-1);
        device.setConfig(configWith(hexBytes("0102030405060708"), 0x3001, 0x1234, 12));
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.settled.size(), 2, Slow);
        const QString first = applied ? "MRF applied" : "MRF not applied";
        const QString second = applied ? "MRF not applied" : "MRF applied";
        QCOMPARE(outcomes.settled, (QStringList{first, second}));
    }

    void promiscuousRewritesConfiguration()
    {
        DeviceEvents* events = nullptr;
        auto device = openDevice(events);
        // Drops the reports from opening, so that the three counted below come from the switch
        // alone.
        fakehid_clear_records();

        device->setPromiscuous(true);
        QTRY_COMPARE_WITH_TIMEOUT(events->count("attached"), 2, Slow);
        QCOMPARE(events->events, (QStringList{"attached", "detached", "attached"}));
        QList<QByteArray> reports = fakeReports();
        QCOMPARE(reports.size(), 3);
        QCOMPARE(reports[0], hexBytes("000c01"));
        QCOMPARE(reports[1].left(2), hexBytes("0002"));
        // The same register write that ends every configuration here, now with 1 instead of 0:
        // address filtering is off.
        QCOMPARE(reports[2], hexBytes("00070001"));

        device->setPromiscuous(false);
        QTRY_COMPARE_WITH_TIMEOUT(events->count("attached"), 3, Slow);
        QCOMPARE(fakehid_register(0x00), 0);
    }

    void sendCommandTransmits()
    {
        DeviceEvents* events = nullptr;
        auto device = openDevice(events);

        const QByteArray first = hexBytes("0b0d0188073412ffff34120100aabb");
        // Sent ahead of the MRF frame, so if it were transmitted after all it would be first in
        // the list compared below.
        device->sendCommand({Radio::LoRa, sendFrame(12, 'l'), 0}); // not for this radio
        device->sendCommand({Radio::MRF, first, 0});
        QTRY_COMPARE_WITH_TIMEOUT(fakeFrames(), QList<QByteArray>{first}, Slow);

        // 128 is the longest frame taken. One byte more is dropped with a warning and leaves the
        // dongle open, as the frame of exactly 128 shows.
        device->sendCommand({Radio::MRF, sendFrame(129), 0});
        QTRY_VERIFY_WITH_TIMEOUT(log->contains("Command length > 128! Ignoring"), Slow);
        const QByteArray longest = sendFrame(128, 'm');
        device->sendCommand({Radio::MRF, longest, 0});
        QTRY_COMPARE_WITH_TIMEOUT(fakeFrames(), (QList<QByteArray>{first, longest}), Slow);
        QVERIFY(device->isOpen());
        QCOMPARE(events->count("detached"), 0);
    }

    void sendCommandDropsFramesWhileClosed()
    {
        fakehid_plug(0);
        USBHostDevice device;
        DeviceEvents events(&device);
        QElapsedTimer timer;
        timer.start();
        device.sendCommand({Radio::MRF, sendFrame(20), 0});
        // The limit is half of the 5 seconds, so a slow machine passes while a sender that waits
        // for a closed dongle does not.
        QVERIFY(timer.elapsed() < 2500); // returns at once instead of waiting 5 s for a taker

        fakehid_plug(1);
        QTRY_COMPARE_WITH_TIMEOUT(events.count("attached"), 1, Slow);
        const QByteArray later = sendFrame(10, 'n');
        device.sendCommand({Radio::MRF, later, 0});
        QTRY_COMPARE_WITH_TIMEOUT(fakeFrames(), QList<QByteArray>{later}, Slow); // the early one was not kept
    }

    void receptionFiltersAndConverts()
    {
        DeviceEvents* events = nullptr;
        auto device = openDevice(events);

        const QByteArray broadcast = hexBytes("ffff");
        // Raw strength byte and the dBm value expected for it. The steps are uneven: from 0 to 1
        // is one dB, and so is from 1 to 6, so a straight formula would not fit.
        const QList<QPair<uchar, int>> strengths{{0, -88}, {1, -87}, {6, -86}, {255, -37}};
        QList<QByteArray> expected;
        for (const auto& strength : strengths)
            expected << rxFrame(broadcast, broadcast, "p", strength.first);
        // 70 bytes span two reports, and it is addressed to a MAC instead of broadcast: a frame
        // that has to be joined again before it can be judged.
        const QByteArray large = rxFrame(hexBytes("3412"), hexBytes("000000feffa30400"), QByteArray(42, 'L'));
        QCOMPARE(large.size(), 70);
        expected << large;

        // These two must be dropped: one has a bad checksum, the other the frame control 0x8841.
        // They go in first, so if one got through, the list below would no longer match.
        injectRx(rxFrame(broadcast, broadcast, "bad fcs", 0x80, false));
        injectRx(rxFrame(broadcast, broadcast, "compressed pan", 0x80, true, 0x8841));
        for (const QByteArray& frame : expected)
            injectRx(frame);

        QTRY_COMPARE_WITH_TIMEOUT(events->packets.size(), expected.size(), Slow);
        QCOMPARE(events->payloads(), expected);
        for (int i = 0; i < strengths.size(); ++i)
            QCOMPARE(events->packets[i].rssi, strengths[i].second);
        for (const auto& packet : events->packets)
            QCOMPARE(packet.type, Radio::MRF);
    }

    // Every frame arrives whole, in order, none merged or lost, whatever the
    // length of the reports that carry it.
    void receptionThroughEveryReportShape_data() { addReportShapes(); }
    void receptionThroughEveryReportShape()
    {
        QFETCH(QList<int>, reportSizes);
        // Set before the device exists, so the replies to its first requests are read under this
        // setting too.
        QVERIFY(setReportSizes(reportSizes));
        DeviceEvents* events = nullptr;
        auto device = openDevice(events);

        const QList<QByteArray> frames = framesOfVariedLengths(1);
        for (const QByteArray& frame : frames)
            QVERIFY(injectRx(frame) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(events->payloads().size(), frames.size(), Slow);
        QCOMPARE(events->payloads(), frames);
        QCOMPARE(log->warnings(), QStringList());
        // A single attach: no shape made the device close the dongle and start again.
        QCOMPARE(events->events, QStringList{"attached"});
    }

    // Frames the dongle received before it answered the version or mode
    // request come ahead of the reply: the reply is still found, and the
    // frames are delivered once the device is attached.
    void framesAheadOfReplies_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<QList<int>>("reportSizes");
        QTest::addColumn<bool>("waitingAtOpen");
        QTest::newRow("before the version reply") << 0x0B << QList<int>{} << false;
        QTest::newRow("before the mode reply") << 0x0C << QList<int>{} << false;
        QTest::newRow("before the version reply, reports cut to content") << 0x0B << QList<int>{64} << false;
        QTest::newRow("before the mode reply, 7-byte reports") << 0x0C << QList<int>{7} << false;
        // No frame is held for a reply in these rows, so the request is -1 and goes unused.
        QTest::newRow("waiting when the dongle is opened") << -1 << QList<int>{} << true;
        QTest::newRow("waiting when the dongle is opened, 1, 7, 33 bytes") << -1 << QList<int>{1, 7, 33} << true;
    }
    void framesAheadOfReplies()
    {
        QFETCH(int, request);
        QFETCH(QList<int>, reportSizes);
        QFETCH(bool, waitingAtOpen);
        QVERIFY(setReportSizes(reportSizes));
        // At 64 bytes a report these take one, two and three reports, so the reply is looked for
        // behind both whole and split messages.
        const QList<QByteArray> frames{rxFrameOfSize(16, 1), rxFrameOfSize(70, 2), rxFrameOfSize(130, 3)};
        // For the waiting rows replies must queue behind the data that is already there; otherwise
        // the version reply could overtake the frames and the case would not arise.
        fakehid_set_replies_in_order(waitingAtOpen);
        for (const QByteArray& frame : frames)
            QVERIFY((waitingAtOpen ? injectRx(frame) : injectRxBeforeReply(request, frame)) > 0);

        USBHostDevice device;
        DeviceEvents events(&device);
        QTRY_COMPARE_WITH_TIMEOUT(events.payloads().size(), frames.size(), Slow);
        QCOMPARE(events.payloads(), frames);
        QCOMPARE(events.events, QStringList{"attached"});
        QVERIFY(!log->contains("USB MRF unsupported device version"));
        QCOMPARE(fakeReports(0x0B).size(), 1);
        QCOMPARE(fakehid_register(0x00), 0); // configured on the first try
        QCOMPARE(log->warnings(), QStringList());
    }

    // Reports that are neither frames nor the reply, ahead of the version
    // reply, are passed over; a frame among them still arrives.
    void noiseAheadOfVersionReply()
    {
        fakehid_set_replies_in_order(1);
        const QByteArray frame = rxFrameOfSize(40, 4);
        // Among these are a length of 0, a length of 255 with nothing behind it, 5 bytes announced
        // but 3 sent, and a mode reply that nobody has asked for. That last one needs its size
        // given, as it contains a zero byte.
        for (const QByteArray& noise : {hexBytes("00"), hexBytes("0009090900"), hexBytes("ff"),
                                        hexBytes("05010203"), QByteArray("MODE\0\x01", 6)})
            QVERIFY(injectReport(noise) > 0);
        QVERIFY(injectRx(frame) > 0);

        USBHostDevice device;
        DeviceEvents events(&device);
        QTRY_COMPARE_WITH_TIMEOUT(events.payloads().size(), 1, Slow);
        QCOMPARE(events.payloads(), QList<QByteArray>{frame});
        QCOMPARE(events.events, QStringList{"attached"});
        QCOMPARE(fakeReports(0x0B).size(), 1);
    }

    // Frames handed over while the work thread is held up in a write that
    // outlasts a sender's 5 s wait are neither replaced nor reordered.
    void stalledWriteKeepsFramesInOrder()
    {
        DeviceEvents* events = nullptr;
        auto device = openDevice(events);
        // Longer than the 5 seconds a sender waits, so at least one sender gives up waiting while
        // its frame still has to be kept.
        fakehid_stall_writes(7000, 1);
        const QList<QByteArray> frames{sendFrame(70, 'a'), sendFrame(10, 'b'), sendFrame(128, 'c')};
        device->sendCommand({Radio::MRF, frames[0], 0});
        // The work thread must be inside the write before the other frames are offered, or they
        // could go out normally.
        QTRY_COMPARE_WITH_TIMEOUT(fakehid_stalled_writes(), size_t(1), Slow);
        QElapsedTimer blocked;
        blocked.start();
        device->sendCommand({Radio::MRF, frames[1], 0});
        device->sendCommand({Radio::MRF, frames[2], 0});
        // Two calls of up to 5 seconds each, doubled for a loaded machine.
        QVERIFY(blocked.elapsed() < 4 * 5000); // bounded, whatever the dongle does
        QTRY_COMPARE_WITH_TIMEOUT(fakeFrames(), frames, Slow);
        QCOMPARE(log->warnings(), QStringList());
        QCOMPARE(events->count("detached"), 0);
    }

    // When the queue is full a frame is dropped with a warning, never silently,
    // and the frames queued go out once the write comes back.
    void fullQueueDropsWithWarning()
    {
        DeviceEvents* events = nullptr;
        auto device = openDevice(events);
        // Far longer than the senders wait, so the write is still held when the last of them
        // returns. The test releases it itself further down.
        fakehid_stall_writes(120000, 1);
        const QByteArray first = sendFrame(20, 'x');
        device->sendCommand({Radio::MRF, first, 0});
        QTRY_COMPARE_WITH_TIMEOUT(fakehid_stalled_writes(), size_t(1), Slow);

        QList<QByteArray> offered;
        std::vector<std::thread> senders;
        for (int i = 0; i < 17; ++i) {
            // All sizes differ, from 5 to 21 bytes, so the size named in the warning tells which
            // frame was dropped.
            offered << sendFrame(5 + i, char('A' + i));
            // Each frame needs its own thread because sendCommand may block, and one after the
            // other the waits would add up. The lambda keeps its own copy of the frame, as
            // `offered` goes on growing.
            senders.emplace_back([&device, frame = offered.last()] { device->sendCommand({Radio::MRF, frame, 0}); });
        }
        for (std::thread& sender : senders)
            sender.join();
        QCOMPARE(log->warnings().size(), 1);
        QVERIFY(log->warnings().first().startsWith("USB MRF send queue full! Dropping frame of"));

        fakehid_stall_writes(0, 0);
        // The frame held in the write plus 16 queued ones. 17 were offered, so exactly one is
        // lost.
        QTRY_COMPARE_WITH_TIMEOUT(fakeFrames().size(), 17, Slow);
        const QList<QByteArray> sent = fakeFrames();
        QCOMPARE(sent.first(), first);
        // The threads reach the queue in no fixed order, so the frames are matched by content.
        // What remains in `offered` is the dropped one, and its size has to agree with the
        // warning.
        for (const QByteArray& frame : sent.mid(1))
            QVERIFY(offered.removeOne(frame)); // each offered frame once, whole
        QCOMPARE(offered.size(), 1);
        QVERIFY(log->warnings().first().endsWith(QString::number(offered.first().size()) + " bytes"));
    }

    // Every ticketed frame hears one outcome, frames without a ticket none. The row's case is
    // provoked twice, without a ticket and with one; a ticketed frame sent afterwards shows that
    // nothing more came, as outcomes come in the order the device meets them.
    void transmitOutcome_data()
    {
        QTest::addColumn<QString>("provoked");
        QTest::addColumn<QString>("expected");
        QTest::newRow("sent") << "sent" << "Sent";
        QTest::newRow("frame over the dongle's limit") << "large" << "TooLarge";
        QTest::newRow("empty frame") << "empty" << "WriteFailed";
        QTest::newRow("write refused") << "refused" << "WriteFailed";
        QTest::newRow("device closed") << "closed" << "RadioClosed";
        QTest::newRow("queue full") << "full" << "QueueFull";
    }
    void transmitOutcome()
    {
        QFETCH(QString, provoked);
        QFETCH(QString, expected);
        std::unique_ptr<USBHostDevice> device;
        DeviceEvents* events = nullptr;
        if (provoked == "closed") {
            fakehid_plug(0);
            device = std::make_unique<USBHostDevice>();
            events = new DeviceEvents(device.get());
            events->setParent(this);
        } else {
            device = openDevice(events);
        }
        OutcomeRecorder outcomes(device.get());

        const auto queue = [&device](const QByteArray& bytes, quint64 ticket) {
            device->queueCommand(ticketed(Radio::MRF, bytes, ticket));
        };
        for (quint64 ticket : {quint64(0), quint64(7)}) {
            if (provoked == "large") {
                queue(sendFrame(129), ticket);
            } else if (provoked == "empty") {
                queue(QByteArray(), ticket);
            } else if (provoked == "refused") {
                const int attached = events->count("attached");
                fakehid_fail_writes(1);
                queue(sendFrame(30), ticket);
                QTRY_COMPARE_WITH_TIMEOUT(events->count("attached"), attached + 1, Slow); // opened again
            } else if (provoked == "full") {
                const int sent = fakeFrames().size();
                fakehid_stall_writes(120000, 1);
                queue(sendFrame(20, 'h'), 0);
                QTRY_COMPARE_WITH_TIMEOUT(fakehid_stalled_writes(), size_t(1), Slow);
                for (int i = 0; i < 16; ++i)
                    queue(sendFrame(5 + i, char('A' + i)), 0);
                QCOMPARE(device->queuedFrames(), 16);
                queue(sendFrame(40), ticket);
                fakehid_stall_writes(0, 0);
                QTRY_COMPARE_WITH_TIMEOUT(fakeFrames().size(), sent + 17, Slow);
            } else {
                queue(sendFrame(30, char('a' + ticket)), ticket);
            }
        }
        if (provoked == "closed") {
            fakehid_plug(1);
            QTRY_COMPARE_WITH_TIMEOUT(events->count("attached"), 1, Slow);
        }

        queue(sendFrame(12, 'z'), 9);
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.outcomes.size(), 2, Slow);
        QCOMPARE(outcomes.outcomes, (QStringList{"MRF 7 " + expected, "MRF 9 Sent"}));
    }

    // A write is held up with frames queued behind it when the dongle goes, or the device is
    // destroyed: the held frame fails or goes through, each ticketed frame behind it hears
    // Detached, and none of them reaches the dongle. Drops are counted as before.
    void queuedFramesAreDetached_data()
    {
        QTest::addColumn<bool>("destroyed");
        QTest::addColumn<QString>("held");
        QTest::newRow("dongle unplugged") << false << "WriteFailed";
        QTest::newRow("device destroyed") << true << "Sent";
    }
    void queuedFramesAreDetached()
    {
        QFETCH(bool, destroyed);
        QFETCH(QString, held);
        DeviceEvents* events = nullptr;
        auto device = openDevice(events);
        OutcomeRecorder outcomes(device.get());
        QSignalSpy dropped(device.get(), &AbstractHostDevice::frameDropped);

        // The destructor waits for the held write, which then goes through.
        fakehid_stall_writes(destroyed ? 4000 : 120000, 1);
        const QByteArray first = sendFrame(30, 'f');
        device->queueCommand(ticketed(Radio::MRF, first, 1));
        QTRY_COMPARE_WITH_TIMEOUT(fakehid_stalled_writes(), size_t(1), Slow);
        for (quint64 ticket : {2, 0, 3})
            device->queueCommand(ticketed(Radio::MRF, sendFrame(10, char('0' + ticket)), ticket));
        QCOMPARE(device->queuedFrames(), 3);

        if (destroyed)
            device.reset();
        else
            fakehid_plug(0);
        const QStringList expected{"MRF 1 " + held, "MRF 2 Detached", "MRF 3 Detached"};
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.outcomes, expected, Slow);
        QCOMPARE(fakeFrames(), destroyed ? QList<QByteArray>{first} : QList<QByteArray>());
        if (!destroyed) {
            QTRY_COMPARE_WITH_TIMEOUT(events->count("detached"), 1, Slow);
            QCOMPARE(device->queuedFrames(), 0);
            QCOMPARE(dropped.size(), 4); // the failed write, then the three behind it
            for (int i : {1, 2, 3})
                QCOMPARE(dropped.at(i).at(1).value<AbstractHostDevice::DropReason>(), AbstractHostDevice::DropReason::NotOpen);
        }
    }

    // Destroying the device while a write is held up for longer than the stop
    // wait: the destructor waits for the thread instead of leaving it running
    // on a destroyed object (which aborts or corrupts memory).
    void destructionWaitsForStalledWrite()
    {
        DeviceEvents* events = nullptr;
        auto device = openDevice(events);
        // 2 seconds more than the stop wait of 20000 ms, so the destructor has to pass the point
        // where it logs its warning.
        fakehid_stall_writes(22000, 1);
        device->sendCommand({Radio::MRF, sendFrame(30), 0});
        QTRY_COMPARE_WITH_TIMEOUT(fakehid_stalled_writes(), size_t(1), Slow);

        // Returns only once the work thread has ended, so the checks below need no waiting.
        device.reset();
        QCOMPARE(log->count("USB RX thread still busy after 20000 ms, waiting for it to end"), 1);
        QCOMPARE(fakehid_stalled_writes(), size_t(0));
        QCOMPARE(fakehid_open_handles(), size_t(0));
        QCOMPARE(fakeFrames(), QList<QByteArray>{sendFrame(30)}); // the write went through before the end
    }

    // Faulty dongles: at most one warning, no frame but the good ones, and the
    // device takes the next frame as usual.
    void badInputRecovers_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<int>("attaches");
        // The only fault here that closes the dongle, hence a second attach; the others have to be
        // overcome on the open handle.
        QTest::newRow("read errors") << "read-errors" << "USB MRF dongle read failed, closing it" << 2;
        QTest::newRow("empty reads at once") << "empty-reads" << QString() << 1;
        QTest::newRow("noise reports")
            << "noise" << "USB MRF incomplete message dropped: 0 of 255 bytes arrived" << 1;
        QTest::newRow("message that never completes")
            << "incomplete" << "USB MRF incomplete message dropped: 63 of 200 bytes arrived" << 1;
        QTest::newRow("messages cut short by the next")
            << "cut-short" << "USB MRF incomplete message dropped: 20 of 90 bytes arrived" << 1;
    }
    void badInputRecovers()
    {
        QFETCH(QString, fault);
        QFETCH(QString, warning);
        QFETCH(int, attaches);
        DeviceEvents* events = nullptr;
        auto device = openDevice(events);

        // Taken before the fault is set, so that the limit below counts just the reads made during
        // it.
        const size_t reads = fakehid_read_count();
        if (fault == "read-errors") {
            fakehid_read_errors(1);
        } else if (fault == "empty-reads") {
            fakehid_set_fail_reads(1);
            QTest::qWait(1000);
            QVERIFY(fakehid_read_count() - reads < 1000); // paced, not spinning
            fakehid_set_fail_reads(0);
        } else if (fault == "noise") {
            // The one warning comes from the lone ff, which announces 255 bytes and brings none.
            // The others must pass without a warning and without a packet.
            for (const QByteArray& noise : {hexBytes("00"), hexBytes("000102"), hexBytes("ff"), hexBytes("03aabbcc"),
                                            QByteArray(64, '\x01'), rxFrameOfSize(40, 1).left(20)})
                injectReport(noise);
        } else if (fault == "incomplete") {
            // Announces 200 bytes and brings 63. Nothing follows, so only a time limit in the
            // device can end the wait for the rest.
            injectReport(char(200) + QByteArray(63, 'x'));
            QTRY_VERIFY_WITH_TIMEOUT(log->contains(warning), Slow); // given up after a quiet spell
        } else if (fault == "cut-short") {
            // Each report announces 90 bytes and brings 20, so each must be taken as a new start
            // and not as more of the one before. The four together may leave only one warning.
            for (int i = 0; i < 4; ++i)
                injectReport(char(90) + QByteArray(20, 'y')); // each reported cut after 20 bytes
        }
        // The first good frame is 90 bytes long like the messages cut short, so a leftover piece
        // wrongly joined to it would show in the payloads.
        const QList<QByteArray> frames{rxFrameOfSize(90, 1), rxFrameOfSize(16, 2)};
        QTRY_COMPARE_WITH_TIMEOUT(events->count("attached"), attaches, Slow);
        QTRY_VERIFY_WITH_TIMEOUT(device->isOpen(), Slow);
        for (const QByteArray& frame : frames)
            injectRx(frame);

        // Compares contents, not just the number, so a piece of a faulty message delivered as a
        // packet fails here too.
        QTRY_COMPARE_WITH_TIMEOUT(events->payloads(), frames, Slow);
        QCOMPARE(log->warnings(), warning.isEmpty() ? QStringList() : QStringList{warning});
    }

    void quietPeriodSwitchesToSoftwareFilter()
    {
        const HostDeviceConfig config = filterConfig();
        DeviceEvents* events = nullptr;
        auto device = openDevice(events, &config);

        // Filters off: the short register 0x00 written with 0x01.
        const auto filtersOffWrites = [] {
            const QList<QByteArray> writes = fakeReports(0x07);
            // The length is given because the bytes begin with a zero, where a plain C string
            // would end.
            const QByteArray filtersOff("\x00\x07\x00\x01", 4);
            return int(std::count_if(writes.begin(), writes.end(),
                                     [&](const QByteArray& report) { return report.startsWith(filtersOff); }));
        };
        // Reads that fail at once make the quiet minute pass in a moment.
        fakehid_set_fail_reads(1);
        QTRY_COMPARE_WITH_TIMEOUT(fakehid_register(0x00), 1, 60000);
        QCOMPARE(filtersOffWrites(), 1);
        // Read after the switch, so that the 2100 further reads below make up a second quiet
        // minute: 2100 x 30 ms is 63 seconds.
        const size_t reads = fakehid_read_count();
        // Another quiet minute: empty reads count 30 ms each (paced, so this takes seconds).
        QTRY_VERIFY_WITH_TIMEOUT(fakehid_read_count() > reads + 2100, 60000);
        QCOMPARE(filtersOffWrites(), 1); // switched once, not again
        fakehid_set_fail_reads(0);

        const QByteArray mac = config.mrf.mac;
        // A frame passes when the PAN is 0x1234 or broadcast and the destination is broadcast, the
        // short address or the MAC. The last two rows show that neither the own MAC nor a
        // broadcast destination makes up for a foreign PAN.
        struct Case { QByteArray pan, dest; bool passes; };
        const QList<Case> cases{
            {hexBytes("3412"), hexBytes("ffff"), true},
            {hexBytes("ffff"), hexBytes("0030"), true},
            {hexBytes("3412"), mac, true},
            {hexBytes("3412"), hexBytes("0130"), false},
            {hexBytes("3512"), mac, false},
            {hexBytes("3512"), hexBytes("ffff"), false},
        };
        // Sends every case, then a broadcast frame that passes in both rounds. Frames arrive in
        // order, so once that one is there, the rejected frames before it have been dealt with. A
        // marker above 1 stands for the promiscuous round, where all of them are expected.
        auto deliver = [&](int marker) {
            QList<QByteArray> expected;
            for (int i = 0; i < cases.size(); ++i) {
                const QByteArray frame = rxFrame(cases[i].pan, cases[i].dest, QByteArray::number(i));
                injectRx(frame);
                if (cases[i].passes || marker > 1)
                    expected << frame;
            }
            const QByteArray end = rxFrame(hexBytes("ffff"), hexBytes("ffff"), QByteArray::number(marker));
            injectRx(end);
            return expected << end;
        };

        QList<QByteArray> expected = deliver(1);
        QTRY_COMPARE_WITH_TIMEOUT(events->payloads(), expected, Slow);

        // Promiscuous reception lets every good frame through.
        device->setPromiscuous(true);
        // Opening, the configuration and this switch make three attaches. Frames sent earlier
        // might still be judged by the old rule.
        QTRY_COMPARE_WITH_TIMEOUT(events->count("attached"), 3, Slow);
        events->packets.clear();
        expected = deliver(2);
        QTRY_COMPARE_WITH_TIMEOUT(events->payloads(), expected, Slow);

        // With the hardware filter given up, every configuration keeps the radio open.
        device->setPromiscuous(false);
        QTRY_COMPARE_WITH_TIMEOUT(events->count("attached"), 4, Slow);
        // Without promiscuous mode the value would be 0 on a fresh device. It stays 1 here, and
        // the software filter does the sorting.
        QCOMPARE(fakeReports(0x07).last(), hexBytes("00070001"));
    }

    void unplugDetachesAndReopens()
    {
        DeviceEvents* events = nullptr;
        auto device = openDevice(events);

        // Nothing is sent to provoke this: the device has to notice the loss while it reads.
        fakehid_plug(0);
        QTRY_COMPARE_WITH_TIMEOUT(events->count("detached"), 1, Slow);
        QTRY_COMPARE_WITH_TIMEOUT(fakehid_open_handles(), size_t(0), Slow);
        QVERIFY(!device->isOpen());

        fakehid_plug(1);
        QTRY_COMPARE_WITH_TIMEOUT(events->count("attached"), 2, Slow);
        QCOMPARE(fakeReports(0x0B).size(), 2); // the reopened dongle is checked again
        QCOMPARE(fakehid_open_count(), size_t(2));
        const QByteArray frame = sendFrame(30);
        // Shows that sending works on the new handle and does not hold on to the one that was
        // closed.
        device->sendCommand({Radio::MRF, frame, 0});
        QTRY_COMPARE_WITH_TIMEOUT(fakeFrames(), QList<QByteArray>{frame}, Slow);
    }

    void failedTransmissionClosesDongle()
    {
        DeviceEvents* events = nullptr;
        auto device = openDevice(events);

        fakehid_fail_writes(1);
        device->sendCommand({Radio::MRF, sendFrame(30), 0});
        // A frame goes out in 64-byte reports, and the first of them fails. The device then gives
        // up the handle and starts over, with a second open and a second version request.
        QTRY_VERIFY_WITH_TIMEOUT(log->contains("SendRawCommand: Hid write failed! -1 bytes written instead of 64"), Slow);
        QTRY_COMPARE_WITH_TIMEOUT(events->count("attached"), 2, Slow);
        QCOMPARE(fakehid_open_count(), size_t(2));
        QCOMPARE(fakeReports(0x0B).size(), 2);
    }

    void refusedModeClosesDongle()
    {
        // The dongle passes the version check but reports mode 0 to the request for mode 1.
        fakehid_set_mode_reply(0);
        USBHostDevice device;
        DeviceEvents events(&device);
        // Two rounds show that the device keeps trying. The attach is reported before the mode is
        // checked, so each refused round gives an attach and a detach.
        QTRY_VERIFY_WITH_TIMEOUT(events.count("detached") >= 2 && fakehid_open_count() >= 2, Slow);
        QCOMPARE(events.events.mid(0, 2), (QStringList{"attached", "detached"}));
        QCOMPARE(fakeReports(0x02).size(), 0); // nothing configured on a dongle in the wrong mode

        fakehid_set_mode_reply(-1);
        // isOpen() can be true for a moment in a refused round as well, so the register is needed
        // to show that the configuration went through.
        QTRY_VERIFY_WITH_TIMEOUT(device.isOpen() && fakehid_register(0x00) == 0, Slow);
    }

    void destructionStopsWork_data()
    {
        QTest::addColumn<bool>("plugged");
        QTest::newRow("open dongle") << true;
        QTest::newRow("retrying") << false;
    }
    void destructionStopsWork()
    {
        QFETCH(bool, plugged);
        fakehid_plug(plugged);
        auto device = std::make_unique<USBHostDevice>();
        if (plugged)
            QTRY_VERIFY_WITH_TIMEOUT(device->isOpen(), Slow);
        else
            QTRY_VERIFY_WITH_TIMEOUT(fakehid_read_count() == 0 && fakehid_init_count() > 0, Slow);

        QElapsedTimer timer;
        timer.start();
        device.reset();
        // Below the 20000 ms stop wait, so the thread ended on request, whether it was reading or
        // pausing between two tries.
        QVERIFY(timer.elapsed() < 20000);
        QCOMPARE(fakehid_open_handles(), size_t(0));
    }

    void gpioStubIsNeverAvailable()
    {
        QVERIFY(!GPIOHostDevice::available());
        GPIOHostDevice device;
        QCOMPARE(device.deviceName(), QStringLiteral("GPIO stub"));
        QVERIFY(!device.isOpen());
        // The stub has to accept calls without a radio behind it, and neither of these may make it
        // look open.
        device.sendCommand({Radio::MRF, sendFrame(3), 0});
        device.setPromiscuous(true);
        QVERIFY(!device.isOpen());
    }
};

// Starts the tests with a QCoreApplication: no display is needed, but there is an event loop to
// deliver the queued signals.
QTEST_GUILESS_MAIN(TestUsbHostDevice)
#include "tst_usbhostdevice.moc"
