/*
 * Talks to a gateway server running inside the test process over real WebSocket connections and
 * checks the bytes that come back, the frames handed to the device manager, and which clients stay
 * registered. init() gives every test a new server on a port the system picks, with a log capture
 * made before it. A test connects through connectClient(), which waits for both ends, and asks
 * through exchange(), which uses a Version request to mark where the replies end. Radio traffic is
 * imitated by emitting the manager's signals or by opening the debug device. The last test starts
 * the gateway binary instead, because there the exit status is what counts.
 */
#include "app/exitcodes.h"
#include "devices/debughostdevice.h"
#include "devices/networkedhostdevice.h"
#include "logcapture.h"
#include "server/networkedhostdeviceserver.h"
#include "wirelessdata.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QSignalSpy>
#include <QWebSocket>
#include <QtTest>

#include <memory>

using WirelessData = AbstractHostDevice::WirelessData;
using DeviceType = HostDevice::DeviceType;

namespace {

// Besides being an expected reply, this is the marker exchange() looks for, so a change in the
// protocol version has to be made here first.
const QByteArray VersionReply("\x05\x32", 2);

// A WebSocket client that records every binary message it receives.
class Client
{
public:
    // The receive handler is connected before the socket opens, so no early message is missed.
    // open() returns at once and the handshake finishes in the event loop; until then the client
    // is not connected.
    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray& message) { received.append(message); });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    }

    void send(const QByteArray& message) { socket.sendBinaryMessage(message); }

    QWebSocket socket;
    // Grows for the life of the client and is not cleared between requests. exchange() therefore
    // remembers the length it started from, while the broadcast tests compare the list from its
    // beginning.
    QByteArrayList received;
};

DebugHostDevice* debugDevice(NetworkedHostDeviceServer& server)
{
    // The cast is unchecked: it relies on slot 0 of the Debug type holding a DebugHostDevice.
    return static_cast<DebugHostDevice*>(server.hostDevice().deviceByType(DeviceType::Debug, 0));
}

// The client counts the server reported, in order.
QList<int> reportedCounts(const QSignalSpy& spy)
{
    QList<int> counts;
    // A spy is a list of argument lists, one per emission, and the count is the first argument.
    // Two clients of which one leaves give {1}.
    for (const QList<QVariant>& arguments : spy)
        counts.append(arguments.at(0).toInt());
    return counts;
}

} // namespace

class TestServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    // Has to go before the log, so that whatever it logs while shutting down still meets a live
    // capture. cleanup() resets the two in that order, and the member order would do the same.
    std::unique_ptr<NetworkedHostDeviceServer> server;

    std::unique_ptr<Client> connectClient()
    {
        // Taken before the new client exists, so the wait below is relative: the second client of
        // a test waits for 2, the third for 3.
        const int before = server->clientCount();
        auto client = std::make_unique<Client>(server->serverPort());
        // The QTRY macros leave the enclosing function with a plain return, which does not compile
        // where a value is returned. The lambda gives them a void function to leave; a timeout is
        // recorded as a failure, but connectClient() itself carries on.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(client->socket.state(), QAbstractSocket::ConnectedState, 20000); }();
        // The client can see its handshake complete before the server has registered it. Without
        // this wait, a broadcast emitted right afterwards could miss the new client.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(server->clientCount(), before + 1, 20000); }();
        return client;
    }

    // Sends the message followed by a Version request, whose reply can only come after every
    // reply to the message, and returns what arrived before it.
    QByteArrayList exchange(Client& client, const QByteArray& message, bool open)
    {
        const int start = client.received.size();
        // A message that is itself a Version request produces a reply equal to the marker. One
        // such reply is then expected ahead of the real marker, and two have to arrive before the
        // wait ends.
        const int versionsBefore = message.startsWith('\x05') ? 1 : 0;
        client.send(message);
        client.send(QByteArray(1, '\x05'));
        const auto arrived = [&] {
            const QByteArrayList got = client.received.mid(start);
            if (got.count(VersionReply) <= versionsBefore)
                return false;
            // With the radio closed, the marker is followed by a closed notice of its own. Waiting
            // for it keeps it from turning up in the next exchange on the same client. The earlier
            // check also guarantees that the list is not empty when last() is called.
            return open || got.last() == QByteArray("\x08\x00", 2);
        };
        // The text matches none of the expected reply lists, so a timeout shows up as a failed
        // comparison in the caller.
        if (!QTest::qWaitFor(arrived, 20000))
            return {"timed out"};
        QByteArrayList got = client.received.mid(start);
        // Cuts from the last marker on, which also drops the closed notice behind it. For "05" on
        // a closed radio, 0532 0800 0532 0800 arrives, the last marker is at index 2, and 0532
        // 0800 is returned.
        got = got.mid(0, got.lastIndexOf(VersionReply));
        return got;
    }

private slots:
    void initTestCase()
    {
        // Set once, before init() builds the first server, so that the LoRa port setting names a
        // path that does not exist whatever the machine has attached.
        qputenv("TOVIRA_LORA_PORTS", "/nonexistent/tovira-lora");
    }

    void init()
    {
        // Comes before the server because the constructor already logs: aTakenPortIsReported()
        // counts the "Listening on:" line it writes.
        log = std::make_unique<LogCapture>();
        // Port 0 lets the system pick a free one, so the tests do not collide with a gateway
        // running on the default port. Clients ask serverPort() for the result.
        server = std::make_unique<NetworkedHostDeviceServer>(nullptr, 0);
        QVERIFY(server->serverPort() != 0);
    }

    void cleanup()
    {
        server.reset();
        log.reset();
    }

    void protocol_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("open");
        QTest::addColumn<QByteArrayList>("replies");
        QTest::addColumn<int>("sentType"); // radio type handed to the manager, -1 for none
        QTest::addColumn<QByteArray>("sentData");

        // The length is spelled out because the second byte is zero: built from the literal alone,
        // the array would end after the first byte.
        const QByteArray closed("\x08\x00", 2);
        const QByteArray opened("\x08\x01", 2);
        const auto row = [](const char* name, const char* hex, bool open, QByteArrayList replies,
                            int sentType = -1, const char* sentHex = "") {
            // The values are streamed in the order the columns were added, and their types have to
            // match the columns exactly. A row that leaves out the last two arguments expects no
            // frame to be sent.
            QTest::newRow(name) << QByteArray::fromHex(hex) << open << replies << sentType
                                << QByteArray::fromHex(sentHex);
        };
        row("closed: Empty", "00", false, {});
        row("closed: Empty with payload", "0011", false, {});
        row("closed: WirelessCommand without frame", "01", false, {closed});
        row("closed: WirelessCommand", "01aabb", false, {closed});
        row("closed: Receive", "020201", false, {closed});
        row("closed: Raw", "03aabb", false, {closed});
        row("closed: Version", "05", false, {VersionReply, closed});
        row("closed: ConfigRead", "06", false, {closed});
        row("closed: Promiscuous", "0701", false, {closed});
        row("closed: IsOpen", "08", false, {closed});
        // Command stays silent on a closed radio, with or without a frame, whereas WirelessCommand
        // and Raw are answered with the closed notice.
        row("closed: Command with 1-byte payload", "0902", false, {});
        row("closed: Command", "0902aabbccdd", false, {});
        row("closed: SendSuccessfull", "0a02aabb", false, {});
        row("closed: tag 11", "0b0102", false, {});
        row("closed: tag 255", "ff", false, {});

        row("open: Empty", "00", true, {});
        row("open: WirelessCommand without frame", "01", true, {opened});
        // The tag is stripped before the frame goes out: 01aabb becomes the MRF frame aabb. Raw
        // with tag 03 takes the same route.
        row("open: WirelessCommand", "01aabb", true, {}, Radio::MRF, "aabb");
        row("open: Receive", "020201", true, {});
        row("open: Raw", "03aabbcc", true, {}, Radio::MRF, "aabbcc");
        row("open: Version with payload", "05ffff", true, {VersionReply});
        row("open: ConfigRead", "06", true, {});
        row("open: Promiscuous on", "070101", true, {});
        row("open: Promiscuous without payload", "07", true, {});
        row("open: IsOpen", "08", true, {opened});
        // The one byte after the tag selects the radio and leaves no frame, so nothing is sent. In
        // the next row the same 02 is followed by aabbccdd, which goes to LoRa; 01 in its place
        // selects MRF.
        row("open: Command with 1-byte payload", "0902", true, {});
        row("open: Command LoRa", "0902aabbccdd", true, {}, Radio::LoRa, "aabbccdd");
        row("open: Command MRF", "0901aabb", true, {}, Radio::MRF, "aabb");
        row("open: SendSuccessfull", "0a02aabb", true, {});
        row("open: tag 11", "0b0102", true, {});
    }

    void protocol()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, open);
        QFETCH(QByteArrayList, replies);
        QFETCH(int, sentType);
        QFETCH(QByteArray, sentData);

        // Opened before anyone connects, because a change of state is pushed to the connected
        // clients and would otherwise appear among the replies.
        if (open)
            debugDevice(*server)->initialize();
        auto client = connectClient();
        // Connected before the exchange, so a reply sent to everybody would land in its list.
        auto bystander = connectClient();
        QSignalSpy sent(&server->hostDevice(), &HostDevice::packetSent);

        QCOMPARE(exchange(*client, message, open), replies);
        // No wait is needed for the spy: exchange() returned after the Version reply, so the
        // message sent before it has been handled.
        if (sentType < 0) {
            QVERIFY(sent.isEmpty());
        } else {
            QCOMPARE(sent.count(), 1);
            QCOMPARE(described(sent.first().at(0).value<WirelessData>()),
                     described(Radio::RadioType(sentType), sentData, 0));
        }
        // Replies go to the sender only.
        QCOMPARE(exchange(*bystander, QByteArray(), open), QByteArrayList());
    }

    void receivedFramesReachEveryClientInOrder()
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 3; ++i)
            clients.push_back(connectClient());
        // Emitting the manager's signal by hand takes the place of a radio receiving something.
        HostDevice& manager = server->hostDevice();
        emit manager.packetReceived(WirelessData(Radio::LoRa, QByteArray::fromHex("aabb"), -40), DeviceType::Lora, 0);
        emit manager.packetReceived(WirelessData(Radio::MRF, QByteArray::fromHex("0102"), 0), DeviceType::Mrf, 0);
        emit manager.packetReceived(WirelessData(Radio::LoRa, QByteArray(), 0), DeviceType::Lora, 0);
        // The bytes are tag 02, the radio type, then the data: LoRa aabb becomes 0202aabb and MRF
        // 0102 becomes 02010102. An empty frame is still forwarded, as the bare 0202. The -40
        // given with the first frame does not appear.
        const QByteArrayList expected{QByteArray::fromHex("0202aabb"), QByteArray::fromHex("02010102"),
                                      QByteArray::fromHex("0202")};
        for (const auto& client : clients)
            QTRY_COMPARE_WITH_TIMEOUT(client->received, expected, 20000);
    }

    void statusChangesArePushedToEveryClient()
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 3; ++i)
            clients.push_back(connectClient());
        debugDevice(*server)->initialize();
        for (const auto& client : clients)
            QTRY_COMPARE_WITH_TIMEOUT(client->received, QByteArrayList{QByteArray("\x08\x01", 2)}, 20000);
        debugDevice(*server)->deinitialize();
        // The received list accumulates, so after closing it holds the opened notice followed by
        // the closed one.
        const QByteArrayList both{QByteArray("\x08\x01", 2), QByteArray("\x08\x00", 2)};
        for (const auto& client : clients)
            QTRY_COMPARE_WITH_TIMEOUT(client->received, both, 20000);
    }

    void clientsThatLeaveAreRemoved()
    {
        auto stays = connectClient();
        auto leaves = connectClient();
        // Created after both clients are in, so the reports of 1 and 2 from their arrival are not
        // recorded.
        QSignalSpy counts(server.get(), &NetworkedHostDeviceServer::clientCountChanged);
        leaves->socket.close();
        // Waiting here makes sure the broadcast below runs with the client already removed; the
        // next test covers the opposite order.
        QTRY_COMPARE_WITH_TIMEOUT(server->clientCount(), 1, 20000);
        emit server->hostDevice().packetReceived(WirelessData(Radio::LoRa, "\x01\x02", 0), DeviceType::Lora, 0);
        QTRY_COMPARE_WITH_TIMEOUT(stays->received, QByteArrayList{QByteArray::fromHex("02020102")}, 20000);
        // Removed once, and the broadcast took no one else with it.
        QCOMPARE(reportedCounts(counts), QList<int>{1});
        QCOMPARE(server->clientCount(), 1);
        QVERIFY(leaves->received.isEmpty());
        QCOMPARE(log->matching("Removing socket").size(), 1);
    }

    void aClientGoneBeforeABroadcastIsRemovedOnce()
    {
        auto stays = connectClient();
        auto leaves = connectClient();
        QSignalSpy counts(server.get(), &NetworkedHostDeviceServer::clientCountChanged);
        // The frame and the disconnection reach the server together; whichever is handled
        // first removes the client, and only once.
        leaves->socket.abort();
        // No event loop turn lies between abort() and this emission, so the server has not yet
        // heard of the disconnection and still has both clients listed.
        emit server->hostDevice().packetReceived(WirelessData(Radio::LoRa, "\x01\x02", 0), DeviceType::Lora, 0);
        QTRY_COMPARE_WITH_TIMEOUT(stays->received.size(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(server->clientCount(), 1, 20000);
        // Whichever comes second finds it gone; a second frame finds nothing more to remove.
        emit server->hostDevice().packetReceived(WirelessData(Radio::LoRa, "\x03", 0), DeviceType::Lora, 0);
        QTRY_COMPARE_WITH_TIMEOUT(stays->received.size(), 2, 20000);
        QCOMPARE(reportedCounts(counts), QList<int>{1});
    }

    void connectDisconnectCyclesLeaveNoClients()
    {
        for (int round = 0; round < 30; ++round) {
            std::vector<std::unique_ptr<Client>> clients;
            // connectClient() is avoided on purpose: it would wait for each one in turn, while
            // here ten handshakes overlap.
            for (int i = 0; i < 10; ++i)
                clients.push_back(std::make_unique<Client>(server->serverPort()));
            for (const auto& client : clients)
                QTRY_COMPARE_WITH_TIMEOUT(client->socket.state(), QAbstractSocket::ConnectedState, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(server->clientCount(), 10, 20000);
            // Destroys the sockets with no close() from the test, so the server has to notice the
            // departures itself. A client left behind would make the next round's wait for exactly
            // 10 fail.
            clients.clear();
            QTRY_COMPARE_WITH_TIMEOUT(server->clientCount(), 0, 20000);
        }
    }

    void oversizedMessageClosesOnlyItsClient()
    {
        auto sender = connectClient();
        auto other = connectClient();
        QSignalSpy closed(&sender->socket, &QWebSocket::disconnected);

        // Exactly at the cap is accepted.
        QByteArray atCap = QByteArray::fromHex("0902");
        // The two bytes already present are subtracted, so the total is exactly MaxIncomingSize.
        // It is a Command on a closed radio, which gives no reply; the Version marker still coming
        // back proves the connection survived.
        atCap.append(QByteArray(int(NetworkedHostDeviceServer::MaxIncomingSize) - atCap.size(), 'x'));
        QCOMPARE(exchange(*sender, atCap, false), QByteArrayList());

        // One byte above the cap is enough to be closed.
        sender->send(QByteArray(int(NetworkedHostDeviceServer::MaxIncomingSize) + 1, '\x09'));
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 20000);
        QCOMPARE(sender->socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
        QTRY_COMPARE_WITH_TIMEOUT(server->clientCount(), 1, 20000);
        QCOMPARE(exchange(*other, QByteArray(1, '\x08'), false), QByteArrayList{QByteArray("\x08\x00", 2)});
    }

    void configWriteReplacesBothLists_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("open");
        QTest::addColumn<QByteArrayList>("replies");
        QTest::addColumn<QString>("applied"); // the configuration both lists are given, as compact JSON
        const QByteArray json = R"({"mrf": {"mac": "0102030405060708", "pan": 4660, "address": 12288, "channel": 15,
            "receptionMode": 0, "frameControlFilter": 0},
            "lora": {"frequency": 868100000, "power": 14, "bandwidth": 7, "spreadingFactor": 9, "codingRate": 1,
            "preambleLength": 8, "address": "0030"}})";
        // Keys are in alphabetical order because that is how Qt's JSON objects write them. Both
        // lists hold the whole configuration, not just the part for their own radio.
        const QString applied = R"({"lora":{"address":"0030","bandwidth":7,"codingRate":1,"frequency":868100000,)"
                                R"("power":14,"preambleLength":8,"spreadingFactor":9},"mrf":{"address":12288,"channel":15,)"
                                R"("frameControlFilter":0,"mac":"0102030405060708","pan":4660,"receptionMode":0}})";
        QTest::newRow("closed") << json << false << QByteArrayList{QByteArray("\x08\x00", 2)} << applied;
        QTest::newRow("open") << json << true << QByteArrayList{} << applied;
        // Text that cannot be parsed is not ignored: it replaces both lists with a configuration
        // of zeros and empty strings.
        QTest::newRow("not JSON") << QByteArray("{nope") << false << QByteArrayList{QByteArray("\x08\x00", 2)}
                                  << R"({"lora":{"address":"","bandwidth":0,"codingRate":0,"frequency":0,"power":0,)"
                                     R"("preambleLength":0,"spreadingFactor":0},"mrf":{"address":0,"channel":0,)"
                                     R"("frameControlFilter":0,"mac":"","pan":0,"receptionMode":0}})";
        // Read as Qt's parser reads it: the last value wins.
        QByteArray repeated = json;
        repeated.replace("\"power\": 14", "\"power\": 10, \"power\": 14");
        QTest::newRow("repeated key") << repeated << false << QByteArrayList{QByteArray("\x08\x00", 2)} << applied;
    }

    void configWriteReplacesBothLists()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, open);
        QFETCH(QByteArrayList, replies);
        QFETCH(QString, applied);
        if (open)
            debugDevice(*server)->initialize();
        auto client = connectClient();
        // The cast makes the tag a single byte, which is then put in front of the JSON text.
        QCOMPARE(exchange(*client, char(NetworkedHostDevice::ConfigWrite) + text, open), replies);

        const auto mrf = server->hostDevice().getMRFConfigs();
        // Exactly one entry shows that the list was replaced rather than added to.
        QCOMPARE(mrf.size(), 1);
        QVERIFY(mrf.first().transmit);
        QCOMPARE(mrf.first().config.toPrintable(), applied);
        const auto lora = server->hostDevice().getLoraConfigs();
        QCOMPARE(lora.size(), 1);
        QVERIFY(lora.first().transmit);
        QVERIFY(lora.first().port.isEmpty());
        QCOMPARE(lora.first().config.toPrintable(), applied);
        // Writing the configuration also leaves a LoRa device in slot 0, although no port was
        // named for it.
        QVERIFY(server->hostDevice().deviceByType(DeviceType::Lora, 0) != nullptr);
    }

    void aTakenPortIsReported()
    {
        NetworkedHostDeviceServer second(nullptr, server->serverPort());
        QVERIFY(!second.isListening());
        QCOMPARE(log->matching(QString("Cannot listen on port %1: ").arg(server->serverPort())).size(), 1);
        QCOMPARE(log->matching("Listening on:").size(), 1); // the first server's
        auto client = connectClient(); // the first server still serves
        QCOMPARE(exchange(*client, QByteArray(1, '\x08'), false), QByteArrayList{QByteArray("\x08\x00", 2)});
    }

    // A service manager learns of it from the exit status.
    void theGatewayExitsWhenItsPortIsTaken()
    {
        QTcpServer holder; // fails when another gateway holds the port, which serves as well
        // The result is left unchecked because either outcome leaves the port occupied, which is
        // all the gateway needs to fail.
        holder.listen(QHostAddress::Any, NetworkedHostDeviceServer::DefaultPort);
        QProcess gateway;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TOVIRA_LORA_PORTS", "/nonexistent/tovira-lora");
        gateway.setProcessEnvironment(environment);
        gateway.start(GATEWAY_BINARY, QStringList());
        QVERIFY(gateway.waitForFinished(60000));
        QCOMPARE(gateway.exitStatus(), QProcess::NormalExit);
        QCOMPARE(gateway.exitCode(), ExitCode::CannotListen);
        const QByteArray output = gateway.readAllStandardOutput();
        // The newline in front requires the message to begin a line of its own after some earlier
        // output. The port is the default one held above, since the gateway is given no other.
        QVERIFY2(output.contains("\n[C]: Cannot listen on port 23100: "), output.constData());
        QVERIFY(!output.contains("Listening on:"));
    }
};

QTEST_GUILESS_MAIN(TestServer)
#include "tst_server.moc"
