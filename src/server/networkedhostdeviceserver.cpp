#include "server/networkedhostdeviceserver.h"

#include "devices/networkedhostdevice.h"

#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QUrl>

#include <sys/socket.h>
#include <unistd.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

const QByteArray ProtocolVersion = QByteArray::number(2);
// QWebSocket sends a longer message in several frames of this size.
constexpr int OutgoingFrameSize = 512 * 1024;
// The largest frame a client may send, with the longest header of a masked frame.
constexpr qint64 LargestIncomingFrame = NetworkedHostDeviceServer::MaxIncomingSize + 14;
// sendmsg takes at most this many parts per call here.
constexpr int MaxParts = 64;
// Accept errors closer together than this are one episode, logged once.
constexpr qint64 AcceptErrorQuietMs = 10000;

enum Opcode : char { Continuation = 0x0, Binary = 0x2 };

QByteArray tagged(NetworkedHostDevice::CommandHeader tag, const QByteArray& payload = QByteArray())
{
    return char(tag) + payload;
}

// A server's frame header: FIN and opcode, then the length in its shortest form. What a
// server sends is not masked.
void appendFrameHeader(QByteArray& out, Opcode opcode, bool last, quint64 length)
{
    out += char((last ? 0x80 : 0x00) | opcode);
    if (length <= 125) {
        out += char(length);
    } else if (length <= 0xFFFF) {
        out += char(126);
        out += char(length >> 8);
        out += char(length & 0xFF);
    } else {
        out += char(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += char((length >> shift) & 0xFF);
    }
}

// The URL a WebSocket server reports: a server on every address is reached on loopback.
QString serverUrl(const QTcpServer& server)
{
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setPort(server.serverPort());
    const QHostAddress address = server.serverAddress();
    url.setHost(address == QHostAddress(QHostAddress::Any) ? QHostAddress(QHostAddress::LocalHost).toString()
                                                           : address.toString());
    return url.toString();
}

// Hands the frames to the kernel without waiting, from frame `first` at byte `offset` on, and
// leaves both at the first byte it did not take. An error is left for the socket to find on
// its own next write.
void writeStraight(int fd, const QByteArray* frames, int count, int& first, qint64& offset)
{
    while (first < count) {
        iovec parts[MaxParts];
        int used = 0;
        size_t offered = 0;
        for (int i = first; i < count && used < MaxParts; ++i, ++used) {
            const qint64 skip = i == first ? offset : 0;
            parts[used].iov_base = const_cast<char*>(frames[i].constData() + skip);
            parts[used].iov_len = size_t(frames[i].size() - skip);
            offered += parts[used].iov_len;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(used);
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        for (qint64 left = sent; left > 0;) {
            const qint64 rest = frames[first].size() - offset;
            if (left < rest) {
                offset += left;
                break;
            }
            left -= rest;
            ++first;
            offset = 0;
        }
        if (size_t(sent) < offered)
            return;
    }
}

} // namespace

NetworkedHostDeviceServer::NetworkedHostDeviceServer(QObject* parent, quint16 port)
    : QObject(parent)
    , webSocketServer(QStringLiteral("ToviraNetworkedRadio Server"), QWebSocketServer::NonSecureMode)
{
    AbstractHostDevice::registerMetaTypes();
    qRegisterMetaType<HostDevice::DeviceType>("HostDevice::DeviceType");
    qRegisterMetaType<QWebSocket*>("QWebSocket*");

    qDebug() << "Starting networked host-device server";
    connect(&webSocketServer, &QWebSocketServer::newConnection, this, &NetworkedHostDeviceServer::onNewConnection,
            Qt::QueuedConnection);
    // Direct: the listener already brought the frame to this thread, and the broadcast itself
    // waits for the end of the turn.
    connect(&listener, &WirelessListener::wirelessDataReceived, this,
            &NetworkedHostDeviceServer::onWirelessBytesReceived, Qt::DirectConnection);
    connect(&listener.hostDevice(), &HostDevice::deviceStateChanged, this,
            &NetworkedHostDeviceServer::onDeviceStatusChanged, Qt::QueuedConnection);

    webSocketServer.setMaxPendingConnections(MaxPendingConnections);
    if (!tcpServer.listen(QHostAddress::Any, port)) {
        qCritical().noquote() << QStringLiteral("Cannot listen on port %1: %2").arg(port).arg(tcpServer.errorString());
        return;
    }
    // The TCP server binds and listens; accepting is done here. Qt's own accept loop retries at
    // once when no descriptor is left, and spins for as long as the connection waits.
    tcpServer.pauseAccepting();
    acceptNotifier = std::make_unique<QSocketNotifier>(tcpServer.socketDescriptor(), QSocketNotifier::Read);
    connect(acceptNotifier.get(), &QSocketNotifier::activated, this, &NetworkedHostDeviceServer::onAcceptReady);
    acceptPause.setSingleShot(true);
    acceptPause.setInterval(AcceptPauseMs);
    connect(&acceptPause, &QTimer::timeout, acceptNotifier.get(), [this] { acceptNotifier->setEnabled(true); });
    // Called once now, while descriptors are left: the undefined-behaviour sanitizer checks the
    // type of the first such call with a pipe, which it cannot open once they have run out.
    acceptNotifier->setEnabled(true);
    qDebug() << "Listening on:" << tcpServer.serverAddress() << "Port:" << tcpServer.serverPort()
             << QString("(" + serverUrl(tcpServer) + ")");
}

NetworkedHostDeviceServer::~NetworkedHostDeviceServer()
{
    // Sockets deleted below may still signal; nothing of theirs may reach a half-destroyed server.
    for (const auto& client : clients) {
        client->socket->disconnect(this);
        if (client->tcp)
            client->tcp->disconnect(this);
    }
    // Upgraded but not yet taken: each owns a connection that the TCP server would delete too.
    while (QWebSocket* socket = webSocketServer.nextPendingConnection())
        delete socket;
}

bool NetworkedHostDeviceServer::isListening() const
{
    return tcpServer.isListening();
}

QString NetworkedHostDeviceServer::errorString() const
{
    return tcpServer.errorString();
}

quint16 NetworkedHostDeviceServer::serverPort() const
{
    return tcpServer.serverPort();
}

int NetworkedHostDeviceServer::clientCount() const
{
    QMutexLocker locker(&clientsLock);
    return int(clients.size());
}

QByteArray NetworkedHostDeviceServer::binaryFrames(const QByteArray& message)
{
    const int size = message.size();
    QByteArray frames;
    frames.reserve(size + 10 * (size / OutgoingFrameSize + 1));
    int offset = 0;
    do {
        const int length = std::min(OutgoingFrameSize, size - offset);
        appendFrameHeader(frames, offset == 0 ? Binary : Continuation, offset + length == size, quint64(length));
        frames.append(message.constData() + offset, length);
        offset += length;
    } while (offset < size);
    return frames;
}

void NetworkedHostDeviceServer::onAcceptReady()
{
    // Every waiting connection, up to a bound so that the clients already in get their turn.
    for (int taken = 0; taken < MaxPendingConnections; ++taken) {
        const int fd = ::accept4(int(tcpServer.socketDescriptor()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED))
            continue;
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (fd < 0) {
            pauseAccepting(errno);
            return;
        }
        auto* tcp = new QTcpSocket(&tcpServer);
        if (!tcp->setSocketDescriptor(fd)) {
            ::close(fd);
            delete tcp;
            continue;
        }
        handshaking.emplace_back(tcp);
        webSocketServer.handleConnection(tcp);
    }
}

void NetworkedHostDeviceServer::pauseAccepting(int error)
{
    // Out of descriptors, most likely. The connection keeps waiting and the socket readable, so
    // trying again at once would only spin: rest a moment first, and say so once for a run of
    // such errors.
    acceptNotifier->setEnabled(false);
    acceptPause.start();
    if (!lastAcceptError.isValid() || lastAcceptError.hasExpired(AcceptErrorQuietMs)) {
        qWarning().noquote() << QStringLiteral("Cannot accept connections: %1; trying again every %2 ms")
                                        .arg(QString::fromLocal8Bit(std::strerror(error)))
                                        .arg(AcceptPauseMs);
    }
    lastAcceptError.start();
}

void NetworkedHostDeviceServer::onNewConnection()
{
    // One queued call may find several clients waiting: take them all, so that a burst of
    // handshakes never fills the server's pending list (it turns clients away when full).
    while (QWebSocket* socket = webSocketServer.nextPendingConnection())
        addClient(socket);
}

QTcpSocket* NetworkedHostDeviceServer::takeHandshaking(const QWebSocket* socket)
{
    // The socket does not tell which connection it runs on; the two ends of it do.
    QTcpSocket* found = nullptr;
    auto kept = handshaking.begin();
    for (auto& tcp : handshaking) {
        if (!tcp)
            continue; // gone in its handshake
        if (!found && tcp->peerPort() == socket->peerPort() && tcp->localPort() == socket->localPort()
            && tcp->peerAddress() == socket->peerAddress() && tcp->localAddress() == socket->localAddress()) {
            found = tcp;
            continue;
        }
        *kept++ = tcp;
    }
    handshaking.erase(kept, handshaking.end());
    return found;
}

void NetworkedHostDeviceServer::addClient(QWebSocket* socket)
{
    qDebug() << "New connection to server" << socket->peerAddress() << "Port:" << socket->peerPort()
             << QString("(" + socket->peerName() + ")");
    socket->setParent(nullptr);
    auto client = std::make_unique<Client>();
    client->socket.reset(socket);
    client->tcp = takeHandshaking(socket);
    if (!client->tcp) {
        qWarning() << "Closing socket whose connection is unknown" << socket->peerAddress();
        socket->abort();
        socket->deleteLater();
        client->socket.release();
        return;
    }
    socket->setMaxAllowedIncomingMessageSize(MaxIncomingSize);
    socket->setMaxAllowedIncomingFrameSize(MaxIncomingSize);
    Client* record = client.get();
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, record](const QByteArray& message) { handleMessage(*record, message); });
    // Queued, so that a disconnect signalled from inside a send never meets the clients lock held.
    connect(socket, &QWebSocket::disconnected, this,
            [this, guard = QPointer<QWebSocket>(socket)] { onClientDisconnected(guard); }, Qt::QueuedConnection);

    // The socket reads at most a chunk per turn. QWebSocket takes only whole frames, so while
    // a frame longer than that is coming the limit is the longest frame; this runs after
    // QWebSocket has taken what it could.
    QTcpSocket* tcp = record->tcp;
    const auto fitReadBuffer = [tcp] {
        tcp->setReadBufferSize(tcp->bytesAvailable() >= ReadChunk ? LargestIncomingFrame : ReadChunk);
    };
    fitReadBuffer();
    connect(tcp, &QTcpSocket::readyRead, this, fitReadBuffer);

    QMutexLocker locker(&clientsLock);
    clients.push_back(std::move(client));
}

void NetworkedHostDeviceServer::onClientDisconnected(QPointer<QWebSocket> socket)
{
    if (!socket)
        return;
    QMutexLocker locker(&clientsLock);
    const auto found = std::find_if(clients.begin(), clients.end(),
                                    [&socket](const auto& client) { return client->socket.get() == socket.data(); });
    if (found == clients.end())
        return; // already removed by a broadcast
    qDebug() << "Removing socket" << socket->peerAddress();
    removeClient(found);
}

std::vector<std::unique_ptr<NetworkedHostDeviceServer::Client>>::iterator
NetworkedHostDeviceServer::removeClient(std::vector<std::unique_ptr<Client>>::iterator found)
{
    QWebSocket* socket = (*found)->socket.release();
    // Nothing of the socket may reach its record once that is gone.
    socket->disconnect(this);
    if ((*found)->tcp)
        (*found)->tcp->disconnect(this);
    socket->deleteLater();
    return clients.erase(found);
}

void NetworkedHostDeviceServer::onBinaryReceived(QWebSocket* socket, QByteArray data)
{
    const auto found = std::find_if(clients.begin(), clients.end(),
                                    [socket](const auto& client) { return client->socket.get() == socket; });
    if (found != clients.end())
        handleMessage(**found, data);
}

void NetworkedHostDeviceServer::handleMessage(Client& client, const QByteArray& data)
{
    if (data.isEmpty())
        return;
    QWebSocket* socket = client.socket.get();
    const uint8_t tag = uint8_t(data.at(0));
    const QByteArray payload = data.mid(1);
    qDebug() << "New message received from" << socket->peerAddress();
    qDebug() << "TAG:" << NetworkedHostDevice::CommandHeader(tag);
    qDebug() << "DATA:" << payload.toHex();

    HostDevice& manager = listener.hostDevice();
    const bool open = manager.isOpen();
    switch (tag) {
    case NetworkedHostDevice::Empty:
        qWarning() << "Received EMPTY as header";
        break;
    case NetworkedHostDevice::WirelessCommand:
    case NetworkedHostDevice::Raw:
        if (payload.isEmpty() || !open)
            sendOpenStatus(client);
        else
            manager.sendCommand(AbstractHostDevice::WirelessData(Radio::MRF, payload, 0));
        break;
    case NetworkedHostDevice::Receive:
    case NetworkedHostDevice::ConfigRead:
        if (!open)
            sendOpenStatus(client);
        break;
    case NetworkedHostDevice::ConfigWrite:
        applyConfiguration(HostDeviceConfig::fromJson(payload));
        if (!open)
            sendOpenStatus(client);
        break;
    case NetworkedHostDevice::Version:
        sendMessage(client, tagged(NetworkedHostDevice::Version, ProtocolVersion));
        if (!open)
            sendOpenStatus(client);
        break;
    case NetworkedHostDevice::Promiscuous:
        if (!open)
            sendOpenStatus(client);
        else
            manager.setPromiscuous(!payload.isEmpty() && payload.at(0) != 0);
        break;
    case NetworkedHostDevice::IsOpen:
        sendOpenStatus(client);
        break;
    case NetworkedHostDevice::Command:
        if (payload.size() >= 2) {
            const auto type = Radio::RadioType(int8_t(payload.at(0)));
            manager.sendCommand(AbstractHostDevice::WirelessData(type, payload.mid(1), 0));
        }
        break;
    default: // SendSuccessfull and anything above it
        break;
    }
}

void NetworkedHostDeviceServer::applyConfiguration(const HostDeviceConfig& config)
{
    HostDevice& manager = listener.hostDevice();
    HostDevice::MRFHostConfig mrf;
    mrf.transmit = true;
    mrf.config = config;
    manager.setMRFConfigs({mrf});
    HostDevice::LoraHostConfig lora;
    lora.transmit = true;
    lora.config = config;
    manager.setLoraConfigs({lora});
}

void NetworkedHostDeviceServer::sendOpenStatus(Client& client)
{
    const char flag = listener.hostDevice().isOpen() ? 1 : 0;
    sendMessage(client, tagged(NetworkedHostDevice::IsOpen, QByteArray(1, flag)));
}

void NetworkedHostDeviceServer::sendMessage(Client& client, const QByteArray& message)
{
    // Frames received earlier go out first.
    flushBroadcasts(false);
    const QByteArray frames = binaryFrames(message);
    send(client, &frames, 1);
}

void NetworkedHostDeviceServer::send(Client& client, const QByteArray* frames, int count)
{
    // As QWebSocket: nothing more goes out once the socket is closing.
    QTcpSocket* tcp = client.tcp;
    if (client.lagging || !tcp || client.socket->state() != QAbstractSocket::ConnectedState)
        return;
    int first = 0;
    qint64 offset = 0;
    const qintptr fd = tcp->socketDescriptor();
    if (tcp->bytesToWrite() == 0 && fd >= 0)
        writeStraight(int(fd), frames, count, first, offset);
    for (; first < count; ++first, offset = 0)
        tcp->write(frames[first].constData() + offset, frames[first].size() - offset);
    checkBacklog(client);
}

void NetworkedHostDeviceServer::checkBacklog(Client& client)
{
    // Whatever the message, a peer that stops reading would have its socket keep it for good.
    if (client.tcp->bytesToWrite() <= MaxOutgoingBacklog)
        return;
    QWebSocket* socket = client.socket.get();
    qWarning() << "Closing socket that does not read" << socket->peerAddress() << client.tcp->bytesToWrite()
               << "bytes behind";
    client.lagging = true;
    // Not from here: this may run inside one of the socket's own signals.
    QMetaObject::invokeMethod(socket, [socket] { socket->abort(); }, Qt::QueuedConnection);
}

void NetworkedHostDeviceServer::onWirelessBytesReceived(AbstractHostDevice::WirelessData data)
{
    broadcasts.push_back(binaryFrames(tagged(NetworkedHostDevice::Receive, QByteArray(1, char(data.type & 0xFF)) + data.data)));
    // Frames that arrive in the same turn go out together: one write per client for all.
    if (!flushQueued) {
        flushQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            flushQueued = false;
            flushBroadcasts(true);
        }, Qt::QueuedConnection);
    }
}

void NetworkedHostDeviceServer::flushBroadcasts(bool removeGone)
{
    if (broadcasts.empty())
        return;
    std::vector<QByteArray> frames;
    frames.swap(broadcasts);
    QMutexLocker locker(&clientsLock);
    for (auto it = clients.begin(); it != clients.end();) {
        Client& client = **it;
        if (client.socket->isValid() || !removeGone) {
            send(client, frames.data(), int(frames.size()));
            ++it;
            continue;
        }
        qDebug() << "Removing socket" << client.socket->peerAddress();
        it = removeClient(it);
    }
}

void NetworkedHostDeviceServer::onDeviceStatusChanged()
{
    flushBroadcasts(false);
    const char flag = listener.hostDevice().isOpen() ? 1 : 0;
    const QByteArray frames = binaryFrames(tagged(NetworkedHostDevice::IsOpen, QByteArray(1, flag)));
    for (const auto& client : clients)
        send(*client, &frames, 1);
}
