// The gateway under faults and load: radios that vanish and come back, clients that misbehave
// or never read, many clients at once. Nothing may crash, healthy clients lose nothing, and
// memory goes back to where it was.
#include "fakehid.h"
#include "hostdevice/hostdeviceconfig.h"
#include "loramodulesimulator.h"
#include "mrf/wirelesspacket.h"
#include "rawwebsocket.h"
#include "server/networkedhostdeviceserver.h"

#include <QJsonDocument>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using WirelessData = AbstractHostDevice::WirelessData;
using Messages = QList<QByteArray>;
using Kind = HostDevice::DeviceType;
namespace ws = RawWebSocket;

namespace {

constexpr char TagReceive = 2;
constexpr char TagVersion = 5;
constexpr char TagIsOpen = 8;
constexpr char TagCommand = 9;
const QByteArray LoRaAddress("\x00\x30", 2);

// Sanitizer runtimes hold freed memory in quarantine and add shadow memory, so resident size
// says nothing about the gateway in such a build; there only the behaviour is checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MeasuresMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool MeasuresMemory = false;
#else
constexpr bool MeasuresMemory = true;
#endif
#else
constexpr bool MeasuresMemory = true;
#endif

// Resident memory in KiB once freed heap has gone back to the system, so that what is left
// is what the process still holds.
long residentKb()
{
    malloc_trim(0);
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Lets deleteLater'd sockets go before memory is measured.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

bool raiseFileLimit(rlim_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

QByteArray bytes(const std::string& text)
{
    return QByteArray::fromStdString(text);
}

QByteArray message(char tag, const QByteArray& payload = QByteArray())
{
    return tag + payload;
}

QByteArray versionReply()
{
    return QByteArray("\x05\x32", 2);
}

QByteArray statusReply(bool open)
{
    return QByteArray(1, TagIsOpen) + char(open ? 1 : 0);
}

// Stands in for a radio device: the frame enters where device frames enter the manager.
void deliverFrame(NetworkedHostDeviceServer& server, const QByteArray& frame)
{
    emit server.hostDevice().packetReceived(WirelessData(Radio::LoRa, frame, -60), Kind::Lora, 0);
}

QByteArray loraFrame(const QByteArray& payload)
{
    return QByteArray("\x00\x31", 2) + LoRaAddress + payload;
}

// A frame in the dongle's receive form: length, frame with FCS, link quality, strength.
QByteArray mrfReceived(const QByteArray& payload)
{
    WirelessPacket packet(WirelessPacket::ShortAddress);
    packet.seqNumber = 7;
    packet.destPan = QByteArray("\xff\xff", 2);
    packet.destMac = QByteArray("\xff\xff", 2);
    packet.srcPan = QByteArray("\x34\x12", 2);
    packet.srcMac = QByteArray("\x01\x00", 2);
    packet.payload = payload;
    return packet.toRXBytes() + char(0x50) + char(0x80);
}

// A frame in the dongle's transmit form.
QByteArray mrfTransmit(const QByteArray& payload)
{
    WirelessPacket packet(WirelessPacket::ShortAddress);
    packet.destPan = QByteArray("\x34\x12", 2);
    packet.destMac = QByteArray("\x02\x00", 2);
    packet.srcPan = QByteArray("\x34\x12", 2);
    packet.srcMac = QByteArray("\x01\x00", 2);
    packet.payload = payload;
    return packet.toTXBytes();
}

QList<QByteArray> dongleFrames()
{
    QList<QByteArray> frames;
    for (size_t i = 0; i < fakehid_frame_count(); ++i) {
        QByteArray frame(int(fakehid_frame(i, nullptr, 0)), '\0');
        fakehid_frame(i, reinterpret_cast<unsigned char*>(frame.data()), size_t(frame.size()));
        frames << frame;
    }
    return frames;
}

// A well-behaved client on the framework's client socket.
class Client
{
public:
    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &socket,
                         [this](const QByteArray& bytes) { messages.append(bytes); });
        socket.open(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
    }

    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }
    bool waitConnected() { return QTest::qWaitFor([this] { return connected(); }, 20000); }
    void send(const QByteArray& bytes) { socket.sendBinaryMessage(bytes); }
    void sendCommand(Radio::RadioType radio, const QByteArray& frame) { send(message(TagCommand, char(radio) + frame)); }
    bool got(const QByteArray& bytes) const { return messages.contains(bytes); }
    int receivedCount() const
    {
        return int(std::count_if(messages.begin(), messages.end(),
                                 [](const QByteArray& m) { return m.startsWith(TagReceive); }));
    }

    QWebSocket socket;
    Messages messages;
};

// A client over a bare TCP socket that sends whatever bytes the test makes and keeps every
// binary message the server sends back.
class RawClient
{
public:
    explicit RawClient(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::connected, &socket, [this, port] {
            const std::string request = ws::handshakeRequest(port);
            socket.write(request.data(), qint64(request.size()));
        });
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { read(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    bool waitUpgraded() { return QTest::qWaitFor([this] { return upgraded; }, 20000); }
    void send(const QByteArray& bytes) { socket.write(bytes); }
    bool disconnected() const { return socket.state() == QAbstractSocket::UnconnectedState; }

    Messages binaryMessages;

private:
    void read()
    {
        buffer += socket.readAll();
        if (!upgraded) {
            const long length = ws::handshakeResponseLength(buffer.constData(), size_t(buffer.size()));
            if (length <= 0)
                return;
            buffer.remove(0, int(length));
            upgraded = true;
        }
        ws::FrameHeader header;
        const auto* data = reinterpret_cast<const uint8_t*>(buffer.constData());
        while (ws::parseHeader(data, size_t(buffer.size()), header)
               && size_t(buffer.size()) >= header.headerLength + header.payloadLength) {
            if (header.opcode() == ws::Binary)
                binaryMessages.append(buffer.mid(int(header.headerLength), int(header.payloadLength)));
            buffer.remove(0, int(header.headerLength + header.payloadLength));
            data = reinterpret_cast<const uint8_t*>(buffer.constData());
        }
    }

    QTcpSocket socket;
    QByteArray buffer;
    bool upgraded = false;
};

// A client on a bare socket that completes the handshake and then never reads again, with a
// small receive buffer so that the kernel soon stops taking data for it.
class BareClient
{
public:
    enum State { Connecting, Upgrading, Upgraded, Refused };

    explicit BareClient(quint16 port) : port(port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~BareClient() { hangUp(); }

    // Advances the handshake without blocking; true once it is over, one way or the other.
    bool step()
    {
        if (state == Connecting) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 0) != 1)
                return false;
            const std::string request = ws::handshakeRequest(port);
            const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
            state = sent ? Upgrading : Refused;
        }
        if (state == Upgrading) {
            char chunk[512];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0)
                reply.append(chunk, size_t(got));
            else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                state = Refused;
            const long length = ws::handshakeResponseLength(reply.data(), reply.size());
            if (length != 0)
                state = length > 0 ? Upgraded : Refused;
        }
        return state == Upgraded || state == Refused;
    }

    // The server needs its event loop for the handshake, so the wait runs it.
    bool upgrade() { return QTest::qWaitFor([this] { return step(); }, 20000) && state == Upgraded; }
    State currentState() const { return state; }

    void hangUp()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    quint16 port;
    int fd = -1;
    State state = Connecting;
    std::string reply;
};

// Both radios behind their stand-ins: the dongle stand-in is linked into this process, the
// LoRa module sits on a pseudo-terminal that discovery is pointed at.
class Radios
{
public:
    Radios() : lora(options(dir.filePath("lora")))
    {
        fakehid_reset();
        qputenv("TOVIRA_LORA_PORTS", dir.filePath("lora").toLocal8Bit());
    }
    ~Radios()
    {
        qunsetenv("TOVIRA_LORA_PORTS");
        fakehid_reset();
    }

    bool start() { return dir.isValid() && lora.start(); }

    static QByteArray configMessage()
    {
        HostDeviceConfig config;
        config.lora = LoRaModuleSimulator::defaultSettings();
        config.lora.address = LoRaAddress;
        return message(4, QJsonDocument::fromVariant(config.toVariant()).toJson(QJsonDocument::Compact));
    }

    QTemporaryDir dir;
    LoRaModuleSimulator lora;

private:
    static LoRaModuleSimulator::Options options(const QString& link)
    {
        LoRaModuleSimulator::Options options;
        options.linkPath = link;
        return options;
    }
};

bool bothRadiosOpen(NetworkedHostDeviceServer& server)
{
    return server.hostDevice().isOpen(Kind::Mrf, 0) && server.hostDevice().isOpen(Kind::Lora, 0);
}

} // namespace

class LoadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A thousand clients in this process hold two descriptors each.
        QVERIFY2(raiseFileLimit(4096), "cannot raise RLIMIT_NOFILE to 4096");
        AbstractHostDevice::registerMetaTypes();
    }

    void malformedMessageClosesOnlyItsConnection_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const std::string version(1, TagVersion);
        const std::string oversized = version + std::string(64 * 1024, 'x');

        QTest::newRow("reserved data opcode") << bytes(ws::clientFrame(ws::Fin | 0x3, version));
        QTest::newRow("reserved control opcode") << bytes(ws::clientFrame(ws::Fin | 0xB, version));
        QTest::newRow("reserved bit set") << bytes(ws::clientFrame(ws::Fin | 0x40 | ws::Binary, version));
        QTest::newRow("continuation without start") << bytes(ws::clientFrame(ws::Fin | ws::Continuation, version));
        QTest::newRow("new message inside a fragmented one")
                << bytes(ws::clientFrame(ws::Binary, version) + ws::clientFrame(ws::Fin | ws::Binary, version));
        QTest::newRow("fragmented ping") << bytes(ws::clientFrame(ws::Ping, "p"));
        QTest::newRow("ping over 125 bytes") << bytes(ws::clientFrame(ws::Fin | ws::Ping, std::string(126, 'p')));
        QTest::newRow("message over 64 KiB in one frame") << bytes(ws::clientFrame(ws::Fin | ws::Binary, oversized));
        std::string fragments = ws::clientFrame(ws::Binary, version);
        for (int i = 0; i < 64; ++i)
            fragments += ws::clientFrame(ws::Continuation, std::string(1024, 'x'));
        fragments += ws::clientFrame(ws::Fin | ws::Continuation, "x");
        QTest::newRow("message over 64 KiB in fragments") << bytes(fragments);
        // Declares 2^40 bytes: must be refused from the header, not buffered.
        QTest::newRow("huge declared length")
                << QByteArray::fromHex("82ff0000010000000000") + QByteArray(4, 'k') + QByteArray(1024, 'x');
        QTest::newRow("length with the top bit set") << QByteArray::fromHex("82ff8000000000000001") + QByteArray(5, 'k');
    }

    void malformedMessageClosesOnlyItsConnection()
    {
        QFETCH(QByteArray, bytes);
        NetworkedHostDeviceServer server(nullptr, 0);
        Client healthy(server.serverPort());
        QVERIFY(healthy.waitConnected());
        RawClient raw(server.serverPort());
        QVERIFY(raw.waitUpgraded());
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 2, 10000);

        raw.send(bytes);
        QTRY_VERIFY_WITH_TIMEOUT(raw.disconnected(), 20000);
        QCOMPARE(raw.binaryMessages, Messages());
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, 10000);

        healthy.send(message(TagVersion));
        deliverFrame(server, "after");
        QTRY_VERIFY_WITH_TIMEOUT(healthy.got(versionReply()) && healthy.got(QByteArray("\x02\x02" "after")), 10000);
    }

    // Fragmented, interleaved with control frames or right at the size limit: served like any
    // other message. A trailing status request marks the end of the replies.
    void unusualButValidMessagesAreServed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Messages>("replies");
        const std::string version(1, TagVersion);
        const Messages versionReplies{versionReply(), statusReply(false)};

        std::string fragments = ws::clientFrame(ws::Binary, version);
        for (int i = 0; i < 98; ++i)
            fragments += ws::clientFrame(ws::Continuation, std::string(10, char(i)));
        fragments += ws::clientFrame(ws::Fin | ws::Continuation, "end");
        QTest::newRow("one message in a hundred fragments") << bytes(fragments) << versionReplies;
        QTest::newRow("ping between fragments")
                << bytes(ws::clientFrame(ws::Binary, version) + ws::clientFrame(ws::Fin | ws::Ping, "p")
                         + ws::clientFrame(ws::Fin | ws::Continuation, "x"))
                << versionReplies;
        QTest::newRow("exactly 64 KiB")
                << bytes(ws::clientFrame(ws::Fin | ws::Binary, version + std::string(64 * 1024 - 1, 'x')))
                << versionReplies;
        QTest::newRow("text message is ignored") << bytes(ws::clientFrame(ws::Fin | ws::Text, version)) << Messages();
        QTest::newRow("empty binary message is ignored") << bytes(ws::clientFrame(ws::Fin | ws::Binary, ""))
                                                         << Messages();
    }

    void unusualButValidMessagesAreServed()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Messages, replies);
        NetworkedHostDeviceServer server(nullptr, 0);
        RawClient raw(server.serverPort());
        QVERIFY(raw.waitUpgraded());

        raw.send(bytes + QByteArray::fromStdString(ws::clientFrame(ws::Fin | ws::Binary, std::string(1, TagIsOpen))));
        replies.append(statusReply(false));
        QTRY_COMPARE_WITH_TIMEOUT(raw.binaryMessages.size(), replies.size(), 10000);
        QCOMPARE(raw.binaryMessages, replies);
        QVERIFY(!raw.disconnected());
        QCOMPARE(server.clientCount(), 1);
    }

    // A peer that reads nothing must neither hold back the others nor make the gateway keep
    // everything that could not be sent to it.
    void stalledReaderNeitherBlocksOthersNorGrowsMemory()
    {
        NetworkedHostDeviceServer server(nullptr, 0);
        Client healthy(server.serverPort());
        QVERIFY(healthy.waitConnected());
        BareClient stalled(server.serverPort());
        QVERIFY(stalled.upgrade());
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 2, 10000);

        const QByteArray filler(1000, 'f');
        auto sendBatch = [&](int first, int count) {
            for (int i = first; i < first + count; ++i)
                deliverFrame(server, QByteArray::number(i).leftJustified(8, ' ') + filler);
        };
        sendBatch(0, 200);
        QTRY_COMPARE_WITH_TIMEOUT(healthy.receivedCount(), 200, 20000);
        healthy.messages.clear();
        const long before = residentKb();

        // 16 MB for a peer whose kernel buffers hold a few hundred KB at most.
        const int batches = 32, perBatch = 500;
        for (int batch = 0; batch < batches; ++batch) {
            const int first = 200 + batch * perBatch;
            sendBatch(first, perBatch);
            QTRY_COMPARE_WITH_TIMEOUT(healthy.receivedCount(), perBatch, 20000);
            for (int i = 0; i < perBatch; ++i)
                QVERIFY(healthy.messages.at(i).startsWith("\x02\x02" + QByteArray::number(first + i) + ' '));
            healthy.messages.clear(); // what this side keeps is not the gateway's to answer for
        }
        const long grown = residentKb() - before;
        QVERIFY2(!MeasuresMemory || grown < 8 * 1024,
                 qPrintable(QString("resident memory grew by %1 KiB while 16 MB went to a peer that "
                                    "reads nothing").arg(grown)));

        stalled.hangUp();
        deliverFrame(server, "last");
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, 20000);
        settle();
        QVERIFY2(!MeasuresMemory || residentKb() - before < 4 * 1024, qPrintable(QString("%1 KiB not returned").arg(residentKb() - before)));
    }

    // Clients that all connect at the same moment are all let in, however many handshakes
    // complete before the server gets round to taking them.
    void burstOfConnectingClientsAllGetIn()
    {
        constexpr int ClientCount = 200;
        NetworkedHostDeviceServer server(nullptr, 0);
        std::vector<std::unique_ptr<BareClient>> clients;
        for (int i = 0; i < ClientCount; ++i)
            clients.push_back(std::make_unique<BareClient>(server.serverPort()));
        QVERIFY(QTest::qWaitFor(
                [&] {
                    bool over = true;
                    for (const auto& client : clients)
                        over = client->step() && over;
                    return over;
                },
                60000));
        const auto upgraded = std::count_if(clients.begin(), clients.end(),
                                            [](const auto& c) { return c->currentState() == BareClient::Upgraded; });
        QCOMPARE(int(upgraded), ClientCount);
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), ClientCount, 20000);
    }

    void thousandClientsEachGetEveryFrame()
    {
        constexpr int ClientCount = 1000, FrameCount = 50;
        NetworkedHostDeviceServer server(nullptr, 0);
        settle();
        const long before = residentKb();
        {
            std::vector<std::unique_ptr<Client>> clients;
            // In batches, so that the listen backlog is not the thing being tested.
            while (clients.size() < size_t(ClientCount)) {
                const size_t batchEnd = clients.size() + 50;
                while (clients.size() < batchEnd)
                    clients.push_back(std::make_unique<Client>(server.serverPort()));
                QVERIFY(QTest::qWaitFor(
                        [&] { return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->connected(); }); },
                        30000));
            }
            QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), ClientCount, 20000);

            for (int i = 0; i < FrameCount; ++i)
                deliverFrame(server, "frame " + QByteArray::number(i));
            QVERIFY(QTest::qWaitFor(
                    [&] {
                        return std::all_of(clients.begin(), clients.end(),
                                           [](const auto& c) { return c->receivedCount() >= FrameCount; });
                    },
                    60000));
            for (const auto& client : clients) {
                QCOMPARE(client->messages.size(), FrameCount);
                for (int i = 0; i < FrameCount; ++i)
                    QCOMPARE(client->messages.at(i), "\x02\x02" "frame " + QByteArray::number(i));
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 0, 30000);
        settle();
        const long left = residentKb() - before;
        QVERIFY2(!MeasuresMemory || left < 16 * 1024, qPrintable(QString("%1 KiB still held after the clients left").arg(left)));
    }

    // The module goes while a transmission waits for its READY, and comes back on a new
    // terminal: the gateway finds it again, and the other radio carries on meanwhile.
    void loraModuleVanishesAndComesBack()
    {
        Radios radios;
        QVERIFY2(radios.start(), qPrintable(radios.lora.errorString()));
        NetworkedHostDeviceServer server(nullptr, 0);
        Client client(server.serverPort());
        QVERIFY(client.waitConnected());
        client.send(Radios::configMessage());
        QTRY_VERIFY_WITH_TIMEOUT(bothRadiosOpen(server), 30000);

        radios.lora.injectReception(loraFrame("before"), -70);
        QTRY_VERIFY_WITH_TIMEOUT(client.got("\x02\x02" + loraFrame("before")), 10000);

        radios.lora.setReplyDelay(5000);
        client.sendCommand(Radio::LoRa, loraFrame("unanswered"));
        QTRY_COMPARE_WITH_TIMEOUT(radios.lora.transmitRequests().size(), 1, 10000);
        radios.lora.vanish();
        QTRY_VERIFY_WITH_TIMEOUT(!server.hostDevice().isOpen(Kind::Lora, 0), 20000);

        QVERIFY(fakehid_inject_rx(reinterpret_cast<const unsigned char*>(mrfReceived("meanwhile").constData()),
                                  size_t(mrfReceived("meanwhile").size())) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(client.got("\x02\x01" + mrfReceived("meanwhile")), 10000);

        radios.lora.setReplyDelay(0);
        QVERIFY(radios.lora.comeBack());
        QTRY_VERIFY_WITH_TIMEOUT(server.hostDevice().isOpen(Kind::Lora, 0), 30000);
        radios.lora.injectReception(loraFrame("after"), -70);
        QTRY_VERIFY_WITH_TIMEOUT(client.got("\x02\x02" + loraFrame("after")), 10000);

        client.sendCommand(Radio::LoRa, loraFrame("answered"));
        QTRY_VERIFY_WITH_TIMEOUT(radios.lora.transmitted().contains(loraFrame("answered")), 10000);
    }

    // The dongle is pulled while a burst of frames is being handed to it and plugged back in:
    // every frame that went on air is whole, the server stays responsive, and after the
    // dongle is found again frames go out again.
    void dongleUnpluggedDuringTransmission()
    {
        Radios radios;
        QVERIFY2(radios.start(), qPrintable(radios.lora.errorString()));
        NetworkedHostDeviceServer server(nullptr, 0);
        Client client(server.serverPort());
        QVERIFY(client.waitConnected());
        client.send(Radios::configMessage());
        QTRY_VERIFY_WITH_TIMEOUT(bothRadiosOpen(server), 30000);
        fakehid_clear_records();

        QList<QByteArray> sent;
        for (int i = 0; i < 30; ++i)
            sent << mrfTransmit("burst " + QByteArray::number(i) + QByteArray(80, char('a' + i % 26)));
        std::atomic<bool> pulled{false};
        std::thread puller([&pulled] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (fakehid_frame_count() < 3 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            fakehid_plug(0);
            pulled = true;
        });
        for (const QByteArray& frame : sent)
            client.sendCommand(Radio::MRF, frame);
        const bool wasPulled = QTest::qWaitFor([&] { return pulled.load(); }, 70000);
        puller.join();
        QVERIFY(wasPulled);
        QTRY_VERIFY_WITH_TIMEOUT(!server.hostDevice().isOpen(Kind::Mrf, 0), 20000);

        radios.lora.injectReception(loraFrame("unplugged"), -70);
        QTRY_VERIFY_WITH_TIMEOUT(client.got("\x02\x02" + loraFrame("unplugged")), 10000);
        client.send(message(TagVersion));
        QTRY_VERIFY_WITH_TIMEOUT(client.got(versionReply()), 10000);

        fakehid_plug(1);
        QTRY_VERIFY_WITH_TIMEOUT(server.hostDevice().isOpen(Kind::Mrf, 0), 30000);
        const QByteArray last = mrfTransmit("after replug");
        client.sendCommand(Radio::MRF, last);
        QTRY_VERIFY_WITH_TIMEOUT(!dongleFrames().isEmpty() && dongleFrames().last() == last, 20000);
        sent << last;
        for (const QByteArray& frame : dongleFrames())
            QVERIFY2(sent.contains(frame), qPrintable("frame on air that nobody sent: " + frame.toHex()));
    }
};

QTEST_GUILESS_MAIN(LoadTest)
#include "tst_load.moc"
