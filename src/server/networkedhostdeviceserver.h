#pragma once

#include "hostdevice/abstracthostdevice.h"
#include "server/wirelesslistener.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <vector>

// The service's root object: accepts WebSocket clients, turns their command messages into
// calls on the host-device manager, and pushes received frames and state changes to them.
class NetworkedHostDeviceServer : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 DefaultPort = 23100;
    // Largest message or frame a client may send; a bigger one closes that client only.
    static constexpr qint64 MaxIncomingSize = 64 * 1024;
    // A client this far behind in reading the frames sent to it is disconnected.
    static constexpr qint64 MaxOutgoingBacklog = 1024 * 1024;
    // Handshakes completed between two turns of the event loop that the server holds for us.
    static constexpr int MaxPendingConnections = 1024;

    explicit NetworkedHostDeviceServer(QObject* parent = nullptr, quint16 port = DefaultPort);
    ~NetworkedHostDeviceServer() override;

    quint16 serverPort() const;
    int clientCount() const;
    WirelessListener& wirelessListener() { return listener; }
    HostDevice& hostDevice() { return listener.hostDevice(); }

private slots:
    void onNewConnection();
    void onBinaryReceived(QWebSocket* socket, QByteArray data);
    void onWirelessBytesReceived(AbstractHostDevice::WirelessData data);
    void onDeviceStatusChanged();

private:
    void addClient(QWebSocket* socket);
    void sendOpenStatus(QWebSocket* socket);
    void onClientDisconnected(QPointer<QWebSocket> socket);

    QWebSocketServer webSocketServer;
    mutable QMutex clientsLock;
    std::vector<std::unique_ptr<QWebSocket>> clients;
    WirelessListener listener;
};
