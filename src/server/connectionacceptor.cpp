#include "server/connectionacceptor.h"

#include "security/accesspolicy.h"
#include "console/consolepages.h"
#include "server/clientsocket.h"
#include "server/requestheader.h"

#include <QDebug>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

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

// The first subprotocol of the request's Sec-WebSocket-Protocol headers that the server
// speaks; empty when there is none.
QString offeredSubprotocol(const QByteArray& header, const QStringList& spoken)
{
    for (const QByteArray& line : headerValues(header, "sec-websocket-protocol")) {
        for (const QByteArray& name : line.split(',')) {
            const QString offered = QString::fromLatin1(name.trimmed());
            if (spoken.contains(offered))
                return offered;
        }
    }
    return QString();
}

} // namespace

ConnectionAcceptor::ConnectionAcceptor(const ServerOptions& options, QObject* parent)
    : QObject(parent)
    , options(options)
    , webSocketServer(QStringLiteral("ToviraNetworkedRadio Server"), QWebSocketServer::NonSecureMode)
    , handshakes(options.handshakeDeadlineMs)
{
    qRegisterMetaType<QWebSocket*>("QWebSocket*");
    connect(&webSocketServer, &QWebSocketServer::newConnection, this, &ConnectionAcceptor::newConnection);
    if (options.access && options.access->checksOrigins())
        connect(&webSocketServer, &QWebSocketServer::originAuthenticationRequired, this, &ConnectionAcceptor::onOriginCheck);
    webSocketServer.setMaxPendingConnections(MaxPendingConnections);
    connect(&handshakes, &HandshakeTracker::expired, this, &ConnectionAcceptor::onHandshakeExpired);
    acceptPause.setSingleShot(true);
    acceptPause.setInterval(AcceptPauseMs);
    connect(&acceptPause, &QTimer::timeout, this, [this] {
        for (const auto& listening : listeners)
            listening->acceptNotifier->setEnabled(true);
    });
}

bool ConnectionAcceptor::listen(quint16 port)
{
    QVector<ServerOptions::Address> addresses = options.addresses;
    if (addresses.isEmpty())
        addresses.append({QHostAddress(QHostAddress::Any), port});
    for (const ServerOptions::Address& address : qAsConst(addresses)) {
        if (!listenOn(address))
            return false;
    }
    return true;
}

ConnectionAcceptor::~ConnectionAcceptor()
{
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

quint16 ConnectionAcceptor::serverPort() const
{
    return listeners.empty() ? 0 : listeners.front()->server->serverPort();
}

QVector<ServerOptions::Address> ConnectionAcceptor::listeningAddresses() const
{
    QVector<ServerOptions::Address> addresses;
    for (const auto& listening : listeners)
        addresses.append({listening->server->serverAddress(), listening->server->serverPort()});
    return addresses;
}

bool ConnectionAcceptor::listenOn(const ServerOptions::Address& address)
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

void ConnectionAcceptor::onAcceptReady(Listener& listening)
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

void ConnectionAcceptor::refuseAtAccept(int fd)
{
    // Connections that never finish their handshake must not take every descriptor: past the
    // limit, new ones wait for none.
    ::close(fd);
    if (handshakeRefusals.startsBurst())
        qWarning() << "Closing new connections while" << HandshakeTracker::MaxAtOnce << "are in their handshake";
    emit closed(ServerClose::Reason::Handshake);
}

void ConnectionAcceptor::pauseAccepting(int error)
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

void ConnectionAcceptor::startTls(QSslSocket* socket)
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
        emit closed(ServerClose::Reason::Protocol);
        dropHandshake(socket);
    });
    socket->setSslConfiguration(*options.tls);
    socket->startServerEncryption();
}

void ConnectionAcceptor::handOver(QTcpSocket* tcp)
{
    // Queued: a handshake that succeeded has made its client by then.
    connect(tcp, &QTcpSocket::disconnected, this,
            [this, guard = QPointer<QTcpSocket>(tcp)] { onHandshakeEnded(guard); }, Qt::QueuedConnection);
    if (!options.console) {
        startWebSocket(tcp);
        return;
    }
    // The WebSocket server would close a request for a page without a word: it sees only the
    // requests that are not the console's.
    if (!servePageOrHandOver(tcp))
        connect(tcp, &QTcpSocket::readyRead, this, [this, tcp] { servePageOrHandOver(tcp); });
}

// Once the request's header is whole: answers it when it asks for the console, else hands the
// connection to the WebSocket server, which then reads the request that waits. False while
// the header is still coming.
bool ConnectionAcceptor::servePageOrHandOver(QTcpSocket* tcp)
{
    const QByteArray request = tcp->peek(MaxHandshakeInput);
    const int end = request.indexOf("\r\n\r\n");
    if (end < 0 && request.size() < MaxHandshakeInput)
        return false;
    disconnect(tcp, &QTcpSocket::readyRead, this, nullptr);
    const QByteArray page = end < 0 ? QByteArray() : ConsolePages::answer(request.left(end));
    if (page.isEmpty()) {
        noteSameOrigin(request.left(end));
        startWebSocket(tcp);
        if (tcp->bytesAvailable() > 0)
            emit tcp->readyRead();
        return true;
    }
    // Served, then closed once it is written: the connection was never to be a client.
    handshakes.remove(tcp);
    tcp->disconnect(this);
    tcp->read(end + 4);
    connect(tcp, &QTcpSocket::disconnected, tcp, &QObject::deleteLater);
    QTimer::singleShot(RefusedCloseMs, tcp, [tcp] {
        tcp->abort();
        tcp->deleteLater();
    });
    tcp->write(page);
    tcp->disconnectFromHost();
    return true;
}

// A page the gateway served itself comes back from its own origin: that handshake passes the
// origin check, whatever the list allows. The browser's Origin then names what its Host does.
void ConnectionAcceptor::noteSameOrigin(const QByteArray& header)
{
    if (!options.access || !options.access->checksOrigins())
        return;
    const QByteArrayList origin = headerValues(header, "origin");
    const QByteArrayList host = headerValues(header, "host");
    if (origin.size() != 1 || host.size() != 1)
        return;
    const QString own = AccessPolicy::normalizedOrigin((options.tls ? QStringLiteral("https://") : QStringLiteral("http://"))
                                                       + QString::fromLatin1(host.first()));
    if (own.isEmpty() || AccessPolicy::normalizedOrigin(QString::fromLatin1(origin.first())) != own)
        return;
    // One each, taken by the origin check of the handshake; a handshake that never got there
    // leaves its own behind, so only so many are kept.
    if (sameOriginHandshakes.size() >= HandshakeTracker::MaxAtOnce)
        sameOriginHandshakes.removeFirst();
    sameOriginHandshakes.append(own);
}

void ConnectionAcceptor::startWebSocket(QTcpSocket* tcp)
{
    // Before the WebSocket server's own reading, which answers once the request is whole.
    if (!subprotocols.isEmpty() && !chooseSubprotocol(tcp)) {
        connect(tcp, &QTcpSocket::readyRead, this, [this, tcp] {
            if (chooseSubprotocol(tcp))
                disconnect(tcp, &QTcpSocket::readyRead, this, nullptr);
        });
    }
    webSocketServer.handleConnection(tcp);
}

// Once the request's header is whole: names the subprotocol to answer with, if the client
// offered one the server speaks. False while the header is still coming.
bool ConnectionAcceptor::chooseSubprotocol(QTcpSocket* tcp)
{
    const QByteArray request = tcp->peek(MaxHandshakeInput);
    const int end = request.indexOf("\r\n\r\n");
    if (end < 0)
        return request.size() >= MaxHandshakeInput; // never whole: nothing to choose
    const QString offered = offeredSubprotocol(request.left(end), subprotocols);
    auto* answer = dynamic_cast<SubprotocolAnswer*>(tcp);
    if (answer && !offered.isEmpty())
        answer->answerWith(offered.toLatin1());
    return true;
}

void ConnectionAcceptor::dropHandshake(QTcpSocket* tcp)
{
    // Later: the WebSocket server may have a call of its own queued for the connection.
    tcp->disconnect(this);
    tcp->abort();
    tcp->deleteLater();
}

void ConnectionAcceptor::onOriginCheck(QWebSocketCorsAuthenticator* authenticator)
{
    const bool own = sameOriginHandshakes.removeOne(AccessPolicy::normalizedOrigin(authenticator->origin()));
    if (own || options.access->allowsOrigin(authenticator->origin()))
        return;
    authenticator->setAllowed(false);
    qWarning() << "Refused a WebSocket handshake from origin" << authenticator->origin();
    ++originRefusals;
    emit closed(ServerClose::Reason::Origin);
}

void ConnectionAcceptor::onHandshakeEnded(QPointer<QTcpSocket> tcp)
{
    if (!handshakes.remove(tcp))
        return; // a client now, or gone already
    // The connection ended without becoming a client: refused for its origin (counted then),
    // closed by its peer (nothing the gateway did), or it did not speak WebSocket.
    if (originRefusals > 0)
        --originRefusals;
    else if (tcp->error() != QAbstractSocket::RemoteHostClosedError)
        emit closed(ServerClose::Reason::Protocol);
    tcp->deleteLater();
}

void ConnectionAcceptor::onHandshakeExpired(QTcpSocket* tcp)
{
    if (handshakeExpiries.startsBurst()) {
        qWarning().noquote() << QStringLiteral("Closing connections that are not WebSocket clients after %1 s, the first from %2")
                                        .arg(handshakes.deadlineMs() / 1000.0)
                                        .arg(peerText(*tcp));
    }
    emit closed(ServerClose::Reason::Handshake);
    dropHandshake(tcp);
}

std::optional<ConnectionAcceptor::Admitted> ConnectionAcceptor::nextClient()
{
    // One call may find several clients waiting: the caller takes them all, so that a burst of
    // handshakes never fills the server's pending list (it turns clients away when full).
    while (QWebSocket* socket = webSocketServer.nextPendingConnection()) {
        QTcpSocket* tcp = handshakes.take(*socket);
        if (!tcp || tcp->state() != QAbstractSocket::ConnectedState || socket->state() != QAbstractSocket::ConnectedState
            || peerHasClosed(int(tcp->socketDescriptor()))) {
            discard(socket, tcp);
            continue;
        }
        Admitted admitted{socket, tcp, {}, {}};
        if (const auto* answer = dynamic_cast<const SubprotocolAnswer*>(tcp))
            admitted.subprotocol = QString::fromLatin1(answer->subprotocol());
        if (options.access && options.access->requiresToken()) {
            const std::optional<TokenList::Token> token = options.access->admit(socket->request());
            if (!token) {
                refuse(socket);
                continue;
            }
            admitted.token = *token;
        }
        // Its end is the client's business from now on.
        tcp->disconnect(this);
        return admitted;
    }
    return std::nullopt;
}

void ConnectionAcceptor::discard(QWebSocket* socket, QTcpSocket* tcp)
{
    // Gone before it became a client, or past its deadline: nothing of it stays, and it is
    // counted nowhere.
    qDebug() << "Connection closed before it became a client" << socket->peerAddress();
    socket->deleteLater();
    if (tcp)
        dropHandshake(tcp);
}

void ConnectionAcceptor::refuse(QWebSocket* socket)
{
    // Closed the way WebSocket says, before anything it sent is read; the socket goes once the
    // close is done, or after a while without it.
    qWarning() << "Closing client without a valid token" << socket->peerAddress();
    emit closed(ServerClose::Reason::Auth);
    socket->setParent(this);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(RefusedCloseMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("a valid token is required"));
}
