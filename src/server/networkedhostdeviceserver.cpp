#include "server/networkedhostdeviceserver.h"

#include "devices/networkedhostdevice.h"
#include "devices/wireprotocol.h"
#include "security/accesspolicy.h"
#include "server/jsoncontract.h"
#include "server/websocketframes.h"

#include <QDebug>
#include <QMetaMethod>
#include <QMutexLocker>

#include <algorithm>
#include <cstdint>

NetworkedHostDeviceServer::NetworkedHostDeviceServer(QObject* parent, quint16 port)
    : NetworkedHostDeviceServer(ServerOptions(), parent, port)
{
}

NetworkedHostDeviceServer::NetworkedHostDeviceServer(const ServerOptions& options, QObject* parent, quint16 port)
    : QObject(parent)
    , options(options)
    , acceptor(options)
    , dispatcher(listener.hostDevice(),
                 [this](ClientConnection& client, const QByteArray& message) { sendMessage(client, message); })
    , transmissions(listener.hostDevice(), dispatcher)
    , json(listener.hostDevice(), dispatcher, transmissions,
           options.gatewayId.isEmpty() ? ServerOptions::defaultGatewayId() : options.gatewayId)
{
    AbstractHostDevice::registerMetaTypes();
    qRegisterMetaType<HostDevice::DeviceType>("HostDevice::DeviceType");

    qDebug() << "Starting networked host-device server";
    connect(&acceptor, &ConnectionAcceptor::newConnection, this, &NetworkedHostDeviceServer::onNewConnection,
            Qt::QueuedConnection);
    connect(&acceptor, &ConnectionAcceptor::closed, this, &NetworkedHostDeviceServer::clientClosed);
    // Direct: the listener already brought the frame to this thread, and the broadcast itself
    // waits for the end of the turn.
    connect(&listener, &WirelessListener::wirelessDataReceived, this,
            &NetworkedHostDeviceServer::onWirelessBytesReceived, Qt::DirectConnection);
    connect(&broadcasts, &BroadcastWriter::due, this, [this] { flushBroadcasts(true); });
    HostDevice& manager = listener.hostDevice();
    connect(&manager, &HostDevice::deviceStateChanged, this, &NetworkedHostDeviceServer::onDeviceStatusChanged,
            Qt::QueuedConnection);
    // Room in a transmit queue, or devices that came or went: frames waiting may go now.
    const auto serveWaiting = [this] {
        dispatcher.serveWaiting();
        noteStateChange();
    };
    connect(&manager, &HostDevice::transmitQueueChanged, this, serveWaiting, Qt::QueuedConnection);
    connect(&manager, &HostDevice::configuredDevicesChanged, this, serveWaiting, Qt::QueuedConnection);
    acceptor.setSubprotocols({JsonContract::Subprotocol});
    connect(&json, &JsonClients::changedState, this, &NetworkedHostDeviceServer::noteStateChange);
    if (options.access && options.access->requiresToken())
        connect(options.access, &AccessPolicy::tokensReloaded, this, &NetworkedHostDeviceServer::onTokensReloaded);
    acceptor.listen(port);
}

NetworkedHostDeviceServer::~NetworkedHostDeviceServer()
{
    // Sockets deleted below may still signal; nothing of theirs may reach a half-destroyed server.
    for (const auto& client : clients)
        client->disconnect(this);
}

int NetworkedHostDeviceServer::clientCount() const
{
    QMutexLocker locker(&clientsLock);
    return int(clients.size());
}

void NetworkedHostDeviceServer::onNewConnection()
{
    while (const std::optional<ConnectionAcceptor::Admitted> admitted = acceptor.nextClient())
        addClient(*admitted);
}

void NetworkedHostDeviceServer::addClient(const ConnectionAcceptor::Admitted& admitted)
{
    QWebSocket* socket = admitted.socket;
    qDebug() << "New connection to server" << socket->peerAddress() << "Port:" << socket->peerPort()
             << QString("(" + socket->peerName() + ")");
    if (!admitted.token.name.isEmpty())
        qDebug() << "Client" << socket->peerAddress() << "came with the token of" << admitted.token.name;
    const bool speaksJson = admitted.subprotocol == JsonContract::Subprotocol;
    auto client = std::make_unique<ClientConnection>(socket, admitted.tcp, admitted.token, !options.tls, speaksJson);
    ClientConnection* record = client.get();
    // The record is the context: nothing of the socket reaches it once it is gone.
    if (speaksJson) {
        connect(socket, &QWebSocket::textMessageReceived, record,
                [this, record](const QString& message) { json.handle(*record, message); });
        connect(socket, &QWebSocket::binaryMessageReceived, record, [this, record] { json.refuseBinary(*record); });
    } else {
        connect(socket, &QWebSocket::binaryMessageReceived, record,
                [this, record](const QByteArray& message) { handleMessage(*record, message); });
    }
    // Queued, so that a disconnect signalled from inside a send never meets the clients lock held.
    connect(socket, &QWebSocket::disconnected, record, [this, record] { onClientDisconnected(record); },
            Qt::QueuedConnection);
    if (countsClosures())
        connect(record, &ClientConnection::closed, this, &NetworkedHostDeviceServer::clientClosed);
    {
        QMutexLocker locker(&clientsLock);
        clients.push_back(std::move(client));
    }
    if (speaksJson)
        json.add(*record);
    reportClientCount();
}

void NetworkedHostDeviceServer::applyConfiguration(const HostDeviceConfig& config)
{
    dispatcher.applyConfiguration(config);
    noteStateChange();
}

void NetworkedHostDeviceServer::setPromiscuous(bool on)
{
    listener.hostDevice().setPromiscuous(on);
    noteStateChange();
}

bool NetworkedHostDeviceServer::countsClosures() const
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&NetworkedHostDeviceServer::clientClosed);
    return isSignalConnected(signal);
}

void NetworkedHostDeviceServer::onTokensReloaded()
{
    // A session lasts no longer than its token: those whose token the file no longer holds end
    // now, the way a client without a valid token is refused. Their records go once the close
    // is done, or after a while without it.
    for (const auto& client : clients) {
        if (client->isConnected() && !options.access->keepsAdmitting(client->token()))
            client->closeWithdrawn();
    }
}

void NetworkedHostDeviceServer::onClientDisconnected(ClientConnection* client)
{
    {
        QMutexLocker locker(&clientsLock);
        const auto found = std::find_if(clients.begin(), clients.end(),
                                        [client](const auto& listed) { return listed.get() == client; });
        if (found == clients.end())
            return; // already removed by a broadcast
        qDebug() << "Removing socket" << client->socket().peerAddress();
        removeClient(found);
    }
    reportClientCount();
}

NetworkedHostDeviceServer::Clients::iterator NetworkedHostDeviceServer::removeClient(Clients::iterator found)
{
    dispatcher.forget(found->get());
    json.remove(found->get());
    (*found)->disconnect(this);
    (*found)->release();
    return clients.erase(found);
}

void NetworkedHostDeviceServer::reportClientCount()
{
    emit clientCountChanged(clientCount());
}

void NetworkedHostDeviceServer::onBinaryReceived(QWebSocket* socket, QByteArray data)
{
    const auto found = std::find_if(clients.begin(), clients.end(),
                                    [socket](const auto& client) { return &client->socket() == socket; });
    if (found != clients.end())
        handleMessage(**found, data);
}

void NetworkedHostDeviceServer::handleMessage(ClientConnection& client, const QByteArray& data)
{
    if (data.isEmpty())
        return;
    const uint8_t tag = uint8_t(data.at(0));
    qDebug() << "New message received from" << client.socket().peerAddress();
    qDebug() << "TAG:" << NetworkedHostDevice::CommandHeader(tag);
    qDebug() << "DATA:" << data.mid(1).toHex();
    emit messageReceived(tag);
    dispatcher.handle(client, data);
    if (tag == NetworkedHostDevice::ConfigWrite || tag == NetworkedHostDevice::Promiscuous)
        noteStateChange();
}

void NetworkedHostDeviceServer::sendMessage(ClientConnection& client, const QByteArray& message)
{
    // Frames received earlier go out first.
    flushBroadcasts(false);
    client.send(WebSocketFrames::binary(message));
}

void NetworkedHostDeviceServer::onWirelessBytesReceived(AbstractHostDevice::WirelessData data)
{
    broadcasts.add(WebSocketFrames::binary(WireProtocol::receive(data.type, data.data)));
    json.frameReceived(data);
}

void NetworkedHostDeviceServer::flushBroadcasts(bool removeGone)
{
    if (!broadcasts.hasPending())
        return;
    const std::vector<QByteArray> frames = broadcasts.take();
    bool removed = false;
    QMutexLocker locker(&clientsLock);
    for (auto it = clients.begin(); it != clients.end();) {
        ClientConnection& client = **it;
        if (client.socket().isValid() || !removeGone) {
            if (!client.speaksJson())
                client.send(frames.data(), int(frames.size()));
            ++it;
            continue;
        }
        qDebug() << "Removing socket" << client.socket().peerAddress();
        it = removeClient(it);
        removed = true;
    }
    locker.unlock();
    if (removed)
        reportClientCount();
}

void NetworkedHostDeviceServer::noteStateChange()
{
    json.stateMayHaveChanged();
    emit stateMayHaveChanged();
}

void NetworkedHostDeviceServer::onDeviceStatusChanged()
{
    dispatcher.serveWaiting();
    flushBroadcasts(false);
    const QByteArray frames = WebSocketFrames::binary(WireProtocol::openStatus(listener.hostDevice().isOpen()));
    for (const auto& client : clients) {
        if (!client->speaksJson())
            client->send(frames);
    }
    noteStateChange();
}
