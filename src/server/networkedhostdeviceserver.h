#pragma once

#include "hostdevice/abstracthostdevice.h"
#include "server/broadcastwriter.h"
#include "server/clientconnection.h"
#include "server/closereason.h"
#include "server/connectionacceptor.h"
#include "server/jsonclients.h"
#include "server/requestdispatcher.h"
#include "server/serveroptions.h"
#include "server/transmittracker.h"
#include "server/wirelesslistener.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocket>

#include <memory>
#include <vector>

// The service's root object: accepts WebSocket clients, turns their command messages into
// calls on the host-device manager, and pushes received frames and state changes to them.
//
// Its rooms: ConnectionAcceptor takes a connection up to the moment it is a client (and ends
// those that never get there); ClientConnection is one client, with what it may send per turn
// and what may be queued for it (and ends the clients that break those bounds);
// RequestDispatcher carries out a client's messages; BroadcastWriter batches received frames;
// JsonClients speaks to the clients that offered the JSON subprotocol.
// The server holds the client list and joins them.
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
    static constexpr qint64 MaxIncomingSize = ClientConnection::MaxIncomingSize;
    using CloseReason = ServerClose::Reason;

    explicit NetworkedHostDeviceServer(QObject* parent = nullptr, quint16 port = DefaultPort);
    // Listens where the options say, on `port` for every address when they name none.
    explicit NetworkedHostDeviceServer(const ServerOptions& options, QObject* parent = nullptr,
                                       quint16 port = DefaultPort);
    ~NetworkedHostDeviceServer() override;

    // False when an address could not be had; the reason is in errorString().
    bool isListening() const { return acceptor.isListening(); }
    QString errorString() const { return acceptor.errorString(); }
    // The port of the first address.
    quint16 serverPort() const { return acceptor.serverPort(); }
    QVector<ServerOptions::Address> listeningAddresses() const { return acceptor.listeningAddresses(); }
    int clientCount() const;
    // Connections accepted that are not yet clients.
    int handshakeCount() { return acceptor.handshakeCount(); }
    WirelessListener& wirelessListener() { return listener; }
    HostDevice& hostDevice() { return listener.hostDevice(); }

    // For senders that want to hear what became of their frames.
    TransmitTracker& transmitTracker() { return transmissions; }
    // For senders that cannot wait: see RequestDispatcher::transmitOrDrop.
    bool transmitOrDrop(const AbstractHostDevice::WirelessData& frame) { return dispatcher.transmitOrDrop(frame); }

public slots:
    // What a ConfigWrite does.
    void applyConfiguration(const HostDeviceConfig& config);
    // What a Promiscuous message does while a radio is open.
    void setPromiscuous(bool on);

signals:
    // For those who watch the server (metrics); nothing of theirs runs while none is connected.
    void clientCountChanged(int count);
    void messageReceived(quint8 tag);
    void clientClosed(NetworkedHostDeviceServer::CloseReason reason);
    // Something the radios' state shows may have changed: a device, a configuration, the
    // promiscuous switch, a transmit queue. Many times a second while frames go out.
    void stateMayHaveChanged();

private slots:
    void onNewConnection();
    void onBinaryReceived(QWebSocket* socket, QByteArray data);
    void onWirelessBytesReceived(AbstractHostDevice::WirelessData data);
    void onDeviceStatusChanged();

private:
    using Clients = std::vector<std::unique_ptr<ClientConnection>>;

    void addClient(const ConnectionAcceptor::Admitted& admitted);
    bool countsClosures() const;
    void onTokensReloaded();
    void onClientDisconnected(ClientConnection* client);
    Clients::iterator removeClient(Clients::iterator found);
    void handleMessage(ClientConnection& client, const QByteArray& data);
    void sendMessage(ClientConnection& client, const QByteArray& message);
    void reportClientCount();
    void noteStateChange();
    // Sends the frames received so far to every client; the broadcast at the end of the turn
    // also drops clients that are gone.
    void flushBroadcasts(bool removeGone);

    const ServerOptions options;
    ConnectionAcceptor acceptor;
    mutable QMutex clientsLock;
    Clients clients;
    BroadcastWriter broadcasts;
    WirelessListener listener;
    RequestDispatcher dispatcher;
    TransmitTracker transmissions;
    JsonClients json;
};
