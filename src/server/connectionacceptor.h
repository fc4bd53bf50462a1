#pragma once

#include "security/tokenlist.h"
#include "server/burstlog.h"
#include "server/closereason.h"
#include "server/handshaketracker.h"
#include "server/serveroptions.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>
#include <QVector>
#include <QWebSocketServer>

#include <memory>
#include <optional>
#include <vector>

class QSslSocket;
class QTcpSocket;
class QWebSocket;
class QWebSocketCorsAuthenticator;

// Accepting connections and taking them through their handshake, TLS included, up to the
// moment they are admitted as WebSocket clients. Every reason a connection is ended before
// it is a client is found here, and reported by closed().
class ConnectionAcceptor : public QObject
{
    Q_OBJECT
public:
    // Connections accepted in one turn of the event loop, and handshakes completed between two
    // turns that are held for us.
    static constexpr int MaxPendingConnections = 1024;
    // How long accepting rests when the process has no descriptor left for a new connection.
    static constexpr int AcceptPauseMs = 200;
    // How long a refused client may take over its close.
    static constexpr int RefusedCloseMs = 5000;
    // What a connection may send before its WebSocket handshake is done: a request header
    // longer than this is never answered, and the connection goes at its deadline.
    static constexpr qint64 MaxHandshakeInput = 32 * 1024;

    // A connection that has become a client. Its socket has no parent; the connection under
    // it belongs to the TCP server that accepted it.
    struct Admitted
    {
        QWebSocket* socket = nullptr;
        QTcpSocket* tcp = nullptr;
        TokenList::Token token; // empty when no token is required
        QString subprotocol;    // the one its handshake's answer named; empty: none
    };

    explicit ConnectionAcceptor(const ServerOptions& options, QObject* parent = nullptr);
    ~ConnectionAcceptor() override;

    // Listens where the options say, on `port` for every address when they name none; false,
    // with the reason in errorString(), when an address could not be had.
    bool listen(quint16 port);
    // Subprotocols the server speaks, besides the plain one. A client that offers one of them
    // is answered with the first it offered.
    void setSubprotocols(const QStringList& names) { subprotocols = names; }
    bool isListening() const { return listenError.isEmpty() && !listeners.empty(); }
    QString errorString() const { return listenError; }
    quint16 serverPort() const;
    QVector<ServerOptions::Address> listeningAddresses() const;
    // Connections accepted that are not yet clients.
    int handshakeCount() { return handshakes.count(); }

    // The next connection whose handshake has succeeded and that may be a client; those that
    // went meanwhile or are refused are dealt with on the way.
    std::optional<Admitted> nextClient();

signals:
    // Handshakes have succeeded: nextClient() has them.
    void newConnection();
    void closed(ServerClose::Reason reason);

private:
    struct Listener
    {
        std::unique_ptr<QTcpServer> server;
        std::unique_ptr<QSocketNotifier> acceptNotifier; // on the server's socket, once it listens
    };

    bool listenOn(const ServerOptions::Address& address);
    void onAcceptReady(Listener& listener);
    void refuseAtAccept(int fd);
    void pauseAccepting(int error);
    void startTls(QSslSocket* socket);
    void handOver(QTcpSocket* tcp);
    bool servePageOrHandOver(QTcpSocket* tcp);
    void noteSameOrigin(const QByteArray& header);
    void startWebSocket(QTcpSocket* tcp);
    bool chooseSubprotocol(QTcpSocket* tcp);
    void onOriginCheck(QWebSocketCorsAuthenticator* authenticator);
    void onHandshakeEnded(QPointer<QTcpSocket> tcp);
    void onHandshakeExpired(QTcpSocket* tcp);
    void dropHandshake(QTcpSocket* tcp);
    void discard(QWebSocket* socket, QTcpSocket* tcp);
    void refuse(QWebSocket* socket);

    const ServerOptions options;
    QWebSocketServer webSocketServer;
    // Declared after the WebSocket server, so that they go first: connections still in their
    // handshake are children of the TCP server that accepted them.
    std::vector<std::unique_ptr<Listener>> listeners;
    QString listenError;
    QStringList subprotocols;
    // The origins of the console's own handshakes on their way to the origin check.
    QStringList sameOriginHandshakes;
    HandshakeTracker handshakes; // accepted, not yet clients
    int originRefusals = 0; // handshakes refused for their origin whose connection has not yet ended
    QTimer acceptPause;
    BurstLog acceptErrors;
    BurstLog handshakeExpiries;
    BurstLog handshakeRefusals;
};
