// The gateway under faults and load: radios that vanish and come back, clients that misbehave
// or never read, many clients at once. Nothing may crash, healthy clients lose nothing, and
// memory goes back to where it was.
#include "devices/wireprotocol.h"
#include "fakedongle.h"
#include "hostdevice/hostdeviceconfig.h"
#include "logcapture.h"
#include "loramodulesimulator.h"
#include "mrf/wirelesspacket.h"
#include "rawwebsocket.h"
#include "security/accesspolicy.h"
#include "server/inputbudget.h"
#include "server/networkedhostdeviceserver.h"
#include "server/websocketframes.h"
#include "testcertificate.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QWebSocketServer>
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

using Tag = WireProtocol::Tag;
using WireProtocol::message;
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

// The descriptors the process has open: a connection left behind keeps its own.
int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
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

QByteArray versionReply()
{
    return QByteArray("\x05\x32", 2);
}

QByteArray statusReply(bool open)
{
    return QByteArray(1, char(Tag::IsOpen)) + char(open ? 1 : 0);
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

// A well-behaved client on the framework's client socket.
class Client
{
public:
    explicit Client(quint16 port, bool tls = false)
    {
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &socket,
                         [this](const QByteArray& bytes) { messages.append(bytes); });
        // The test's own certificate is in no trust store.
        QObject::connect(&socket, &QWebSocket::sslErrors, &socket, [this] { socket.ignoreSslErrors(); });
        socket.open(QUrl(QString("%1://127.0.0.1:%2").arg(tls ? "wss" : "ws").arg(port)));
    }

    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }
    bool waitConnected() { return QTest::qWaitFor([this] { return connected(); }, 20000); }
    void send(const QByteArray& bytes) { socket.sendBinaryMessage(bytes); }
    void sendCommand(Radio::RadioType radio, const QByteArray& frame) { send(message(Tag::Command, char(radio) + frame)); }
    bool got(const QByteArray& bytes) const { return messages.contains(bytes); }
    int receivedCount() const
    {
        return int(std::count_if(messages.begin(), messages.end(),
                                 [](const QByteArray& m) { return m.startsWith(char(Tag::Receive)); }));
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
    QVector<QPair<int, QByteArray>> controlFrames; // opcode and payload of pongs and closes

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
            const QByteArray payload = buffer.mid(int(header.headerLength), int(header.payloadLength));
            if (header.opcode() == ws::Binary)
                binaryMessages.append(payload);
            else if (header.opcode() == ws::Pong || header.opcode() == ws::Close)
                controlFrames.append({header.opcode(), payload});
            buffer.remove(0, int(header.headerLength + header.payloadLength));
            data = reinterpret_cast<const uint8_t*>(buffer.constData());
        }
    }

    QTcpSocket socket;
    QByteArray buffer;
    bool upgraded = false;
};

// A client on a bare socket that completes the handshake and then reads only when told to,
// by default with a small receive buffer so that the kernel soon stops taking data for it.
class BareClient
{
public:
    enum State { Connecting, Upgrading, Upgraded, Refused };

    explicit BareClient(quint16 port, int receiveBuffer = 4096) : port(port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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
            if (length > 0)
                incoming = reply.substr(size_t(length)); // what came right after the response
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

    // Goes away with a reset, as a peer that crashes or loses its link.
    void reset()
    {
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        hangUp();
    }

    void queue(const std::string& bytes) { outgoing += bytes; }

    // Sends what the kernel takes of the queued bytes now; true once they are all out. False
    // as well once the connection is gone.
    bool pump()
    {
        while (sent < outgoing.size()) {
            const ssize_t n = ::send(fd, outgoing.data() + sent, outgoing.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
                return false;
            }
            sent += size_t(n);
        }
        return true;
    }
    bool connectionGone() const { return gone; }

    // Whether the connection has been made, so that what is queued can go.
    bool waitWritable() const
    {
        pollfd writable{fd, POLLOUT, 0};
        return ::poll(&writable, 1, 20000) == 1;
    }

    // Whether the server has closed the connection; for a peer that the server never answers.
    bool ended() const
    {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // Reads what has arrived; the bytes stay in `incoming` as they came.
    void read()
    {
        char chunk[65536];
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            incoming.append(chunk, size_t(n));
    }

    // The binary messages among the frames read so far, each from its frames put together.
    Messages messages() const
    {
        Messages found;
        QByteArray message;
        ws::FrameHeader header;
        size_t at = 0;
        const auto* data = reinterpret_cast<const uint8_t*>(incoming.data());
        while (ws::parseHeader(data + at, incoming.size() - at, header)
               && incoming.size() - at >= header.headerLength + header.payloadLength) {
            message.append(incoming.data() + at + header.headerLength, int(header.payloadLength));
            at += header.headerLength + header.payloadLength;
            if (header.fin()) {
                found.append(message);
                message.clear();
            }
        }
        return found;
    }

    std::string incoming;

private:
    std::string outgoing;
    size_t sent = 0;
    bool gone = false;
    quint16 port;
    int fd = -1;
    State state = Connecting;
    std::string reply;
};

// A client that speaks TLS, then WebSocket as far as the test takes it. Its socket reads no
// more than a small buffer holds, so that the kernel soon stops taking data for it, and it
// writes what is queued only while little of it waits, so that what piles up is the server's.
class TlsClient
{
public:
    explicit TlsClient(quint16 port) : port(port)
    {
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        QObject::connect(&socket, &QSslSocket::connected, &socket, [this] {
            const int small = 4096;
            ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        });
        QObject::connect(&socket, &QSslSocket::encrypted, &socket, [this] { wasEncrypted = true; });
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }

    bool waitEncrypted() { return QTest::qWaitFor([this] { return wasEncrypted; }, 20000); }

    bool upgrade()
    {
        const std::string request = ws::handshakeRequest(port);
        socket.write(request.data(), qint64(request.size()));
        long length = 0;
        if (!QTest::qWaitFor([&] {
                const QByteArray reply = socket.peek(4096);
                length = ws::handshakeResponseLength(reply.constData(), size_t(reply.size()));
                return length != 0;
            }, 20000) || length < 0)
            return false;
        socket.read(length);
        socket.setReadBufferSize(4096);
        return true;
    }

    void queue(const std::string& bytes) { outgoing += bytes; }

    // Writes on while little waits in the socket; false once the connection is gone.
    bool pump()
    {
        while (sent < outgoing.size() && socket.bytesToWrite() + socket.encryptedBytesToWrite() < 64 * 1024) {
            const size_t part = std::min<size_t>(16 * 1024, outgoing.size() - sent);
            if (socket.write(outgoing.data() + sent, qint64(part)) < 0)
                return false;
            sent += part;
        }
        return !ended();
    }

    bool ended() const { return socket.state() == QAbstractSocket::UnconnectedState; }

    QSslSocket socket;
    bool wasEncrypted = false;

private:
    quint16 port;
    std::string outgoing;
    size_t sent = 0;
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
        return message(Tag::ConfigWrite, QJsonDocument::fromVariant(config.toVariant()).toJson(QJsonDocument::Compact));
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

std::string repeated(const std::string& frame, int count)
{
    std::string frames;
    frames.reserve(frame.size() * size_t(count));
    for (int i = 0; i < count; ++i)
        frames += frame;
    return frames;
}

std::string versionRequests(int count)
{
    return repeated(ws::clientFrame(ws::Fin | ws::Binary, std::string(1, char(Tag::Version))), count);
}

// The bytes QWebSocket itself writes for a binary message, read off the wire.
std::string framesOfQWebSocket(const QByteArray& message)
{
    QWebSocketServer server(QStringLiteral("reference"), QWebSocketServer::NonSecureMode);
    if (!server.listen(QHostAddress::LocalHost, 0))
        return "cannot listen";
    BareClient client(server.serverPort(), 0);
    if (!client.upgrade() || !QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 20000))
        return "no connection";
    std::unique_ptr<QWebSocket> socket(server.nextPendingConnection());
    socket->sendBinaryMessage(message);
    if (!QTest::qWaitFor([&] { client.read(); return client.messages().size() == 1; }, 20000))
        return "no message";
    return client.incoming;
}

// A server on a free port with a well-behaved client connected and counted, and a second
// client on a bare socket if asked for. With radios, both sit behind their stand-ins first,
// and the client configures them and waits until both are open.
class Gateway
{
public:
    enum Setup { ServerOnly, WithBareClient, WithRadios };

    bool start(Setup setup = ServerOnly)
    {
        if (setup == WithRadios) {
            radios = std::make_unique<Radios>();
            if (!radios->start())
                return failed("LoRa module simulator: " + radios->lora.errorString());
        }
        server = std::make_unique<NetworkedHostDeviceServer>(nullptr, 0);
        client = std::make_unique<Client>(server->serverPort());
        if (!client->waitConnected() || !countsClients(1))
            return failed("the client did not connect");
        if (setup == WithBareClient) {
            bare = std::make_unique<BareClient>(port());
            if (!bare->upgrade() || !countsClients(2))
                return failed("the bare client did not connect");
        }
        if (setup == WithRadios) {
            client->send(Radios::configMessage());
            if (!QTest::qWaitFor([this] { return isOpen(Kind::Mrf) && isOpen(Kind::Lora); }, 30000))
                return failed("the radios did not open");
        }
        return true;
    }

    quint16 port() const { return server->serverPort(); }
    bool countsClients(int count)
    {
        return QTest::qWaitFor([this, count] { return server->clientCount() == count; }, 10000);
    }
    bool isOpen(Kind kind) { return server->hostDevice().isOpen(kind, 0); }

    // Declared in the order they are made, so that they go in reverse.
    std::unique_ptr<Radios> radios;
    std::unique_ptr<NetworkedHostDeviceServer> server;
    std::unique_ptr<Client> client;
    std::unique_ptr<BareClient> bare;

private:
    static bool failed(const QString& why)
    {
        qWarning().noquote() << why;
        return false;
    }
};

} // namespace

class LoadTest : public QObject
{
    Q_OBJECT

    TestCertificate certificate;

private slots:
    void initTestCase()
    {
        // A thousand clients in this process hold two descriptors each.
        QVERIFY2(raiseFileLimit(4096), "cannot raise RLIMIT_NOFILE to 4096");
        QVERIFY2(certificate.make(), "cannot make a certificate with openssl");
        AbstractHostDevice::registerMetaTypes();
        // The server logs three debug lines for every request, and the tests send millions.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    }

    void malformedMessageClosesOnlyItsConnection_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const std::string version(1, char(Tag::Version));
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
        Gateway gateway;
        QVERIFY(gateway.start());
        NetworkedHostDeviceServer& server = *gateway.server;
        Client& healthy = *gateway.client;
        RawClient raw(gateway.port());
        QVERIFY(raw.waitUpgraded());
        QVERIFY(gateway.countsClients(2));

        raw.send(bytes);
        QTRY_VERIFY_WITH_TIMEOUT(raw.disconnected(), 20000);
        QCOMPARE(raw.binaryMessages, Messages());
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, 10000);

        healthy.send(message(Tag::Version));
        deliverFrame(server, "after");
        QTRY_VERIFY_WITH_TIMEOUT(healthy.got(versionReply()) && healthy.got(QByteArray("\x02\x02" "after")), 10000);
    }

    // Fragmented, interleaved with control frames or right at the size limit: served like any
    // other message. A trailing status request marks the end of the replies.
    void unusualButValidMessagesAreServed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Messages>("replies");
        const std::string version(1, char(Tag::Version));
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

        raw.send(bytes + QByteArray::fromStdString(ws::clientFrame(ws::Fin | ws::Binary, std::string(1, char(Tag::IsOpen)))));
        replies.append(statusReply(false));
        QTRY_COMPARE_WITH_TIMEOUT(raw.binaryMessages.size(), replies.size(), 10000);
        QCOMPARE(raw.binaryMessages, replies);
        QVERIFY(!raw.disconnected());
        QCOMPARE(server.clientCount(), 1);
    }

    // The handshake's answer, pongs and the closing handshake are written by QWebSocket through
    // the connection, not by the server's own sending.
    void controlFramesAreAnswered()
    {
        NetworkedHostDeviceServer server(nullptr, 0);
        RawClient raw(server.serverPort());
        QVERIFY(raw.waitUpgraded());
        raw.send(bytes(ws::clientFrame(ws::Fin | ws::Ping, "are you there")));
        QTRY_COMPARE_WITH_TIMEOUT(raw.controlFrames.size(), 1, 10000);
        QCOMPARE(raw.controlFrames.at(0), qMakePair(int(ws::Pong), QByteArray("are you there")));

        raw.send(bytes(ws::clientFrame(ws::Fin | ws::Close, std::string("\x03\xe8", 2))));
        QTRY_COMPARE_WITH_TIMEOUT(raw.controlFrames.size(), 2, 10000);
        QCOMPARE(raw.controlFrames.at(1).first, int(ws::Close));
        QCOMPARE(raw.controlFrames.at(1).second.left(2), QByteArray("\x03\xe8", 2));
        QTRY_VERIFY_WITH_TIMEOUT(raw.disconnected(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 0, 10000);
    }

    // A peer that reads nothing must neither hold back the others nor make the gateway keep
    // everything that could not be sent to it.
    void stalledReaderNeitherBlocksOthersNorGrowsMemory()
    {
        Gateway gateway;
        QVERIFY(gateway.start(Gateway::WithBareClient));
        NetworkedHostDeviceServer& server = *gateway.server;
        Client& healthy = *gateway.client;
        BareClient& stalled = *gateway.bare;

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

    // Whatever the server queues for a client counts against its backlog: replies to requests,
    // QWebSocket's own pongs to pings, and on TLS the encrypted bytes the kernel has not taken.
    // A client that sends and never reads is closed once 1 MiB waits for it, alone, and the
    // gateway keeps no more than that for it.
    void clientThatDoesNotReadIsClosedAlone_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("pings");
        for (bool tls : {false, true}) {
            QTest::addRow("%s, requests", tls ? "tls" : "plain") << tls << false;
            QTest::addRow("%s, pings", tls ? "tls" : "plain") << tls << true;
        }
    }

    void clientThatDoesNotReadIsClosedAlone()
    {
        QFETCH(bool, tls);
        QFETCH(bool, pings);
        ServerOptions options;
        if (tls)
            options.tls = certificate.serverConfiguration();
        NetworkedHostDeviceServer server(options, nullptr, 0);
        Client healthy(server.serverPort(), tls);
        QVERIFY(healthy.waitConnected());
        QList<NetworkedHostDeviceServer::CloseReason> closed;
        QObject::connect(&server, &NetworkedHostDeviceServer::clientClosed, &server,
                         [&closed](NetworkedHostDeviceServer::CloseReason reason) { closed.append(reason); });

        // Answered with several times the backlog and what the kernel buffers hold: 12 MB of
        // replies (a version and a status each), or of pongs.
        const std::string flood = pings ? repeated(ws::clientFrame(ws::Fin | ws::Ping, std::string(125, 'p')), 100000)
                                        : versionRequests(1500000);
        std::unique_ptr<BareClient> plain;
        std::unique_ptr<TlsClient> secure;
        if (tls) {
            secure = std::make_unique<TlsClient>(server.serverPort());
            QVERIFY(secure->waitEncrypted());
            QVERIFY(secure->upgrade());
            secure->queue(flood);
        } else {
            plain = std::make_unique<BareClient>(server.serverPort());
            QVERIFY(plain->upgrade());
            plain->queue(flood);
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 2, 10000);
        settle();
        const long before = residentKb();

        const auto gone = [&] { return tls ? !secure->pump() : !plain->pump() && plain->connectionGone(); };
        QVERIFY(QTest::qWaitFor(gone, 120000));
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, 20000);
        QCOMPARE(closed, QList<NetworkedHostDeviceServer::CloseReason>{NetworkedHostDeviceServer::CloseReason::Backlog});
        const long grown = residentKb() - before;
        QVERIFY2(!MeasuresMemory || grown < 4 * 1024, qPrintable(QString("resident memory grew by %1 KiB").arg(grown)));

        healthy.send(message(Tag::IsOpen));
        QTRY_VERIFY_WITH_TIMEOUT(healthy.got(statusReply(false)), 10000);
    }

    // Connections that never become clients: those that send nothing or half a request, or
    // finish TLS and then nothing, are closed at their deadline; one that closes right after
    // its request goes at once. None is counted as a client, and none leaves anything behind.
    void connectionsThatNeverBecomeClientsLeaveNothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("tokens");
        for (bool tokens : {false, true}) {
            for (const char* kind : {"idle", "partial header", "tls, then idle", "upgrade, then close"})
                QTest::addRow("%s%s", kind, tokens ? ", tokens" : "") << QString(kind) << tokens;
        }
    }

    void connectionsThatNeverBecomeClientsLeaveNothing()
    {
        QFETCH(QString, kind);
        QFETCH(bool, tokens);
        constexpr int DeadlineMs = 3000;
        const bool tls = kind.startsWith("tls");
        const bool closesItself = kind.endsWith("close");
        const int connections = tls ? 20 : 100;

        QTemporaryDir dir;
        QFile tokensFile(dir.filePath("tokens"));
        QVERIFY(tokensFile.open(QIODevice::WriteOnly) && tokensFile.write("t0ken\n") > 0);
        tokensFile.close();
        AccessPolicy policy(tokensFile.fileName(), QStringList());
        QString error;
        QVERIFY2(policy.loadTokens(&error), qPrintable(error));
        ServerOptions options;
        options.handshakeDeadlineMs = DeadlineMs;
        if (tokens)
            options.access = &policy;
        if (tls)
            options.tls = certificate.serverConfiguration();
        LogCapture log;
        NetworkedHostDeviceServer server(options, nullptr, 0);
        const quint16 port = server.serverPort();
        QSignalSpy counts(&server, &NetworkedHostDeviceServer::clientCountChanged);
        QVector<NetworkedHostDeviceServer::CloseReason> closed;
        QObject::connect(&server, &NetworkedHostDeviceServer::clientClosed, &server,
                         [&closed](NetworkedHostDeviceServer::CloseReason reason) { closed.append(reason); });
        settle();
        const int descriptors = openDescriptors();
        const long before = residentKb();
        QElapsedTimer clock;
        clock.start();

        // In batches that the listen backlog holds, each done before the server runs again: a
        // connection that closes after its request has closed before the server reads a byte.
        std::vector<std::unique_ptr<BareClient>> peers;
        std::vector<std::unique_ptr<TlsClient>> tlsPeers;
        for (int i = 0; i < connections; ++i) {
            if (i % 25 == 0)
                QTest::qWait(20);
            if (tls) {
                tlsPeers.push_back(std::make_unique<TlsClient>(port));
                continue;
            }
            peers.push_back(std::make_unique<BareClient>(port, 0));
            BareClient& peer = *peers.back();
            if (kind == "partial header")
                peer.queue("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
            if (closesItself)
                peer.queue(ws::handshakeRequest(port));
            QVERIFY(peer.waitWritable());
            QVERIFY(peer.pump());
            if (closesItself)
                peer.hangUp();
        }

        if (!closesItself) {
            const auto allEnded = [&] {
                return std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p->ended(); })
                       && std::all_of(tlsPeers.begin(), tlsPeers.end(), [](const auto& p) { return p->ended(); });
            };
            QVERIFY(QTest::qWaitFor(allEnded, DeadlineMs + 30000));
            QVERIFY2(clock.elapsed() >= DeadlineMs, qPrintable(QString("closed after %1 ms").arg(clock.elapsed())));
            for (const auto& peer : tlsPeers)
                QVERIFY(peer->wasEncrypted);
            QCOMPARE(closed, QVector<NetworkedHostDeviceServer::CloseReason>(connections, NetworkedHostDeviceServer::CloseReason::Handshake));
            QVERIFY2(log.count("Closing connections that are not WebSocket clients after 3 s, the first from 127.0.0.1") == 1,
                     qPrintable(log.warnings().join('\n')));
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.handshakeCount(), 0, 20000);
        peers.clear();
        tlsPeers.clear();
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), descriptors, 20000);
        settle();
        QVERIFY2(counts.isEmpty(), "a connection was counted as a client");
        QCOMPARE(server.clientCount(), 0);
        QVERIFY(server.findChildren<QWebSocket*>().isEmpty());
        if (closesItself)
            QVERIFY2(closed.isEmpty(), "a connection that closed itself was counted as closed by the gateway");
        const long grown = residentKb() - before;
        QVERIFY2(!MeasuresMemory || grown < 4 * 1024, qPrintable(QString("%1 KiB kept").arg(grown)));
    }

    // Past the limit of connections in their handshake, new ones are closed at once, with one
    // line for the burst; once those in their handshake go, clients get in again.
    void connectionsBeyondTheHandshakeLimitAreClosedAtAccept()
    {
        constexpr int Beyond = 20;
        LogCapture log;
        NetworkedHostDeviceServer server(nullptr, 0);
        QSignalSpy closed(&server, &NetworkedHostDeviceServer::clientClosed);
        // In batches that the listen backlog holds.
        std::vector<std::unique_ptr<BareClient>> idle;
        while (idle.size() < size_t(HandshakeTracker::MaxAtOnce)) {
            for (int i = 0; i < 32; ++i)
                idle.push_back(std::make_unique<BareClient>(server.serverPort(), 0));
            QTRY_COMPARE_WITH_TIMEOUT(server.handshakeCount(), int(idle.size()), 5000);
        }

        std::vector<std::unique_ptr<BareClient>> late;
        for (int i = 0; i < Beyond; ++i)
            late.push_back(std::make_unique<BareClient>(server.serverPort(), 0));
        QVERIFY(QTest::qWaitFor([&] { return std::all_of(late.begin(), late.end(), [](const auto& p) { return p->ended(); }); }, 20000));
        QCOMPARE(closed.count(), Beyond);
        QCOMPARE(server.handshakeCount(), HandshakeTracker::MaxAtOnce);
        QCOMPARE(log.count("Closing new connections while 256 are in their handshake"), 1);

        idle.clear();
        QTRY_COMPARE_WITH_TIMEOUT(server.handshakeCount(), 0, 20000);
        Client client(server.serverPort());
        QVERIFY(client.waitConnected());
        client.send(message(Tag::IsOpen));
        QTRY_VERIFY_WITH_TIMEOUT(client.got(statusReply(false)), 10000);
    }

    // A client that floods requests without reading gets them all answered, a turn's budget
    // at a time, while a client that asks in the middle of the flood is answered within a few
    // turns' worth of the flood's requests.
    void floodingClientDoesNotHoldTheOthers()
    {
        constexpr int Requests = 50000;
        constexpr int StartAt = 5000; // the bystander asks once this many of the flood are handled
        const std::string request = ws::clientFrame(ws::Fin | ws::Binary, std::string(1, char(Tag::Version)));
        // What the flood may have handled between the bystander's request and its answer: the
        // turn under way, the one that reads the request and the one that handles it.
        const int budget = 3 * int(InputBudget::PerTurn / qint64(request.size()));

        NetworkedHostDeviceServer server(nullptr, 0);
        BareClient flooder(server.serverPort(), 0);
        QVERIFY(flooder.upgrade());
        BareClient bystander(server.serverPort(), 0);
        QVERIFY(bystander.upgrade());
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 2, 10000);
        int handled = 0;   // the flood's requests
        int asked = -1;    // of them, when the bystander asked
        int answered = -1; // and when its request was handled
        bystander.queue(ws::clientFrame(ws::Fin | ws::Binary, std::string(1, char(Tag::IsOpen))));
        QObject::connect(&server, &NetworkedHostDeviceServer::messageReceived, &server, [&](quint8 tag) {
            if (tag == Tag::IsOpen) {
                answered = handled;
                return;
            }
            if (++handled == StartAt) {
                asked = handled;
                bystander.pump();
            }
        });

        flooder.queue(versionRequests(Requests));
        QVERIFY(QTest::qWaitFor([&] { flooder.pump(); return answered >= 0; }, 60000));
        QVERIFY2(answered - asked <= budget,
                 qPrintable(QString("%1 of the flood's requests were handled between the bystander's request and its "
                                    "answer, more than %2").arg(answered - asked).arg(budget)));
        QVERIFY(QTest::qWaitFor([&] { bystander.read(); return !bystander.messages().isEmpty(); }, 20000));
        QCOMPARE(bystander.messages(), Messages{statusReply(false)});

        QVERIFY(QTest::qWaitFor([&] { flooder.pump(); flooder.read(); return flooder.messages().size() >= 2 * Requests; },
                                60000));
        Messages expected;
        for (int i = 0; i < Requests; ++i)
            expected << versionReply() << statusReply(false);
        QCOMPARE(flooder.messages(), expected);
        QCOMPARE(handled, Requests);
        QCOMPARE(server.clientCount(), 2);
    }

    // Every byte the server writes is what QWebSocket would have written for the message.
    void framesAreThoseQWebSocketWrites_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {0, 1, 2, 3, 125, 126, 127, 65535, 65536, 512 * 1024, 512 * 1024 + 1})
            QTest::addRow("%d bytes", size) << size;
    }

    void framesAreThoseQWebSocketWrites()
    {
        QFETCH(int, size);
        QByteArray message(size, '\0');
        for (int i = 0; i < size; ++i)
            message[i] = char(i * 7 + i / 256);
        if (size >= 2)
            message.replace(0, 2, "\x02\x02");
        const std::string reference = framesOfQWebSocket(message);
        const QByteArray frames = WebSocketFrames::binary(message);
        QCOMPARE(frames.toHex(), QByteArray::fromStdString(reference).toHex());
        if (size < 2 || size > NetworkedHostDeviceServer::MaxIncomingSize)
            return; // not a received frame's message

        // And on the wire, as a received frame's broadcast.
        NetworkedHostDeviceServer server(nullptr, 0);
        BareClient client(server.serverPort(), 0);
        QVERIFY(client.upgrade());
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, 10000);
        deliverFrame(server, message.mid(2));
        QVERIFY(QTest::qWaitFor([&] { client.read(); return client.incoming.size() >= reference.size(); }, 20000));
        QCOMPARE(client.incoming, reference);
    }

    // The kernel takes part of what is written and the rest waits in the socket: a client that
    // stops reading halfway through a burst still gets every frame, whole and in order, once
    // it reads again, and its neighbour is not held up meanwhile.
    void readerThatPausesInABurstGetsEveryFrameInOrder()
    {
        Gateway gateway;
        QVERIFY(gateway.start(Gateway::WithBareClient));
        NetworkedHostDeviceServer& server = *gateway.server;
        Client& healthy = *gateway.client;
        BareClient& reader = *gateway.bare;

        Messages expected;
        for (int i = 0; i < 600; ++i)
            expected << "\x02\x02" + QByteArray::number(i).leftJustified(6, ' ') + QByteArray(700 + i % 300, char('a' + i % 26));
        for (int i = 0; i < 150; ++i)
            deliverFrame(server, expected.at(i).mid(2));
        QVERIFY(QTest::qWaitFor([&] { reader.read(); return reader.messages().size() >= 150; }, 20000));
        for (int i = 150; i < 600; ++i)
            deliverFrame(server, expected.at(i).mid(2));
        QTRY_COMPARE_WITH_TIMEOUT(healthy.receivedCount(), 600, 20000);

        QVERIFY(QTest::qWaitFor([&] { reader.read(); return reader.messages().size() >= 600; }, 20000));
        QCOMPARE(reader.messages(), expected);
        QCOMPARE(healthy.messages, expected);
        QCOMPARE(server.clientCount(), 2);
    }

    // Clients that vanish with a reset while frames are still being written to them: the
    // others get everything, and each vanished client is removed once.
    void clientsGoneInTheMiddleOfAFanOut()
    {
        NetworkedHostDeviceServer server(nullptr, 0);
        std::vector<std::unique_ptr<BareClient>> clients;
        for (int i = 0; i < 20; ++i) {
            clients.push_back(std::make_unique<BareClient>(server.serverPort()));
            QVERIFY(clients.back()->upgrade());
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 20, 10000);
        QSignalSpy counts(&server, &NetworkedHostDeviceServer::clientCountChanged);

        Messages expected;
        for (int i = 0; i < 400; ++i)
            expected << "\x02\x02" + QByteArray::number(i).leftJustified(6, ' ') + QByteArray(1000, char('a' + i % 26));
        for (int i = 0; i < 200; ++i)
            deliverFrame(server, expected.at(i).mid(2));
        QTest::qWait(0);
        for (int i = 0; i < 20; i += 2)
            clients.at(size_t(i))->reset();
        for (int i = 200; i < 400; ++i)
            deliverFrame(server, expected.at(i).mid(2));

        for (int i = 1; i < 20; i += 2) {
            BareClient& client = *clients.at(size_t(i));
            QVERIFY(QTest::qWaitFor([&] { client.read(); return client.messages().size() >= 400; }, 30000));
            QCOMPARE(client.messages(), expected);
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 10, 20000);
        // Each count reported is lower than the one before: no client went twice, or came back.
        QVERIFY(!counts.isEmpty());
        int last = 20;
        for (const QList<QVariant>& arguments : counts) {
            QVERIFY2(arguments.at(0).toInt() < last, qPrintable(QString("%1 after %2").arg(arguments.at(0).toInt()).arg(last)));
            last = arguments.at(0).toInt();
        }
        QCOMPARE(last, 10);
    }

    // What the server sends one client goes out in the order it was handled: a status push
    // handled after a received frame never overtakes it.
    void frameAndLaterStatusPushKeepTheirOrder()
    {
        Gateway gateway;
        QVERIFY(gateway.start());
        NetworkedHostDeviceServer& server = *gateway.server;
        Client& client = *gateway.client;
        Messages expected;
        for (int i = 0; i < 50; ++i) {
            const QByteArray frame = "frame " + QByteArray::number(i);
            deliverFrame(server, frame);
            emit server.hostDevice().deviceStateChanged();
            expected << "\x02\x02" + frame << statusReply(false);
        }
        QTRY_COMPARE_WITH_TIMEOUT(client.messages.size(), expected.size(), 20000);
        QCOMPARE(client.messages, expected);
    }

    // Out of descriptors, the server says so once and stops trying for a moment instead of
    // spinning; once connections close, it accepts again by itself.
    void acceptingResumesAfterDescriptorsRunOut()
    {
        QProcess child;
        QByteArray output;
        QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] { output += child.readAllStandardOutput(); });
        // A sanitizer's report, if any, shows in the test's own output.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(LOAD_CHILD, {"64"});
        const QRegularExpression listening("Listening on: .* Port: (\\d+)");
        QTRY_VERIFY_WITH_TIMEOUT(listening.match(output).hasMatch(), 20000);
        const auto port = quint16(listening.match(output).captured(1).toUInt());

        // One client served and gone while descriptors are left. The undefined-behaviour
        // sanitizer checks an object's type through a pipe the first time it meets that type, and
        // reads its own options from a file; with no descriptor left it can do neither, and
        // reports a sound object as invalid. Meeting the types of a client's life now spares the
        // starved process that.
        {
            Client first(port);
            QVERIFY(first.waitConnected());
            first.send(message(Tag::IsOpen));
            QTRY_VERIFY_WITH_TIMEOUT(first.got(statusReply(false)), 20000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(output.contains("Removing socket"), 20000);

        // More connections than descriptors left; those not taken wait in the listen backlog.
        std::vector<int> held;
        for (int i = 0; i < 80; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            held.push_back(fd);
        }
        const QByteArray warning = "[W]: Cannot accept connections: ";
        QTRY_VERIFY_WITH_TIMEOUT(output.contains(warning), 30000);
        for (int fd : held)
            ::close(fd);

        Client client(port);
        QVERIFY(client.waitConnected());
        client.send(message(Tag::IsOpen));
        QTRY_VERIFY_WITH_TIMEOUT(client.got(statusReply(false)), 20000);
        QCOMPARE(output.count(warning), 1);
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitCode(), 0);
    }

    // The module goes while a transmission waits for its READY, and comes back on a new
    // terminal: the gateway finds it again, and the other radio carries on meanwhile.
    void loraModuleVanishesAndComesBack()
    {
        Gateway gateway;
        QVERIFY(gateway.start(Gateway::WithRadios));
        Radios& radios = *gateway.radios;
        NetworkedHostDeviceServer& server = *gateway.server;
        Client& client = *gateway.client;

        radios.lora.injectReception(loraFrame("before"), -70);
        QTRY_VERIFY_WITH_TIMEOUT(client.got("\x02\x02" + loraFrame("before")), 10000);

        radios.lora.setReplyDelay(5000);
        client.sendCommand(Radio::LoRa, loraFrame("unanswered"));
        QTRY_COMPARE_WITH_TIMEOUT(radios.lora.transmitRequests().size(), 1, 10000);
        radios.lora.vanish();
        QTRY_VERIFY_WITH_TIMEOUT(!server.hostDevice().isOpen(Kind::Lora, 0), 20000);

        QVERIFY(injectRx(mrfReceived("meanwhile")) > 0);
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
        Gateway gateway;
        QVERIFY(gateway.start(Gateway::WithRadios));
        Radios& radios = *gateway.radios;
        NetworkedHostDeviceServer& server = *gateway.server;
        Client& client = *gateway.client;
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
        client.send(message(Tag::Version));
        QTRY_VERIFY_WITH_TIMEOUT(client.got(versionReply()), 10000);

        fakehid_plug(1);
        QTRY_VERIFY_WITH_TIMEOUT(server.hostDevice().isOpen(Kind::Mrf, 0), 30000);
        const QByteArray last = mrfTransmit("after replug");
        client.sendCommand(Radio::MRF, last);
        QTRY_VERIFY_WITH_TIMEOUT(!fakeFrames().isEmpty() && fakeFrames().last() == last, 20000);
        sent << last;
        for (const QByteArray& frame : fakeFrames())
            QVERIFY2(sent.contains(frame), qPrintable("frame on air that nobody sent: " + frame.toHex()));
    }
};

QTEST_GUILESS_MAIN(LoadTest)
#include "tst_load.moc"
