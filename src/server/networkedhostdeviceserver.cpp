#include "server/networkedhostdeviceserver.h"

#include "devices/networkedhostdevice.h"

#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>

#include <algorithm>
#include <cstdint>

namespace {

const QByteArray ProtocolVersion = QByteArray::number(2);

QByteArray tagged(NetworkedHostDevice::CommandHeader tag, const QByteArray& payload = QByteArray())
{
    return char(tag) + payload;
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
    connect(&listener, &WirelessListener::wirelessDataReceived, this,
            &NetworkedHostDeviceServer::onWirelessBytesReceived, Qt::QueuedConnection);
    connect(&listener.hostDevice(), &HostDevice::deviceStateChanged, this,
            &NetworkedHostDeviceServer::onDeviceStatusChanged, Qt::QueuedConnection);

    webSocketServer.setMaxPendingConnections(MaxPendingConnections);
    webSocketServer.listen(QHostAddress::Any, port);
    qDebug() << "Listening on:" << webSocketServer.serverAddress() << "Port:" << webSocketServer.serverPort()
             << QString("(" + webSocketServer.serverUrl().toString() + ")");
}

NetworkedHostDeviceServer::~NetworkedHostDeviceServer()
{
    // Sockets deleted below may still signal; nothing of theirs may reach a half-destroyed server.
    for (const auto& socket : clients)
        socket->disconnect(this);
}

quint16 NetworkedHostDeviceServer::serverPort() const
{
    return webSocketServer.serverPort();
}

int NetworkedHostDeviceServer::clientCount() const
{
    QMutexLocker locker(&clientsLock);
    return int(clients.size());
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
    qDebug() << "New connection to server" << socket->peerAddress() << "Port:" << socket->peerPort()
             << QString("(" + socket->peerName() + ")");
    socket->setParent(nullptr);
    socket->setMaxAllowedIncomingMessageSize(MaxIncomingSize);
    socket->setMaxAllowedIncomingFrameSize(MaxIncomingSize);
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket](const QByteArray& message) { onBinaryReceived(socket, message); });
    // Queued, so that a disconnect signalled from inside a send never meets the clients lock held.
    connect(socket, &QWebSocket::disconnected, this,
            [this, guard = QPointer<QWebSocket>(socket)] { onClientDisconnected(guard); }, Qt::QueuedConnection);
    QMutexLocker locker(&clientsLock);
    clients.emplace_back(socket);
}

void NetworkedHostDeviceServer::onClientDisconnected(QPointer<QWebSocket> socket)
{
    if (!socket)
        return;
    QMutexLocker locker(&clientsLock);
    const auto found = std::find_if(clients.begin(), clients.end(),
                                    [&socket](const auto& client) { return client.get() == socket.data(); });
    if (found == clients.end())
        return; // already removed by a broadcast
    qDebug() << "Removing socket" << socket->peerAddress();
    found->release();
    clients.erase(found);
    socket->deleteLater();
}

void NetworkedHostDeviceServer::onBinaryReceived(QWebSocket* socket, QByteArray data)
{
    if (data.isEmpty())
        return;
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
            sendOpenStatus(socket);
        else
            manager.sendCommand(AbstractHostDevice::WirelessData(Radio::MRF, payload, 0));
        break;
    case NetworkedHostDevice::Receive:
    case NetworkedHostDevice::ConfigRead:
        if (!open)
            sendOpenStatus(socket);
        break;
    case NetworkedHostDevice::ConfigWrite: {
        const HostDeviceConfig config = HostDeviceConfig::fromJson(payload);
        HostDevice::MRFHostConfig mrf;
        mrf.transmit = true;
        mrf.config = config;
        manager.setMRFConfigs({mrf});
        HostDevice::LoraHostConfig lora;
        lora.transmit = true;
        lora.config = config;
        manager.setLoraConfigs({lora});
        if (!open)
            sendOpenStatus(socket);
        break;
    }
    case NetworkedHostDevice::Version:
        socket->sendBinaryMessage(tagged(NetworkedHostDevice::Version, ProtocolVersion));
        if (!open)
            sendOpenStatus(socket);
        break;
    case NetworkedHostDevice::Promiscuous:
        if (!open)
            sendOpenStatus(socket);
        else
            manager.setPromiscuous(!payload.isEmpty() && payload.at(0) != 0);
        break;
    case NetworkedHostDevice::IsOpen:
        sendOpenStatus(socket);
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

void NetworkedHostDeviceServer::sendOpenStatus(QWebSocket* socket)
{
    const char flag = listener.hostDevice().isOpen() ? 1 : 0;
    socket->sendBinaryMessage(tagged(NetworkedHostDevice::IsOpen, QByteArray(1, flag)));
}

void NetworkedHostDeviceServer::onWirelessBytesReceived(AbstractHostDevice::WirelessData data)
{
    const QByteArray message = tagged(NetworkedHostDevice::Receive, QByteArray(1, char(data.type & 0xFF)) + data.data);
    QMutexLocker locker(&clientsLock);
    for (auto it = clients.begin(); it != clients.end();) {
        QWebSocket* socket = it->get();
        // A peer that stops reading would make its socket buffer every frame for good.
        if (socket->isValid() && socket->bytesToWrite() > MaxOutgoingBacklog) {
            qWarning() << "Closing socket that does not read" << socket->peerAddress() << socket->bytesToWrite()
                       << "bytes behind";
            socket->abort();
        }
        if (socket->isValid()) {
            socket->sendBinaryMessage(message);
            ++it;
            continue;
        }
        qDebug() << "Removing socket" << socket->peerAddress();
        it->release();
        it = clients.erase(it);
        socket->deleteLater();
    }
}

void NetworkedHostDeviceServer::onDeviceStatusChanged()
{
    for (const auto& socket : clients)
        sendOpenStatus(socket.get());
}
