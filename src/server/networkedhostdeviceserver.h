#pragma once

#include "hostdevice/abstracthostdevice.h"
#include "security/tokenlist.h"
#include "server/burstlog.h"
#include "server/handshaketracker.h"
#include "server/serveroptions.h"
#include "server/wirelesslistener.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSslSocket>
#include <QSocketNotifier>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <deque>
#include <memory>
#include <vector>

class QWebSocketCorsAuthenticator;


// The service's root object: accepts WebSocket clients, turns their command messages into
// calls on the host-device manager, and pushes received frames and state changes to them.
//
// QWebSocket does the handshake, reads and answers control frames and closes; what the server
// sends goes straight to each client's TCP socket as ready-made frames, written to the kernel
// at once where nothing waits before them, and queued in the socket only where the kernel does
// not take it all.
class NetworkedHostDeviceServer : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 DefaultPort = 23100;
    // Largest message or frame a client may send; a bigger one closes that client only.
    static constexpr qint64 MaxIncomingSize = 64 * 1024;
    // A client with this much queued for it and not yet taken by the kernel is disconnected:
    // replies, pushes, received frames, QWebSocket's own pongs and closes, on TLS the encrypted
    // bytes too.
    static constexpr qint64 MaxOutgoingBacklog = 1024 * 1024;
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

    // Why the server ended a connection, as it reports in clientClosed(). Handshake: not a
    // client within the deadline, or turned away while too many connections were in theirs.
    enum class CloseReason { Backlog, Oversize, Protocol, Auth, Origin, Handshake };
    Q_ENUM(CloseReason)

    explicit NetworkedHostDeviceServer(QObject* parent = nullptr, quint16 port = DefaultPort);
    // Listens where the options say, on `port` for every address when they name none.
    explicit NetworkedHostDeviceServer(const ServerOptions& options, QObject* parent = nullptr,
                                       quint16 port = DefaultPort);
    ~NetworkedHostDeviceServer() override;

    // False when an address could not be had; the reason is in errorString().
    bool isListening() const;
    QString errorString() const;
    // The port of the first address.
    quint16 serverPort() const;
    QVector<ServerOptions::Address> listeningAddresses() const;
    int clientCount() const;
    // Connections accepted that are not yet clients.
    int handshakeCount() { return handshakes.count(); }
    WirelessListener& wirelessListener() { return listener; }
    HostDevice& hostDevice() { return listener.hostDevice(); }

    // The bytes a server sends on the wire for one binary message, in the frames QWebSocket
    // would make of it.
    static QByteArray binaryFrames(const QByteArray& message);

    // For senders that cannot wait: hands the frame to its radio's transmit queue at once, or
    // drops it (counted as queue_full) and returns false while the queue has no room or a
    // client's frame for the same radio waits for room.
    bool transmitOrDrop(const AbstractHostDevice::WirelessData& frame);

public slots:
    // What a ConfigWrite does: one MRF and one LoRa setting, both sending, the LoRa port left
    // to discovery, each with the whole configuration.
    void applyConfiguration(const HostDeviceConfig& config);

signals:
    // For those who watch the server (metrics); nothing of theirs runs while none is connected.
    void clientCountChanged(int count);
    void messageReceived(quint8 tag);
    void clientClosed(NetworkedHostDeviceServer::CloseReason reason);

private slots:
    void onNewConnection();
    void onBinaryReceived(QWebSocket* socket, QByteArray data);
    void onWirelessBytesReceived(AbstractHostDevice::WirelessData data);
    void onDeviceStatusChanged();

private:
    struct Client
    {
        std::unique_ptr<QWebSocket> socket;
        QPointer<QTcpSocket> tcp; // the connection under the socket, which the WebSocket server may drop first
        bool lagging = false;      // over its backlog, being closed
        bool direct = true;        // plain TCP, written to without Qt; TLS goes through the socket
        TokenList::Token token;    // the token it was admitted with, when tokens are required
        QObject context;           // receives the connection's queued calls, which go with the record
        // Messages held back since a frame found its radio's transmit queue full, oldest first,
        // that frame first. The client is not read from meanwhile.
        std::deque<QByteArray> held;
        Radio::RadioType awaitedRadio = Radio::None; // the radio the first held frame waits for
    };
    struct Listener
    {
        std::unique_ptr<QTcpServer> server;
        std::unique_ptr<QSocketNotifier> acceptNotifier; // on the server's socket, once it listens
    };

    bool listenOn(const ServerOptions::Address& address);
    void onAcceptReady(Listener& listener);
    void refuseAtAccept(int fd);
    void startTls(QSslSocket* socket);
    void handOver(QTcpSocket* tcp);
    bool countsClosures() const;
    void onOriginCheck(QWebSocketCorsAuthenticator* authenticator);
    void onHandshakeEnded(QPointer<QTcpSocket> tcp);
    void onHandshakeExpired(QTcpSocket* tcp);
    void dropHandshake(QTcpSocket* tcp);
    void refuse(QWebSocket* socket);
    void onTokensReloaded();
    void discard(QWebSocket* socket, QTcpSocket* tcp);
    void onClientClosed(QWebSocket* socket);
    void pauseAccepting(int error);
    void addClient(QWebSocket* socket);
    void onClientDisconnected(QPointer<QWebSocket> socket);
    std::vector<std::unique_ptr<Client>>::iterator removeClient(std::vector<std::unique_ptr<Client>>::iterator found);
    void handleMessage(Client& client, const QByteArray& data);
    bool dispatch(Client& client, const QByteArray& data);
    bool transmit(Client& client, const AbstractHostDevice::WirelessData& frame);
    bool radioAwaited(Radio::RadioType radio) const;
    void holdBack(Client& client, const QByteArray& data);
    void serveWaiting();
    bool serveHeld(Client& client);
    void setReading(Client& client, bool on);
    void sendOpenStatus(Client& client);
    void sendMessage(Client& client, const QByteArray& message);
    void send(Client& client, const QByteArray* frames, int count);
    void afterInputTurn(Client& client);
    void checkBacklog(Client& client);
    void reportClientCount();
    // Sends the frames received so far to every client; the broadcast at the end of the turn
    // also drops clients that are gone.
    void flushBroadcasts(bool removeGone);

    const ServerOptions options;
    QWebSocketServer webSocketServer;
    // Declared after the WebSocket server, so that they go first: connections still in their
    // handshake are children of the TCP server that accepted them.
    std::vector<std::unique_ptr<Listener>> listeners;
    QString listenError;
    HandshakeTracker handshakes; // accepted, not yet clients
    int originRefusals = 0; // handshakes refused for their origin whose connection has not yet ended
    QTimer acceptPause;
    BurstLog acceptErrors;
    BurstLog handshakeExpiries;
    BurstLog handshakeRefusals;
    mutable QMutex clientsLock;
    std::vector<std::unique_ptr<Client>> clients;
    // Clients with a frame waiting for room in its radio's transmit queue, in the order they
    // came to wait; they are served in that order as room appears.
    std::vector<Client*> waiting;
    // Frames of received radio frames, encoded once for every client and sent together at the
    // end of the turn, or before anything else goes to a client.
    std::vector<QByteArray> broadcasts;
    bool flushQueued = false;
    WirelessListener listener;
};
