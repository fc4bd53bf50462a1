/*
 * Drives a NetworkedHostDevice against a FakeGateway on a local port and checks URL parsing,
 * status polling, messages in both directions, waiting for replies and reconnecting. A device
 * connects after setUrl(), asks the gateway for its status and counts as open once the answer says
 * so; openDevice() waits for that before a test goes on. Messages start with a one-byte tag
 * followed by the payload. The socket works on a thread of its own, so results are awaited with
 * deadlines, and signals that may come from that thread are counted through SignalCount.
 */
#include "devices/networkedhostdevice.h"
#include "fakegateway.h"
#include "freeport.h"
#include "logcapture.h"
#include "wirelessdata.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <memory>

using WirelessData = AbstractHostDevice::WirelessData;

namespace {

constexpr int kLong = 20000; // generous deadline for anything network-bound

QString localUrl(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// Counts a signal that the socket thread may emit; QSignalSpy would record it unguarded.
// Declare it before the device, so that it outlives the device's threads.
class SignalCount
{
public:
    template<typename Signal>
    void watch(NetworkedHostDevice* device, Signal signal)
    {
        // A direct connection runs the lambda in the emitting thread, so the count is up to date
        // without an event loop; that is also why the counter is atomic. The lambda takes no
        // arguments, which lets it fit signals of different signatures.
        QObject::connect(device, signal, &context, [this] { ++count; }, Qt::DirectConnection);
    }
    int value() const { return count; }

private:
    // Receiver of the connections: destroying it disconnects them, so the lambda cannot run on a
    // dead counter later.
    QObject context;
    std::atomic<int> count{0};
};

// A port nothing listens on (for the life of this test, barring bad luck).
quint16 closedPort()
{
    return freeLocalPort();
}

} // namespace

class TestNetworkedHostDevice : public QObject
{
    Q_OBJECT

private:
    // A device that starts connecting to the gateway on the given port.
    static std::unique_ptr<NetworkedHostDevice> connectingDevice(quint16 port)
    {
        auto device = std::make_unique<NetworkedHostDevice>(localUrl(port));
        // The constructor just stores the URL. This call starts the connection, even though the
        // URL is the same.
        device->setUrl(localUrl(port));
        return device;
    }

    // A device connected to the gateway and open; null when it does not open in time.
    static std::unique_ptr<NetworkedHostDevice> openDevice(FakeGateway& gateway)
    {
        auto device = connectingDevice(gateway.listen());
        // Waiting runs the event loop of this thread, which the status exchange needs. Callers
        // have to check for null before using the device.
        if (!QTest::qWaitFor([&device] { return device->isOpen(); }, kLong))
            return nullptr;
        return device;
    }

private slots:
    void initTestCase()
    {
        AbstractHostDevice::registerMetaTypes();
    }

    void urlHandling_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("url");

        // 23100 is filled in where the text names no port; the rows with 4000 and 1 show that a
        // given port is kept.
        QTest::newRow("bare host gets scheme and port") << "host" << true << "ws://host:23100";
        QTest::newRow("address") << "127.0.0.1" << true << "ws://127.0.0.1:23100";
        QTest::newRow("host and port") << "host:4000" << true << "ws://host:4000";
        QTest::newRow("full url unchanged") << "ws://host:4000" << true << "ws://host:4000";
        QTest::newRow("port 1 kept") << "ws://host:1" << true << "ws://host:1";
        QTest::newRow("scheme without port") << "ws://host" << true << "ws://host:23100";
        QTest::newRow("path kept") << "ws://host/radio" << true << "ws://host:23100/radio";
        // The prefix test is case-sensitive: capitals get a second scheme in front, which
        // then reads as a host "ws" and a path.
        QTest::newRow("capital scheme") << "WS://host" << true << "ws://ws:23100//host";
        QTest::newRow("bad port") << "host:notaport" << false << "";
    }

    void urlHandling()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, url);

        // Its own URL does not matter here; the object is needed just to call stringToUrl().
        NetworkedHostDevice device(QStringLiteral("host"));
        const QUrl result = device.stringToUrl(text);
        QCOMPARE(result.isValid(), valid);
        if (valid)
            QCOMPARE(result.toString(), url);

        if (valid) {
            // Constructing sets the URL without connecting anywhere.
            NetworkedHostDevice named(text);
            QCOMPARE(named.deviceName(), QStringLiteral("Networked device (%1)").arg(url));
        }
    }

    void staysUnconnectedUntilSetUrl()
    {
        FakeGateway gateway;
        const quint16 port = gateway.listen();
        QVERIFY(port != 0);

        NetworkedHostDevice device(localUrl(port));
        // Gives an unwanted connection time to show up; a check straight after construction would
        // prove little.
        QTest::qWait(300);
        QCOMPARE(gateway.clientCount(), 0);
        QVERIFY(!device.isOpen());
        device.setPromiscuous(true); // not connected: dropped
        QVERIFY(gateway.received().isEmpty());

        // Has to exist before setUrl(), or a quick connection could be missed and the wait below
        // would run into its deadline.
        QSignalSpy attached(&device, &AbstractHostDevice::deviceAttached);
        device.setUrl(localUrl(port));
        QVERIFY(attached.wait(kLong));
        QVERIFY(device.isOpen());
        // Nothing but status requests goes out on connection.
        for (const QByteArray& message : gateway.received())
            QCOMPARE(message, QByteArray(1, NetworkedHostDevice::IsOpen));
    }

    void remoteOpenState_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("open");

        // The first byte, 08, is the tag of the status answer. The device counts as open if a
        // nonzero flag follows and then a byte of 2, so 080102 opens it while 0801, 080002 and
        // 080101 do not.
        QTest::newRow("one-byte status") << QByteArray::fromHex("0801") << false;
        QTest::newRow("flag zero") << QByteArray::fromHex("080002") << false;
        QTest::newRow("second byte not 2") << QByteArray::fromHex("080101") << false;
        QTest::newRow("open") << QByteArray::fromHex("080102") << true;
        QTest::newRow("open, trailing bytes") << QByteArray::fromHex("08010299") << true;
    }

    void remoteOpenState()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, open);

        FakeGateway gateway;
        // Set before listening, so that the very first request already gets this answer.
        gateway.setStatusAnswer(answer);
        const quint16 port = gateway.listen();
        SignalCount detached;
        NetworkedHostDevice device(localUrl(port));
        QSignalSpy attached(&device, &AbstractHostDevice::deviceAttached);
        // Counted directly, because this signal may be emitted on the socket thread.
        detached.watch(&device, &AbstractHostDevice::deviceDetached);
        device.setUrl(localUrl(port));

        if (open) {
            QVERIFY(attached.wait(kLong));
            QVERIFY(device.isOpen());
            QCOMPARE(attached.at(0).at(0).value<AbstractHostDevice*>(), static_cast<AbstractHostDevice*>(&device));
            QCOMPARE(detached.value(), 0);
        } else {
            // Keeps polling, reporting detached after every answer, and backs off.
            QTRY_VERIFY_WITH_TIMEOUT(detached.value() >= 5, kLong);
            // The interval starts at 500, so reaching 1000 shows that unanswered hopes slow the
            // polling down; statusIntervalGrowsWhileRemoteAway() has the exact steps.
            QTRY_COMPARE_WITH_TIMEOUT(device.statusCheckInterval(), 1000, kLong);
            QVERIFY(gateway.receivedWithTag(NetworkedHostDevice::IsOpen).size() >= 5);
            QVERIFY(device.isStatusCheckActive());
            QCOMPARE(attached.count(), 0);
            QVERIFY(!device.isOpen());
        }
    }

    void timerStopsOnceRemoteSeenOpenAfterRetries()
    {
        FakeGateway gateway;
        gateway.setStatusAnswer(QByteArray::fromHex("0801"));
        const quint16 port = gateway.listen();
        auto device = connectingDevice(port);
        // Three requests mean that the timer has been repeating the question, which is the state
        // this test has to start from.
        QTRY_VERIFY_WITH_TIMEOUT(gateway.receivedWithTag(NetworkedHostDevice::IsOpen).size() >= 3, kLong);
        QVERIFY(device->isStatusCheckActive());
        QVERIFY(!device->isOpen());

        QSignalSpy attached(device.get(), &AbstractHostDevice::deviceAttached);
        // The connection stays up; the next status request simply gets a different answer.
        gateway.setStatusAnswer(QByteArray::fromHex("080102"));
        QVERIFY(attached.wait(kLong));
        QVERIFY(device->isOpen());
        QTRY_VERIFY_WITH_TIMEOUT(!device->isStatusCheckActive(), kLong);
        // Back at the starting value, so a later loss of the remote begins with quick retries
        // again.
        QCOMPARE(device->statusCheckInterval(), 500);
    }

    void statusIntervalGrowsWhileRemoteAway()
    {
        // An invalid URL is never opened, so no socket error starts the timer behind
        // our back; each tick then counts as a failed retry.
        NetworkedHostDevice device(QStringLiteral("host:notaport"));
        QCOMPARE(device.statusCheckInterval(), 500);

        QVector<int> intervals;
        for (int tick = 0; tick < 14; ++tick) {
            // Calls the slot by name, without waiting for the timer. The device lives on this
            // thread, so the call is direct and the interval can be read right after it.
            QVERIFY(QMetaObject::invokeMethod(&device, "onStatusCheck"));
            intervals.append(device.statusCheckInterval());
        }
        // Ticks 1 to 3 stay at 500, tick 4 raises the interval to 1000, and tick 11 raises it to
        // 10000, where it remains.
        const QVector<int> expected{500, 500, 500, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
                                    10000, 10000, 10000, 10000};
        QCOMPARE(intervals, expected);
        // The ticks were made by hand; running the slot does not start the timer by itself.
        QVERIFY(!device.isStatusCheckActive());
    }

    void remoteFramesBecomeSignals_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("sent"); // packetSent rather than packetReceived
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("data");

        // Tag 02, type 01, then the data byte 41. The type and the data go into the signal, the
        // tag does not.
        QTest::newRow("receive MRF") << QByteArray::fromHex("020141") << false << 1 << QByteArray::fromHex("41");
        QTest::newRow("receive LoRa") << QByteArray::fromHex("0202aabbccddee") << false << 2
                                      << QByteArray::fromHex("aabbccddee");
        // The byte ff read as a signed char is -1, not 255, and is passed on although it names no
        // radio type used here.
        QTest::newRow("receive, type byte is signed") << QByteArray::fromHex("02ff41") << false << -1
                                                      << QByteArray::fromHex("41");
        QTest::newRow("send successful") << QByteArray::fromHex("0a02aabb") << true << 2
                                         << QByteArray::fromHex("aabb");
    }

    void remoteFramesBecomeSignals()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, sent);
        QFETCH(int, type);
        QFETCH(QByteArray, data);

        FakeGateway gateway;
        auto device = openDevice(gateway);
        QVERIFY(device);
        QSignalSpy received(device.get(), &AbstractHostDevice::packetReceived);
        QSignalSpy sentSpy(device.get(), &AbstractHostDevice::packetSent);
        // Each row names the signal it expects; the other spy must stay empty, so a frame reported
        // through the wrong signal is caught.
        QSignalSpy& expected = sent ? sentSpy : received;
        QSignalSpy& other = sent ? received : sentSpy;

        // Payloads under two bytes, empty messages and unknown tags are ignored; the same
        // socket keeps order, so they are handled before the frame.
        gateway.sendToClients(QByteArray::fromHex("0201"));
        gateway.sendToClients(QByteArray::fromHex("0a01"));
        gateway.sendToClients(QByteArray());
        gateway.sendToClients(QByteArray::fromHex("0b0141"));
        gateway.sendToClients(message);

        QVERIFY(expected.wait(kLong));
        QCOMPARE(expected.count(), 1);
        QCOMPARE(other.count(), 0);
        // The messages carry no signal strength, so frames from the remote have an rssi of 0.
        QCOMPARE(described(expected.at(0).at(0).value<WirelessData>()), described(Radio::RadioType(type), data, 0));
    }

    void sendCommandGoesOutAndIsAcknowledged()
    {
        FakeGateway gateway;
        auto device = openDevice(gateway);
        QVERIFY(device);
        QSignalSpy sent(device.get(), &AbstractHostDevice::packetSent);

        // Blocks this thread until the gateway's acknowledgement arrives on the socket thread.
        device->sendCommand(WirelessData(Radio::LoRa, QByteArray::fromHex("12345678ab"), -70));

        // Tag 09, type 02 for LoRa, then the frame bytes unchanged. The rssi of -70 is not
        // transmitted.
        QCOMPARE(gateway.receivedWithTag(NetworkedHostDevice::Command),
                 QList<QByteArray>{QByteArray::fromHex("090212345678ab")});
        // This report is made before sendCommand() returns and keeps the caller's packet,
        // including its rssi.
        QCOMPARE(sent.count(), 1);
        QCOMPARE(described(sent.at(0).at(0).value<WirelessData>()),
                 described(Radio::LoRa, QByteArray::fromHex("12345678ab"), -70));

        // The acknowledgement itself is reported too, once the event loop runs.
        QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 2, kLong);
        QCOMPARE(described(sent.at(1).at(0).value<WirelessData>()),
                 described(Radio::LoRa, QByteArray::fromHex("12345678ab"), 0));
    }

    void getReplyTakesTheLatestUnconsumedMessage()
    {
        FakeGateway gateway;
        auto device = openDevice(gateway);
        QVERIFY(device);
        QSignalSpy sent(device.get(), &AbstractHostDevice::packetSent);

        // A reply that came before anyone asked satisfies the next wait, once. (The socket
        // thread stores it just after announcing it, hence a deadline rather than 0.)
        gateway.sendToClients(QByteArray::fromHex("0a0141"));
        QVERIFY(sent.wait(kLong));
        bool ok = false;
        // The reply comes back without its tag: 0a0141 yields 0141.
        QCOMPARE(device->getReply(NetworkedHostDevice::SendSuccessfull, kLong, &ok), QByteArray::fromHex("0141"));
        QVERIFY(ok);
        // The reply was used up by the call before. The wait is short because it is meant to time
        // out, which gives an empty array and clears ok.
        QCOMPARE(device->getReply(NetworkedHostDevice::SendSuccessfull, 50, &ok), QByteArray());
        QVERIFY(!ok);

        // A later message of another tag replaces an unconsumed one.
        QSignalSpy received(device.get(), &AbstractHostDevice::packetReceived);
        gateway.sendToClients(QByteArray::fromHex("0a0142"));
        gateway.sendToClients(QByteArray::fromHex("020143"));
        // The two messages arrive in order on one socket, so once the second is announced the
        // first has been handled as well.
        QVERIFY(received.wait(kLong));
        // The last argument may be null when the caller does not need to know about a timeout.
        QCOMPARE(device->getReply(NetworkedHostDevice::Receive, kLong, nullptr), QByteArray::fromHex("0143"));
        // Its message 0a0142 came first and was overwritten by 020143, as just one unconsumed
        // message is kept.
        QCOMPARE(device->getReply(NetworkedHostDevice::SendSuccessfull, 50, &ok), QByteArray());
        QVERIFY(!ok);

        QVERIFY(device->isRemoteOpen());
    }

    void promiscuousAndConfigGoToRemote()
    {
        FakeGateway gateway;
        auto device = openDevice(gateway);
        QVERIFY(device);

        device->setPromiscuous(true);
        device->setPromiscuous(false);
        // Tag 07 with 01 for on and 00 for off, in the order of the calls. Retrying is needed
        // because the messages reach the gateway some time after setPromiscuous() returns.
        QTRY_COMPARE_WITH_TIMEOUT(gateway.receivedWithTag(NetworkedHostDevice::Promiscuous),
                                  (QList<QByteArray>{QByteArray::fromHex("0701"), QByteArray::fromHex("0700")}),
                                  kLong);

        HostDeviceConfig config;
        config.mrf.channel = 15;
        config.mrf.pan = 0xabcd;
        config.mrf.mac = QByteArray::fromHex("0102030405060708");
        config.lora.frequency = 868100000;
        config.lora.spreadingFactor = 9;
        device->setConfig(config);

        QTRY_COMPARE_WITH_TIMEOUT(gateway.receivedWithTag(NetworkedHostDevice::ConfigWrite).size(), 1, kLong);
        // Cuts off the tag byte; the rest is the JSON text.
        const QByteArray text = gateway.receivedWithTag(NetworkedHostDevice::ConfigWrite).at(0).mid(1);
        QVERIFY(text.contains('\n')); // indented
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        // Reading the text back must give the same settings, among them the binary mac, which has
        // to survive the way through JSON.
        QCOMPARE(HostDeviceConfig::fromVariant(document.toVariant()).toVariant(), config.toVariant());
    }

    void socketErrorsKeepRetryingUntilRemoteAppears()
    {
        // The same port is used twice: first with nothing behind it, later by the gateway.
        const quint16 port = closedPort();
        QVERIFY(port != 0);
        SignalCount errors;
        NetworkedHostDevice device(localUrl(port));
        errors.watch(&device, &AbstractHostDevice::deviceError);
        LogCapture log;

        device.setUrl(localUrl(port));
        // One error could come from setUrl() alone; a second needs another attempt.
        QTRY_VERIFY_WITH_TIMEOUT(errors.value() >= 2, kLong); // the timer reopens
        QVERIFY(!log.matching(QStringLiteral("Network host device error: QAbstractSocket::ConnectionRefusedError")).isEmpty());
        QVERIFY(!device.isOpen());

        FakeGateway gateway;
        // listen() returns the port it got, so this fails clearly if another process has taken it
        // meanwhile.
        QCOMPARE(gateway.listen(port), port);
        // setUrl() is not called again: the running retries have to find the gateway by
        // themselves.
        QTRY_VERIFY_WITH_TIMEOUT(device.isOpen(), kLong);
    }

    void reconnectsAfterRemoteDropsAndReturns()
    {
        FakeGateway gateway;
        const quint16 port = gateway.listen();
        SignalCount detached;
        auto device = connectingDevice(port);
        QTRY_VERIFY_WITH_TIMEOUT(device->isOpen(), kLong);
        // Watched from here on, so that detached reports from before the device opened do not
        // count as the loss tested below.
        detached.watch(device.get(), &AbstractHostDevice::deviceDetached);
        // Created after the first opening, so the wait further down needs a new attach.
        QSignalSpy attached(device.get(), &AbstractHostDevice::deviceAttached);

        gateway.shutdown();
        QTRY_VERIFY_WITH_TIMEOUT(!device->isOpen(), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(detached.value() >= 1, kLong);
        // The running timer is what will bring the connection back.
        QVERIFY(device->isStatusCheckActive());

        // It has to be the old port, as the device keeps trying the URL it was given.
        QCOMPARE(gateway.listen(port), port);
        QVERIFY(attached.wait(kLong));
        QTRY_VERIFY_WITH_TIMEOUT(device->isOpen(), kLong);
    }

    void destructionIsPromptWhileTrafficFlows()
    {
        FakeGateway gateway;
        auto device = openDevice(gateway);
        QVERIFY(device);

        // Leaves many messages under way, so that the device is likely to be destroyed while its
        // socket thread is still receiving.
        for (int i = 0; i < 200; ++i)
            gateway.sendToClients(QByteArray::fromHex("020141"));
        QElapsedTimer timer;
        timer.start();
        device.reset();
        // A generous bound: it is there to catch a destructor that hangs or waits out a long
        // timeout, not to measure speed.
        QVERIFY(timer.elapsed() < 10000);
    }
};

QTEST_GUILESS_MAIN(TestNetworkedHostDevice)
#include "tst_networkedhostdevice.moc"
