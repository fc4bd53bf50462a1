#include "server/networkedhostdeviceserver.h"

#include "devices/networkedhostdevice.h"
#include "devices/wireprotocol.h"
#include "security/accesspolicy.h"
#include "server/clientsocket.h"
#include "server/inputbudget.h"

#include <QDebug>
#include <QHostAddress>
#include <QMetaMethod>
#include <QMutexLocker>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocketCorsAuthenticator>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

// QWebSocket sends a longer message in several frames of this size.
constexpr int OutgoingFrameSize = 512 * 1024;
// The largest frame a client may send, with the longest header of a masked frame.
constexpr qint64 LargestIncomingFrame = NetworkedHostDeviceServer::MaxIncomingSize + 14;

enum Opcode : char { Continuation = 0x0, Binary = 0x2 };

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
QString serverUrl(const QTcpServer& server, bool secure)
{
    QUrl url;
    url.setScheme(secure ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setPort(server.serverPort());
    const QHostAddress address = server.serverAddress();
    url.setHost(address == QHostAddress(QHostAddress::Any) ? QHostAddress(QHostAddress::LocalHost).toString()
                                                           : address.toString());
    return url.toString();
}

// A peer's address as it is written, an IPv4 peer of a server on every address too.
QString peerText(const QTcpSocket& tcp)
{
    bool isIPv4 = false;
    const quint32 ipv4 = tcp.peerAddress().toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4).toString() : tcp.peerAddress().toString();
}

// "port N" for every address, else the address and port as they are written.
QString addressText(const ServerOptions::Address& address)
{
    if (address.host == QHostAddress(QHostAddress::Any))
        return QStringLiteral("port %1").arg(address.port);
    if (address.host.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.host.toString()).arg(address.port);
    return QStringLiteral("%1:%2").arg(address.host.toString()).arg(address.port);
}

// The radio a transmit request is for: MRF for WirelessCommand and Raw, the type byte of a Command.
Radio::RadioType dispatchedRadio(const QByteArray& message)
{
    const uint8_t tag = uint8_t(message.at(0));
    if (tag == NetworkedHostDevice::Command && message.size() > 1)
        return Radio::RadioType(int8_t(message.at(1)));
    return Radio::MRF;
}

} // namespace

NetworkedHostDeviceServer::NetworkedHostDeviceServer(QObject* parent, quint16 port)
    : NetworkedHostDeviceServer(ServerOptions(), parent, port)
{
}

NetworkedHostDeviceServer::NetworkedHostDeviceServer(const ServerOptions& options, QObject* parent, quint16 port)
    : QObject(parent)
    , options(options)
    , webSocketServer(QStringLiteral("ToviraNetworkedRadio Server"), QWebSocketServer::NonSecureMode)
    , handshakes(options.handshakeDeadlineMs)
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
    // Room in a transmit queue, or devices that came or went: frames waiting may go now.
    connect(&listener.hostDevice(), &HostDevice::transmitQueueChanged, this,
            &NetworkedHostDeviceServer::serveWaiting, Qt::QueuedConnection);
    connect(&listener.hostDevice(), &HostDevice::configuredDevicesChanged, this,
            &NetworkedHostDeviceServer::serveWaiting, Qt::QueuedConnection);
    if (options.access && options.access->checksOrigins())
        connect(&webSocketServer, &QWebSocketServer::originAuthenticationRequired, this,
                &NetworkedHostDeviceServer::onOriginCheck);
    if (options.access && options.access->requiresToken())
        connect(options.access, &AccessPolicy::tokensReloaded, this, &NetworkedHostDeviceServer::onTokensReloaded);

    webSocketServer.setMaxPendingConnections(MaxPendingConnections);
    connect(&handshakes, &HandshakeTracker::expired, this, &NetworkedHostDeviceServer::onHandshakeExpired);
    acceptPause.setSingleShot(true);
    acceptPause.setInterval(AcceptPauseMs);
    connect(&acceptPause, &QTimer::timeout, this, [this] {
        for (const auto& listening : listeners)
            listening->acceptNotifier->setEnabled(true);
    });
    QVector<ServerOptions::Address> addresses = options.addresses;
    if (addresses.isEmpty())
        addresses.append({QHostAddress(QHostAddress::Any), port});
    for (const ServerOptions::Address& address : qAsConst(addresses)) {
        if (!listenOn(address))
            return;
    }
}

bool NetworkedHostDeviceServer::listenOn(const ServerOptions::Address& address)
{
    auto listening = std::make_unique<Listener>();
    listening->server = std::make_unique<QTcpServer>();
    QTcpServer& tcpServer = *listening->server;
    if (!tcpServer.listen(address.host, address.port)) {
        listenError = tcpServer.errorString();
        qCritical().noquote() << QStringLiteral("Cannot listen on %1: %2").arg(addressText(address), listenError);
        return false;
    }
    // The TCP server binds and listens; accepting is done here. Qt's own accept loop retries at
    // once when no descriptor is left, and spins for as long as the connection waits.
    tcpServer.pauseAccepting();
    listening->acceptNotifier = std::make_unique<QSocketNotifier>(tcpServer.socketDescriptor(), QSocketNotifier::Read);
    Listener* record = listening.get();
    connect(record->acceptNotifier.get(), &QSocketNotifier::activated, this, [this, record] { onAcceptReady(*record); });
    // Called once now, while descriptors are left: the undefined-behaviour sanitizer checks the
    // type of the first such call with a pipe, which it cannot open once they have run out.
    record->acceptNotifier->setEnabled(true);
    qDebug() << "Listening on:" << tcpServer.serverAddress() << "Port:" << tcpServer.serverPort()
             << QString("(" + serverUrl(tcpServer, options.tls.has_value()) + ")");
    listeners.push_back(std::move(listening));
    return true;
}

NetworkedHostDeviceServer::~NetworkedHostDeviceServer()
{
    // Sockets deleted below may still signal; nothing of theirs may reach a half-destroyed server.
    for (const auto& client : clients) {
        client->socket->disconnect(this);
        if (client->tcp)
            client->tcp->disconnect(this);
    }
    // Upgraded but not yet taken, or refused and closing: each owns a connection that the TCP
    // server would delete too.
    while (QWebSocket* socket = webSocketServer.nextPendingConnection())
        delete socket;
    qDeleteAll(findChildren<QWebSocket*>(QString(), Qt::FindDirectChildrenOnly));
    // Connections still in a handshake go with their TCP server.
    for (const auto& listening : listeners) {
        for (QTcpSocket* tcp : listening->server->findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly))
            tcp->disconnect(this);
    }
}

bool NetworkedHostDeviceServer::isListening() const
{
    return listenError.isEmpty() && !listeners.empty();
}

QString NetworkedHostDeviceServer::errorString() const
{
    return listenError;
}

quint16 NetworkedHostDeviceServer::serverPort() const
{
    return listeners.empty() ? 0 : listeners.front()->server->serverPort();
}

QVector<ServerOptions::Address> NetworkedHostDeviceServer::listeningAddresses() const
{
    QVector<ServerOptions::Address> addresses;
    for (const auto& listening : listeners)
        addresses.append({listening->server->serverAddress(), listening->server->serverPort()});
    return addresses;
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

void NetworkedHostDeviceServer::onAcceptReady(Listener& listening)
{
    // Every waiting connection, up to a bound so that the clients already in get their turn.
    QTcpServer& tcpServer = *listening.server;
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
        if (!handshakes.hasRoom()) {
            refuseAtAccept(fd);
            continue;
        }
        enableKeepAlive(fd);
        // Answers go out at once, not behind the peer's delayed acknowledgement of what was
        // pushed to it before.
        const int noDelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        QTcpSocket* tcp = options.tls ? static_cast<QTcpSocket*>(new HoldableSslSocket(&tcpServer))
                                      : new ClientSocket(&tcpServer);
        if (!tcp->setSocketDescriptor(fd)) {
            ::close(fd);
            delete tcp;
            continue;
        }
        tcp->setReadBufferSize(MaxHandshakeInput);
        handshakes.add(tcp);
        if (options.tls)
            startTls(static_cast<QSslSocket*>(tcp));
        else
            handOver(tcp);
    }
}

void NetworkedHostDeviceServer::refuseAtAccept(int fd)
{
    // Connections that never finish their handshake must not take every descriptor: past the
    // limit, new ones wait for none.
    ::close(fd);
    if (handshakeRefusals.startsBurst())
        qWarning() << "Closing new connections while" << HandshakeTracker::MaxAtOnce << "are in their handshake";
    emit clientClosed(CloseReason::Handshake);
}

void NetworkedHostDeviceServer::startTls(QSslSocket* socket)
{
    // The WebSocket handshake starts once the TLS one has ended; a connection that fails it is
    // dropped with one line. The handshake deadline covers both.
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        socket->disconnect(this);
        handOver(socket);
    });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        qWarning().noquote() << QStringLiteral("TLS handshake with %1 failed: %2")
                                        .arg(peerText(*socket), socket->errorString());
        handshakes.remove(socket);
        emit clientClosed(CloseReason::Protocol);
        dropHandshake(socket);
    });
    socket->setSslConfiguration(*options.tls);
    socket->startServerEncryption();
}

void NetworkedHostDeviceServer::handOver(QTcpSocket* tcp)
{
    // Queued: a handshake that succeeded has made its client by then.
    connect(tcp, &QTcpSocket::disconnected, this,
            [this, guard = QPointer<QTcpSocket>(tcp)] { onHandshakeEnded(guard); }, Qt::QueuedConnection);
    webSocketServer.handleConnection(tcp);
}

void NetworkedHostDeviceServer::dropHandshake(QTcpSocket* tcp)
{
    // Later: the WebSocket server may have a call of its own queued for the connection.
    tcp->disconnect(this);
    tcp->abort();
    tcp->deleteLater();
}

bool NetworkedHostDeviceServer::countsClosures() const
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&NetworkedHostDeviceServer::clientClosed);
    return isSignalConnected(signal);
}

void NetworkedHostDeviceServer::onOriginCheck(QWebSocketCorsAuthenticator* authenticator)
{
    if (options.access->allowsOrigin(authenticator->origin()))
        return;
    authenticator->setAllowed(false);
    qWarning() << "Refused a WebSocket handshake from origin" << authenticator->origin();
    if (countsClosures()) {
        ++originRefusals;
        emit clientClosed(CloseReason::Origin);
    }
}

void NetworkedHostDeviceServer::onHandshakeEnded(QPointer<QTcpSocket> tcp)
{
    if (!handshakes.remove(tcp))
        return; // a client now, or gone already
    // The connection ended without becoming a client: refused for its origin (counted then),
    // closed by its peer (nothing the gateway did), or it did not speak WebSocket.
    if (originRefusals > 0)
        --originRefusals;
    else if (tcp->error() != QAbstractSocket::RemoteHostClosedError)
        emit clientClosed(CloseReason::Protocol);
    tcp->deleteLater();
}

void NetworkedHostDeviceServer::onHandshakeExpired(QTcpSocket* tcp)
{
    if (handshakeExpiries.startsBurst()) {
        qWarning().noquote() << QStringLiteral("Closing connections that are not WebSocket clients after %1 s, the first from %2")
                                        .arg(handshakes.deadlineMs() / 1000.0)
                                        .arg(peerText(*tcp));
    }
    emit clientClosed(CloseReason::Handshake);
    dropHandshake(tcp);
}

void NetworkedHostDeviceServer::pauseAccepting(int error)
{
    // Out of descriptors, most likely. The connection keeps waiting and the socket readable, so
    // trying again at once would only spin: rest a moment first, and say so once for a run of
    // such errors.
    for (const auto& listening : listeners)
        listening->acceptNotifier->setEnabled(false);
    acceptPause.start();
    if (acceptErrors.startsBurst()) {
        qWarning().noquote() << QStringLiteral("Cannot accept connections: %1; trying again every %2 ms")
                                        .arg(QString::fromLocal8Bit(std::strerror(error)))
                                        .arg(AcceptPauseMs);
    }
}

void NetworkedHostDeviceServer::onNewConnection()
{
    // One queued call may find several clients waiting: take them all, so that a burst of
    // handshakes never fills the server's pending list (it turns clients away when full).
    while (QWebSocket* socket = webSocketServer.nextPendingConnection())
        addClient(socket);
}

void NetworkedHostDeviceServer::addClient(QWebSocket* socket)
{
    QTcpSocket* tcp = handshakes.take(*socket);
    if (!tcp || tcp->state() != QAbstractSocket::ConnectedState || socket->state() != QAbstractSocket::ConnectedState
        || peerHasClosed(int(tcp->socketDescriptor()))) {
        discard(socket, tcp);
        return;
    }
    std::optional<TokenList::Token> token;
    if (options.access && options.access->requiresToken()) {
        token = options.access->admit(socket->request());
        if (!token) {
            refuse(socket);
            return;
        }
    }
    qDebug() << "New connection to server" << socket->peerAddress() << "Port:" << socket->peerPort()
             << QString("(" + socket->peerName() + ")");
    if (token && !token->name.isEmpty())
        qDebug() << "Client" << socket->peerAddress() << "came with the token of" << token->name;
    socket->setParent(nullptr);
    auto client = std::make_unique<Client>();
    client->socket.reset(socket);
    client->tcp = tcp;
    if (token)
        client->token = *token;
    client->direct = !options.tls;
    socket->setMaxAllowedIncomingMessageSize(MaxIncomingSize);
    socket->setMaxAllowedIncomingFrameSize(MaxIncomingSize);
    Client* record = client.get();
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, record](const QByteArray& message) { handleMessage(*record, message); });
    // Queued, so that a disconnect signalled from inside a send never meets the clients lock held.
    connect(socket, &QWebSocket::disconnected, this,
            [this, guard = QPointer<QWebSocket>(socket)] { onClientDisconnected(guard); }, Qt::QueuedConnection);
    if (countsClosures())
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClientClosed(socket); });

    InputBudget::allowNextTurn(*tcp, LargestIncomingFrame);
    InputBudget::follow(*tcp, &record->context, LargestIncomingFrame, [this, record] { afterInputTurn(*record); });

    {
        QMutexLocker locker(&clientsLock);
        clients.push_back(std::move(client));
    }
    reportClientCount();
}

void NetworkedHostDeviceServer::refuse(QWebSocket* socket)
{
    // Closed the way WebSocket says, before anything it sent is read; the socket goes once the
    // close is done, or after a while without it.
    qWarning() << "Closing client without a valid token" << socket->peerAddress();
    emit clientClosed(CloseReason::Auth);
    socket->setParent(this);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(RefusedCloseMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("a valid token is required"));
}

void NetworkedHostDeviceServer::onTokensReloaded()
{
    // A session lasts no longer than its token: those whose token the file no longer holds end
    // now, the way a client without a valid token is refused. Their records go once the close
    // is done, or after a while without it.
    for (const auto& client : clients) {
        QWebSocket* socket = client->socket.get();
        if (socket->state() != QAbstractSocket::ConnectedState || options.access->keepsAdmitting(client->token))
            continue;
        qWarning() << "Closing client whose token was withdrawn" << socket->peerAddress();
        emit clientClosed(CloseReason::Auth);
        QTimer::singleShot(RefusedCloseMs, socket, [socket] { socket->abort(); });
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("the token was withdrawn"));
    }
}

void NetworkedHostDeviceServer::discard(QWebSocket* socket, QTcpSocket* tcp)
{
    // Gone before it became a client, or past its deadline: nothing of it stays, and it is
    // counted nowhere.
    qDebug() << "Connection closed before it became a client" << socket->peerAddress();
    socket->deleteLater();
    if (tcp)
        dropHandshake(tcp);
}

void NetworkedHostDeviceServer::onClientClosed(QWebSocket* socket)
{
    // QWebSocket closes with these codes on its own when a client breaks the rules.
    switch (socket->closeCode()) {
    case QWebSocketProtocol::CloseCodeTooMuchData:
        emit clientClosed(CloseReason::Oversize);
        break;
    case QWebSocketProtocol::CloseCodeProtocolError:
    case QWebSocketProtocol::CloseCodeDatatypeNotSupported:
    case QWebSocketProtocol::CloseCodeWrongDatatype:
        emit clientClosed(CloseReason::Protocol);
        break;
    default:
        break;
    }
}

void NetworkedHostDeviceServer::onClientDisconnected(QPointer<QWebSocket> socket)
{
    if (!socket)
        return;
    {
        QMutexLocker locker(&clientsLock);
        const auto found = std::find_if(clients.begin(), clients.end(), [&socket](const auto& client) {
            return client->socket.get() == socket.data();
        });
        if (found == clients.end())
            return; // already removed by a broadcast
        qDebug() << "Removing socket" << socket->peerAddress();
        removeClient(found);
    }
    reportClientCount();
}

std::vector<std::unique_ptr<NetworkedHostDeviceServer::Client>>::iterator
NetworkedHostDeviceServer::removeClient(std::vector<std::unique_ptr<Client>>::iterator found)
{
    waiting.erase(std::remove(waiting.begin(), waiting.end(), found->get()), waiting.end());
    QWebSocket* socket = (*found)->socket.release();
    // Nothing of the socket may reach its record once that is gone.
    socket->disconnect(this);
    socket->deleteLater();
    if (QTcpSocket* tcp = (*found)->tcp) {
        tcp->disconnect(this);
        tcp->deleteLater(); // after the socket, which may still close through it
    }
    return clients.erase(found);
}

void NetworkedHostDeviceServer::reportClientCount()
{
    emit clientCountChanged(clientCount());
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
    const uint8_t tag = uint8_t(data.at(0));
    qDebug() << "New message received from" << client.socket->peerAddress();
    qDebug() << "TAG:" << NetworkedHostDevice::CommandHeader(tag);
    qDebug() << "DATA:" << data.mid(1).toHex();
    emit messageReceived(tag);
    // A client's messages are carried out in the order they came.
    if (!client.held.empty())
        client.held.push_back(data);
    else if (!dispatch(client, data))
        holdBack(client, data);
}

// Carries out one message; false when it is a frame for which its radio has no room now.
bool NetworkedHostDeviceServer::dispatch(Client& client, const QByteArray& data)
{
    const uint8_t tag = uint8_t(data.at(0));
    const QByteArray payload = data.mid(1);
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
            return transmit(client, AbstractHostDevice::WirelessData(Radio::MRF, payload, 0));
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
        sendMessage(client, WireProtocol::versionReply());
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
            return transmit(client, AbstractHostDevice::WirelessData(type, payload.mid(1), 0));
        }
        break;
    default: // SendSuccessfull and anything above it
        break;
    }
    return true;
}

// Hands the frame to the transmit queues without waiting; false while there is no room for it.
bool NetworkedHostDeviceServer::transmit(Client& client, const AbstractHostDevice::WirelessData& frame)
{
    // Frames for a radio go out in the order they came: a new one queues up behind those that
    // wait. A client that waits itself is served in its turn, after those ahead of it.
    if (client.held.empty() && radioAwaited(frame.type))
        return false;
    return listener.hostDevice().queueCommand(frame);
}

bool NetworkedHostDeviceServer::transmitOrDrop(const AbstractHostDevice::WirelessData& frame)
{
    HostDevice& manager = listener.hostDevice();
    if (!radioAwaited(frame.type) && manager.queueCommand(frame))
        return true;
    manager.refuseCommand(frame);
    return false;
}

bool NetworkedHostDeviceServer::radioAwaited(Radio::RadioType radio) const
{
    return std::any_of(waiting.begin(), waiting.end(), [radio](const Client* client) {
        return client->awaitedRadio == radio;
    });
}

// Keeps the frame, and everything the client sends after it, until its radio has room; the
// client is not read from meanwhile, so that its TCP window closes rather than its messages
// piling up here.
void NetworkedHostDeviceServer::holdBack(Client& client, const QByteArray& data)
{
    client.held.push_back(data);
    client.awaitedRadio = dispatchedRadio(data);
    waiting.push_back(&client);
    setReading(client, false);
}

void NetworkedHostDeviceServer::serveWaiting()
{
    // In the order the clients came to wait. A radio still without room keeps the clients
    // behind that wait for it waiting too, so its frames keep their order.
    std::vector<Radio::RadioType> full;
    for (auto it = waiting.begin(); it != waiting.end();) {
        Client& client = **it;
        if (std::find(full.begin(), full.end(), client.awaitedRadio) != full.end() || !serveHeld(client)) {
            full.push_back(client.awaitedRadio);
            ++it;
            continue;
        }
        it = waiting.erase(it);
        setReading(client, true);
    }
}

// Carries out the client's held messages in order; false when a frame among them still finds
// no room, which then stays first.
bool NetworkedHostDeviceServer::serveHeld(Client& client)
{
    while (!client.held.empty()) {
        if (!dispatch(client, client.held.front())) {
            client.awaitedRadio = dispatchedRadio(client.held.front());
            return false;
        }
        client.held.pop_front();
    }
    return true;
}

void NetworkedHostDeviceServer::setReading(Client& client, bool on)
{
    auto* hold = dynamic_cast<ReadHold*>(client.tcp.data());
    if (!hold)
        return;
    hold->holdReading(!on);
    // What came meanwhile waits in the socket's buffer; QWebSocket takes it on readyRead.
    if (on)
        emit client.tcp->readyRead();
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
    sendMessage(client, WireProtocol::openStatus(listener.hostDevice().isOpen()));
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
    if (client.direct && tcp->bytesToWrite() == 0 && fd >= 0)
        writeStraight(int(fd), frames, count, first, offset);
    for (; first < count; ++first, offset = 0)
        tcp->write(frames[first].constData() + offset, frames[first].size() - offset);
    checkBacklog(client);
}

void NetworkedHostDeviceServer::afterInputTurn(Client& client)
{
    // What QWebSocket wrote on its own while it read (pongs, a close) counts as well.
    checkBacklog(client);
}

void NetworkedHostDeviceServer::checkBacklog(Client& client)
{
    // Whatever the message, a peer that stops reading would have its socket keep it for good.
    if (client.lagging || !client.tcp)
        return;
    qint64 behind = client.tcp->bytesToWrite();
    if (auto* tls = qobject_cast<QSslSocket*>(client.tcp.data()))
        behind += tls->encryptedBytesToWrite();
    if (behind <= MaxOutgoingBacklog)
        return;
    QWebSocket* socket = client.socket.get();
    qWarning() << "Closing socket that does not read" << socket->peerAddress() << behind << "bytes behind";
    client.lagging = true;
    emit clientClosed(CloseReason::Backlog);
    // Not from here: this may run inside one of the socket's own signals.
    QMetaObject::invokeMethod(socket, [socket] { socket->abort(); }, Qt::QueuedConnection);
}

void NetworkedHostDeviceServer::onWirelessBytesReceived(AbstractHostDevice::WirelessData data)
{
    broadcasts.push_back(binaryFrames(WireProtocol::receive(data.type, data.data)));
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
    bool removed = false;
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
        removed = true;
    }
    locker.unlock();
    if (removed)
        reportClientCount();
}

void NetworkedHostDeviceServer::onDeviceStatusChanged()
{
    serveWaiting();
    flushBroadcasts(false);
    const QByteArray frames = binaryFrames(WireProtocol::openStatus(listener.hostDevice().isOpen()));
    for (const auto& client : clients)
        send(*client, &frames, 1);
}
