// The serial LoRa device against modules whose bytes come the way real serial adapters deliver
// them: at the line's rate, in chunks, late, with replies split and reports in between.

#include "logcapture.h"
#include "lora/seriallorahostdevice.h"
#include "lorafixture.h"
#include "ptypeer.h"

#include <QtTest>

#include <atomic>
#include <thread>

namespace {

using Profile = LineDelivery::Profile;

// Frames of 5 to 255 bytes, each with "]", line ends and "RX[" inside, each told apart by its index.
QList<QByteArray> testFrames()
{
    QList<QByteArray> frames;
    const int lengths[] = {5, 13, 44, 64, 128, 200, 255};
    int index = 0;
    for (int length : lengths) {
        QByteArray payload = QByteArray(1, char(index++)) + "]\r\nRX[\n]";
        while (payload.size() < length - 4)
            payload.append(char('a' + payload.size() % 26));
        frames.append(frame(hex("0001"), hex("0002"), payload.left(length - 4)));
    }
    return frames;
}

QByteArray report(const QByteArray& frame, int rssi)
{
    return "RX[" + frame + "]RSSI=" + QByteArray::number(rssi) + "\r\n";
}

struct Setting
{
    uint32_t bandwidth;
    uint32_t spreadingFactor;
};

} // namespace

Q_DECLARE_METATYPE(Profile)

class TestSerialLoRaTiming : public LoRaDeviceTest
{
    Q_OBJECT

private:
    // A module with the given delivery, found and attached, promiscuous.
    struct Attached
    {
        LoRaModuleSimulator* module;
        std::unique_ptr<SerialLoRaHostDevice> device;
        std::unique_ptr<Recorder> recorder;
        HostDeviceConfig config;
    };

    Attached attach(LoRaModuleSimulator::Options options, Setting setting = {9, 7})
    {
        options.settings.bandwidth = setting.bandwidth;
        options.settings.spreadingFactor = setting.spreadingFactor;
        Attached attached;
        attached.module = &addModule("module", options);
        listPorts({attached.module->portPath()});
        attached.config = configWithAddress(hex("0030"));
        attached.config.lora.bandwidth = setting.bandwidth;
        attached.config.lora.spreadingFactor = setting.spreadingFactor;
        attached.device = std::make_unique<SerialLoRaHostDevice>("");
        attached.recorder = std::make_unique<Recorder>(attached.device.get());
        attached.device->setConfig(attached.config);
        attached.device->setPromiscuous(true);
        return attached;
    }

    static void send(SerialLoRaHostDevice& device, const QByteArray& bytes)
    {
        device.sendCommand(AbstractHostDevice::WirelessData(Radio::LoRa, bytes, 0));
    }

private slots:
    void initTestCase() { AbstractHostDevice::registerMetaTypes(); }
    void init() { setUpModules(); }
    void cleanup() { tearDownModules(); }

    // Every report arrives whole, with its strength, in order, none merged or lost, and a
    // transmission in the middle of them is answered, whatever the adapter does to the bytes.
    void reportsSurviveEveryAdapter_data()
    {
        QTest::addColumn<Profile>("profile");
        QTest::addColumn<bool>("pacing");
        QTest::addColumn<uint32_t>("bandwidth");
        QTest::addColumn<uint32_t>("spreadingFactor");
        QTest::newRow("whole, at once") << Profile::Whole << false << 9u << 7u;
        QTest::newRow("whole, 9600 baud") << Profile::Whole << true << 9u << 7u;
        QTest::newRow("byte trickle") << Profile::Trickle << true << 9u << 7u;
        QTest::newRow("chunks of 62 every 16 ms, at once") << Profile::Chunks62 << false << 9u << 7u;
        QTest::newRow("chunks of 62 every 16 ms, 9600 baud") << Profile::Chunks62 << true << 9u << 7u;
        QTest::newRow("chunks of 8 every 8.3 ms") << Profile::Chunks8 << true << 9u << 7u;
        QTest::newRow("random pieces, 9600 baud") << Profile::Random << true << 9u << 7u;
        QTest::newRow("random pieces, at once") << Profile::Random << false << 9u << 7u;
        QTest::newRow("trickle at SF12, 62.5 kHz") << Profile::Trickle << true << 6u << 12u;
        QTest::newRow("chunks of 62 at SF10, 125 kHz") << Profile::Chunks62 << true << 7u << 10u;
    }

    void reportsSurviveEveryAdapter()
    {
        QFETCH(Profile, profile);
        QFETCH(bool, pacing);
        QFETCH(uint32_t, bandwidth);
        QFETCH(uint32_t, spreadingFactor);
        LoRaModuleSimulator::Options options;
        options.delivery = profile;
        options.pacing = pacing;
        options.seed = 3;
        Attached a = attach(options, {bandwidth, spreadingFactor});
        QTRY_COMPARE_WITH_TIMEOUT(a.recorder->attached, 1, kLong);

        const QList<QByteArray> frames = testFrames();
        QByteArray before;
        QByteArray after;
        for (int i = 0; i < frames.size(); ++i)
            (i < 4 ? before : after) += report(frames[i], -40 - i);
        a.module->injectRaw(before);
        const QByteArray outgoing = frame(hex("0030"), hex("0001"), "out]\r\n");
        send(*a.device, outgoing);
        a.module->injectRaw(after);

        QTRY_COMPARE_WITH_TIMEOUT(a.recorder->packets.size(), frames.size(), 60000);
        for (int i = 0; i < frames.size(); ++i) {
            QCOMPARE(a.recorder->packets[i].data, frames[i]);
            QCOMPARE(a.recorder->packets[i].rssi, -40 - i);
        }
        QTRY_COMPARE_WITH_TIMEOUT(a.module->transmitted(), QList<QByteArray>{outgoing}, 60000);
        QCOMPARE(a.recorder->detached, 0);
        QCOMPARE(a.module->setrfCommands().size(), 1);
    }

    // Replies that come in pieces, or with reports before or inside them, still count; the
    // reports are delivered.
    void repliesAreGatheredToTheirEnd_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("READY split 16 ms apart") << "split";
        QTest::newRow("report just before READY") << "before";
        QTest::newRow("report inside READY") << "inside";
    }

    void repliesAreGatheredToTheirEnd()
    {
        QFETCH(QString, how);
        LoRaModuleSimulator::Options options;
        options.delivery = Profile::Chunks62;
        options.pacing = true;
        Attached a = attach(options);
        QTRY_COMPARE_WITH_TIMEOUT(a.recorder->attached, 1, kLong);

        const QByteArray heard = frame(hex("0005"), hex("0030"), "heard");
        if (how == "split")
            a.module->splitNextReady(16);
        else
            a.module->reportWithNextReply(heard, -50,
                                          how == "before" ? LoRaModuleSimulator::ReportTiming::BeforeReply
                                                          : LoRaModuleSimulator::ReportTiming::InsideReply);
        const QByteArray first = frame(hex("0030"), hex("0001"), "first");
        const QByteArray second = frame(hex("0030"), hex("0001"), "second");
        send(*a.device, first);
        send(*a.device, second);

        QTRY_COMPARE_WITH_TIMEOUT(a.module->transmitted(), (QList<QByteArray>{first, second}), kLong);
        QCOMPARE(a.module->transmitRequests().size(), 2);
        QCOMPARE(a.recorder->detached, 0);
        if (how != "split") {
            QTRY_COMPARE_WITH_TIMEOUT(a.recorder->frames(), QList<QByteArray>{heard}, kLong);
            QCOMPARE(a.recorder->packets.first().rssi, -50);
        }
    }

    // A module that answers SETRF: its answer is not taken for the next transmission's, also
    // when new settings and a frame come together.
    void settingsAnswerIsNotATransmissionReply()
    {
        LoRaModuleSimulator::Options options;
        options.setrfAnswer = "OK\r\n";
        options.pacing = true;
        Attached a = attach(options);
        QTRY_COMPARE_WITH_TIMEOUT(a.recorder->attached, 1, kLong);

        HostDeviceConfig changed = a.config;
        changed.lora.frequency = 869525000;
        a.device->setConfig(changed);
        const QByteArray bytes = frame(hex("0030"), hex("0001"), "after settings");
        send(*a.device, bytes);

        QTRY_COMPARE_WITH_TIMEOUT(a.module->transmitted(), QList<QByteArray>{bytes}, kLong);
        QCOMPARE(a.module->setrfCommands(), (QList<QByteArray>{a.config.lora.toWriteable(), changed.lora.toWriteable()}));
        QCOMPARE(a.recorder->detached, 0);
    }

    // A board that resets when its port is opened, talks first and is deaf for a moment, is
    // found at once and gets its settings.
    void resettingBoardIsFoundAndSetUp()
    {
        LoRaModuleSimulator::Options options;
        options.bootMs = 300;
        options.pacing = true;
        options.settings.frequency = 433000000;
        Attached a = attach(options);
        QTRY_COMPARE_WITH_TIMEOUT(a.recorder->attached, 1, kLong);
        QCOMPARE(a.module->openCount(), 2); // the probe, then the working connection
        QTRY_COMPARE_WITH_TIMEOUT(a.module->setrfCommands().size(), 1, kLong);
        QCOMPARE(a.module->settings().frequency, a.config.lora.frequency);
        QCOMPARE(a.recorder->detached, 0);
    }

    // Reports that keep coming while the device probes do not fail the probe; those heard
    // once the module answered are delivered after it is attached.
    void probeSurvivesReportsOnTheAir()
    {
        LoRaModuleSimulator::Options options;
        options.pacing = true;
        LoRaModuleSimulator& module = addModule("module", options);
        listPorts({module.portPath()});
        std::atomic<bool> stop{false};
        std::thread air([&module, &stop] {
            for (int i = 0; !stop; ++i) {
                module.injectReception(frame(hex("0001"), hex("0030"), "n" + QByteArray::number(i)), -30);
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });

        SerialLoRaHostDevice device("");
        Recorder recorder(&device);
        device.setConfig(configWithAddress(hex("0030")));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.attached == 1 && recorder.packets.size() >= 5, kLong);
        stop = true;
        air.join();
        // A failed probe would have opened the port again for another; each frame came once, in order.
        QCOMPARE(module.openCount(), 2);
        QCOMPARE(recorder.detached, 0);
        const QList<QByteArray> frames = recorder.frames();
        for (int i = 1; i < frames.size(); ++i)
            QVERIFY(frames[i].mid(5).toInt() > frames[i - 1].mid(5).toInt());
    }

    // Frames longer than a LoRa radio carries are dropped with a warning, never written.
    void overlongFrameIsDropped()
    {
        Attached a = attach({});
        QTRY_COMPARE_WITH_TIMEOUT(a.recorder->attached, 1, kLong);
        const QByteArray longest = frame(hex("0030"), hex("0001"), QByteArray(SerialLoRaHostDevice::kMaxFrame - 4, 'x'));
        const QByteArray tooLong = longest + "y";
        QTest::ignoreMessage(QtWarningMsg, "LoRa frame of 256 bytes dropped: the radio carries at most 255");
        send(*a.device, tooLong);
        send(*a.device, longest);
        QTRY_COMPARE_WITH_TIMEOUT(a.module->transmitted(), QList<QByteArray>{longest}, kLong);
        QCOMPARE(a.module->transmitRequests(), QList<QByteArray>{longest});
    }

    // Noise and a report that never ends: one warning, nothing delivered that was not
    // received as a report, and the next report arrives. (A report that stops in the middle
    // and is ended by silence is the reader's own test.)
    void brokenInputIsDroppedOnce()
    {
        qputenv("TOVIRA_LORA_DEBUG", "0");
        LogCapture capture; // installed before any thread that logs runs
        Attached a = attach({});
        QTRY_COMPARE_WITH_TIMEOUT(a.recorder->attached, 1, kLong);
        a.module->injectRaw(QByteArray("\x00\xff\xfe noise\r\n", 10));
        a.module->injectRaw("RX[" + QByteArray(2000, 'z'));
        const QByteArray good = frame(hex("0001"), hex("0030"), "good");
        a.module->injectReception(good, -20);
        QTRY_COMPARE_WITH_TIMEOUT(a.recorder->frames(), QList<QByteArray>{good}, kLong);
        QCOMPARE(capture.texts().filter("did not make a whole report").size(), 1);
        QCOMPARE(a.recorder->detached, 0);
    }
};

QTEST_GUILESS_MAIN(TestSerialLoRaTiming)
#include "tst_serialloratiming.moc"
