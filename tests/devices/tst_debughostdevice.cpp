/*
 * Checks a DebugHostDevice, which transmits nothing: it writes frames and configurations to the
 * log and reports frames through packetSent. Tests open the device with initialize() where sending
 * should have an effect, then create the signal spy and the LogCapture, so that these see just the
 * call under test. The log text is compared literally, including the quotes QDebug puts round
 * strings.
 */
#include "devices/debughostdevice.h"
#include "logcapture.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

using WirelessData = AbstractHostDevice::WirelessData;

// Needed to use the enum as a test data column and to fetch it with QFETCH.
Q_DECLARE_METATYPE(Radio::RadioType)

class TestDebugHostDevice : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the other tests, so that the spies can store the signal arguments and
    // value<WirelessData>() can read them back.
    void initTestCase() { AbstractHostDevice::registerMetaTypes(); }

    void closedDeviceIgnoresFrames()
    {
        DebugHostDevice device;
        QSignalSpy sent(&device, &AbstractHostDevice::packetSent);
        LogCapture log;

        QVERIFY(!device.isOpen());
        // None is included because an open device warns about it, while a closed one has to stay
        // silent.
        for (Radio::RadioType type : {Radio::None, Radio::MRF, Radio::LoRa})
            device.sendCommand(WirelessData(type, QByteArray::fromHex("123456789a"), 0));

        QCOMPARE(sent.count(), 0);
        QVERIFY(log.all().isEmpty());
    }

    void initializeAndDeinitializeSignalFirstOrLast()
    {
        DebugHostDevice device;
        QCOMPARE(device.deviceName(), QStringLiteral("Debug device"));
        QVector<bool> openSeenOnAttach;
        QVector<bool> openSeenOnDetach;
        // The direct connection samples isOpen() in the middle of the emit. A spy would just show
        // that the signal came, not whether the state had changed by then.
        connect(&device, &AbstractHostDevice::deviceAttached, this,
                [&](AbstractHostDevice* d) { openSeenOnAttach.append(d->isOpen()); }, Qt::DirectConnection);
        connect(&device, &AbstractHostDevice::deviceDetached, this,
                [&](AbstractHostDevice* d) { openSeenOnDetach.append(d->isOpen()); }, Qt::DirectConnection);
        QSignalSpy attached(&device, &AbstractHostDevice::deviceAttached);

        QVERIFY(device.initialize());
        QCOMPARE(attached.count(), 1);
        QCOMPARE(attached.at(0).at(0).value<AbstractHostDevice*>(), static_cast<AbstractHostDevice*>(&device));
        // False here although initialize() succeeded: the signal goes out first and the device
        // opens afterwards.
        QCOMPARE(openSeenOnAttach, QVector<bool>{false});
        QVERIFY(device.isOpen());

        // No state check: a second call emits again.
        QVERIFY(device.initialize());
        QCOMPARE(openSeenOnAttach, (QVector<bool>{false, true}));

        device.deinitialize();
        // The reverse order of attaching: the device is closed already when it reports itself
        // detached.
        QCOMPARE(openSeenOnDetach, QVector<bool>{false});
        QVERIFY(!device.isOpen());
        device.deinitialize();
        // Closing a closed device signals again, too.
        QCOMPARE(openSeenOnDetach.size(), 2);
    }

    void sendLogsAndReportsFrame_data()
    {
        QTest::addColumn<Radio::RadioType>("type");
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QString>("line");

        QTest::newRow("LoRa frame") << Radio::LoRa << QByteArray::fromHex("123456789a")
                                    << QStringLiteral("Sending LoRa: \"123456789a\"");
        // Three bytes are not enough to decode, so the logged payload is empty, yet the frame is
        // still reported as sent.
        QTest::newRow("LoRa too short to decode") << Radio::LoRa << QByteArray::fromHex("123456")
                                                  << QStringLiteral("Sending LoRa: \"\"");
        // The destination bytes 34 12 are read low byte first: 0x1234 is 4660. The payload is the
        // trailing aabb.
        QTest::newRow("MRF short addresses")
            << Radio::MRF << QByteArray::fromHex("0b0d018807cdab3412cdab0100aabb")
            << QStringLiteral("Sending MRF: \"[4660]\" \"aabb\"");
        // The eight-byte destination starts with 34 12 as well, which gives 4660 again; the other
        // six bytes do not show in the log.
        QTest::newRow("MRF long addresses use the first two destination bytes")
            << Radio::MRF
            << QByteArray::fromHex("1718" "01cc" "09" "cdab" "3412000000000000" "cdab" "0100000000000000" "c0")
            << QStringLiteral("Sending MRF: \"[4660]\" \"c0\"");
        QTest::newRow("MRF that does not decode has no destination")
            << Radio::MRF << QByteArray::fromHex("05") << QStringLiteral("Sending MRF: \"[0]\" \"\"");
    }

    void sendLogsAndReportsFrame()
    {
        QFETCH(Radio::RadioType, type);
        QFETCH(QByteArray, frame);
        QFETCH(QString, line);

        DebugHostDevice device;
        // Without this the device would ignore the frame, as closedDeviceIgnoresFrames() shows.
        device.initialize();
        QSignalSpy sent(&device, &AbstractHostDevice::packetSent);
        LogCapture log;

        device.sendCommand(WirelessData(type, frame, -42));

        const auto lines = log.matching(QStringLiteral("Sending "));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.at(0).text, line);
        QCOMPARE(lines.at(0).type, QtDebugMsg);
        QCOMPARE(lines.at(0).category, QStringLiteral("debug_host_device"));

        QCOMPARE(sent.count(), 1);
        const auto packet = sent.at(0).at(0).value<WirelessData>();
        QCOMPARE(packet.type, type);
        // The signal carries the frame as it was passed in, also in the rows where the log shows
        // an empty payload.
        QCOMPARE(packet.data, frame);
        QCOMPARE(packet.rssi, -42);
    }

    void noneTypeWarnsAndUnknownTypeIsIgnored()
    {
        DebugHostDevice device;
        device.initialize();
        QSignalSpy sent(&device, &AbstractHostDevice::packetSent);
        LogCapture log;

        device.sendCommand(WirelessData(Radio::None, QByteArray::fromHex("0102"), 0));
        auto lines = log.all();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.at(0).text, QStringLiteral("TRYING TO SEND none TYPE PACKET"));
        QCOMPARE(lines.at(0).type, QtWarningMsg);
        // This warning comes in Qt's default category, unlike the lines about sent frames, so a
        // filter on debug_host_device does not cover it.
        QCOMPARE(lines.at(0).category, QStringLiteral("default"));

        // The cast yields a value the device does not handle. The log keeps its single entry, the
        // warning from before.
        device.sendCommand(WirelessData(Radio::RadioType(3), QByteArray::fromHex("0102030405"), 0));
        QCOMPARE(log.all().size(), 1);
        // Covers both calls: neither the None packet nor the unknown one is reported as sent.
        QCOMPARE(sent.count(), 0);
    }

    void configChangeIsLoggedAsJsonAlsoWhenClosed()
    {
        DebugHostDevice device;
        HostDeviceConfig config;
        config.mrf.channel = 20;
        config.lora.frequency = 868100000;
        LogCapture log;

        // The device was never initialized, so this also shows that a configuration change does
        // not need an open device.
        device.setConfig(config);

        const QString prefix = QStringLiteral("Changing current DEBUG config: ");
        const auto lines = log.matching(prefix);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.at(0).category, QStringLiteral("debug_host_device"));
        const QString json = lines.at(0).text.mid(prefix.size());
        // Unquoted, indented: a multi-line document ending in a line feed.
        QVERIFY(json.startsWith(QLatin1Char('{')));
        QVERIFY(json.endsWith(QLatin1String("}\n")));
        QVERIFY(json.count(QLatin1Char('\n')) > 10);

        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        // Comparing variants after a round trip checks the content without depending on key order
        // or indentation.
        QCOMPARE(HostDeviceConfig::fromVariant(document.toVariant()).toVariant(), config.toVariant());
    }
};

QTEST_GUILESS_MAIN(TestDebugHostDevice)
#include "tst_debughostdevice.moc"
