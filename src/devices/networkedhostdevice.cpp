/*
 * Presents a radio device at the far end of a WebSocket as a local AbstractHostDevice. The socket
 * lives on its own thread, and other threads reach it through queued calls and the
 * postToWebSocketThread signal. A readable incoming message goes two ways: queued to
 * onMessageReceived, which turns it into device signals, and into a one-message slot under
 * replyMutex, where getReply waits for it. A timer asks for the remote state or reconnects, at
 * growing intervals, until the remote counts as open.
 */
#include "devices/networkedhostdevice.h"

#include "devices/wireprotocol.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QWebSocket>

namespace {

// Limits the wait for the socket thread in the constructor, and two waits in a row in the
// destructor, which can thus take about 8 seconds before it terminates the thread.
constexpr int kStopWaitMs = 4000;
constexpr int kSendReplyTimeoutMs = 60000;
constexpr int kStatusReplyTimeoutMs = 1000;
constexpr int kBaseIntervalMs = 500;

using WireProtocol::message;

} // namespace

NetworkedHostDevice::NetworkedHostDevice(const QString& url, QObject* parent)
    : AbstractHostDevice(parent)
{
    AbstractHostDevice::registerMetaTypes();
    qRegisterMetaType<NetworkedHostDevice::CommandHeader>();

    connect(&socketThread, &QThread::started, this, &NetworkedHostDevice::createSocket,
            Qt::DirectConnection);
    // The socket must die on its own thread: `finished` is emitted there, before the
    // thread's event dispatcher goes away.
    connect(&socketThread, &QThread::finished, this, [this] {
        if (socket) {
            // Destroying a connected socket can emit disconnected, and a direct connection would
            // then run onDisconnected on an object that is itself being destroyed.
            disconnect(socket.get(), nullptr, this, nullptr);
            socket.reset();
        }
    }, Qt::DirectConnection);
    connect(&statusTimer, &QTimer::timeout, this, &NetworkedHostDevice::onStatusCheck);
    // Emitted on the socket thread but handled on this object's thread, which therefore needs a
    // running event loop. Queuing the tag is why CommandHeader is registered as a metatype above.
    connect(this, &NetworkedHostDevice::messageReceived, this,
            &NetworkedHostDevice::onMessageReceived, Qt::QueuedConnection);

    urlValue = stringToUrl(url);
    socketThread.start(QThread::InheritPriority);
    statusTimer.setInterval(kBaseIntervalMs);

    // A setUrl right after construction must find the socket, or it would be lost.
    if (!socketCreated.tryAcquire(1, kStopWaitMs))
        qWarning() << "Network host device: socket thread did not start in time";
}

NetworkedHostDevice::~NetworkedHostDevice()
{
    statusTimer.stop();

    // Release callers blocked in getReply() and let them leave before members go away.
    {
        QMutexLocker locker(&replyMutex);
        stopping = true;
        replyCondition.wakeAll();
        const QDeadlineTimer deadline(kStopWaitMs);
        // Waiting gives up replyMutex, which the blocked callers need in order to count themselves
        // out.
        while (replyWaiters > 0 && !deadline.hasExpired())
            replyCondition.wait(&replyMutex, deadline);
    }

    if (QWebSocket* ws = socketIfReady()) {
        socketReady.store(false, std::memory_order_release);
        QMetaObject::invokeMethod(ws, "close", Qt::QueuedConnection);
    }
    socketThread.quit();
    if (!socketThread.wait(kStopWaitMs)) {
        qWarning() << "Network host device: socket thread did not stop in time";
        socketThread.terminate();
        socketThread.wait();
        // Its thread is gone without cleaning up; deleting it here is not safe.
        (void)socket.release();
    }
}

QString NetworkedHostDevice::deviceName() const
{
    return QStringLiteral("Networked device (%1)").arg(url().toString());
}

bool NetworkedHostDevice::isOpen() const
{
    return connected && remoteOpen;
}

void NetworkedHostDevice::sendCommand(const AbstractHostDevice::WirelessData& data)
{
    sendMessage(WireProtocol::command(data.type, data.data));

    bool ok = false;
    // Blocks the calling thread. The socket thread must not call this, since it is the one that
    // fills the reply slot.
    getReply(SendSuccessfull, kSendReplyTimeoutMs, &ok);
    if (ok)
        emit packetSent(data);
}

// Returns without waiting; the confirmation surfaces later as packetSent, from onMessageReceived.
void NetworkedHostDevice::queueCommand(const AbstractHostDevice::WirelessData& data)
{
    sendMessage(WireProtocol::command(data.type, data.data));
}

void NetworkedHostDevice::setPromiscuous(bool on)
{
    sendMessage(WireProtocol::promiscuous(on));
}

void NetworkedHostDevice::onCurrentConfigChanged()
{
    const QByteArray json = QJsonDocument::fromVariant(getConfig().toVariant()).toJson(QJsonDocument::Indented);
    sendMessage(message(ConfigWrite, json));
}

QUrl NetworkedHostDevice::stringToUrl(const QString& text) const
{
    const QString prefix = QStringLiteral("ws://");
    QUrl result(text.startsWith(prefix) ? text : prefix + text);
    if (result.isValid() && result.port() == -1)
        result.setPort(DefaultPort);
    return result;
}

void NetworkedHostDevice::setUrl(const QString& url)
{
    {
        // Released before reinit(), because initialize() reads the address through url(), which
        // takes the same mutex.
        QMutexLocker locker(&urlMutex);
        urlValue = stringToUrl(url);
    }
    reinit();
}

QUrl NetworkedHostDevice::url() const
{
    QMutexLocker locker(&urlMutex);
    return urlValue;
}

// The pointer is for posting queued calls only: the socket belongs to socketThread and must not be
// used directly from another one.
QWebSocket* NetworkedHostDevice::socketIfReady() const
{
    // `socket` is written once, before the release store, and not again until the
    // socket thread ends.
    return socketReady.load(std::memory_order_acquire) ? socket.get() : nullptr;
}

void NetworkedHostDevice::initialize()
{
    const QUrl target = url();
    QWebSocket* ws = socketIfReady();
    if (target.isValid() && ws)
        QMetaObject::invokeMethod(ws, "open", Qt::QueuedConnection, Q_ARG(QUrl, target));
}

void NetworkedHostDevice::deinitialize()
{
    if (QWebSocket* ws = socketIfReady())
        QMetaObject::invokeMethod(ws, "close", Qt::QueuedConnection);
}

void NetworkedHostDevice::reinit()
{
    // Both calls are queued to the same thread, so the close runs before the open.
    deinitialize();
    initialize();
}

void NetworkedHostDevice::sendMessage(QByteArray bytes)
{
    // Without a connection the message is dropped, not kept for later.
    if (socketIfReady() && connected)
        emit postToWebSocketThread(bytes);
}

void NetworkedHostDevice::checkRemoteOpen()
{
    sendMessage(message(IsOpen));
}

bool NetworkedHostDevice::isRemoteOpen()
{
    checkRemoteOpen();
    bool ok = false;
    const QByteArray payload = getReply(IsOpen, kStatusReplyTimeoutMs, &ok);
    return ok && countsAsOpen(payload);
}

QByteArray NetworkedHostDevice::getReply(CommandHeader tag, int timeout, bool* ok)
{
    QMutexLocker locker(&replyMutex);
    QByteArray result;
    bool success = false;
    ++replyWaiters;

    // A negative timeout is raised to 0, as QDeadlineTimer would take it to mean waiting forever.
    // A matching reply already in the slot is returned even then.
    const QDeadlineTimer deadline(qMax(0, timeout));
    while (lastReplyTag != tag && !stopping && !deadline.hasExpired())
        replyCondition.wait(&replyMutex, deadline);

    if (lastReplyTag == tag) {
        result = lastReplyPayload;
        // Empties the slot, so that one reply satisfies one caller.
        lastReplyTag = Empty;
        success = true;
    }
    --replyWaiters;
    if (stopping)
        replyCondition.wakeAll(); // the destructor waits for the last waiter to leave

    if (ok)
        *ok = success;
    return result;
}

int NetworkedHostDevice::statusCheckInterval() const
{
    return statusTimer.interval();
}

bool NetworkedHostDevice::isStatusCheckActive() const
{
    return statusTimer.isActive();
}

// Needs two bytes, the first non-zero and the second equal to 2: 01 02 counts as open, while 00
// 02, 01 01 and a lone 01 do not.
bool NetworkedHostDevice::countsAsOpen(const QByteArray& statusPayload)
{
    return statusPayload.size() >= 2 && statusPayload.at(0) != 0 && statusPayload.at(1) == 2;
}

void NetworkedHostDevice::createSocket()
{
    // Has no parent: the unique_ptr owns it, and a QObject's parent must live on the same thread.
    auto ws = std::make_unique<QWebSocket>(QString(), QWebSocketProtocol::Version13, nullptr);
    connect(ws.get(), &QWebSocket::binaryMessageReceived, this,
            &NetworkedHostDevice::onBinaryReceived, Qt::DirectConnection);
    connect(ws.get(), &QWebSocket::connected, this, &NetworkedHostDevice::onConnected,
            Qt::DirectConnection);
    connect(ws.get(), &QWebSocket::disconnected, this, &NetworkedHostDevice::onDisconnected,
            Qt::DirectConnection);
    connect(ws.get(), QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &NetworkedHostDevice::onError, Qt::DirectConnection);
    connect(this, &NetworkedHostDevice::postToWebSocketThread, ws.get(),
            &QWebSocket::sendBinaryMessage, Qt::QueuedConnection);

    socketReady.store(false, std::memory_order_release);
    socket = std::move(ws);
    socketReady.store(true, std::memory_order_release);
    // Comes after the ready flag is set, so the constructor resumes with a socket that
    // socketIfReady() already returns.
    socketCreated.release();
}

void NetworkedHostDevice::onConnected()
{
    // Set before checkRemoteOpen(), whose message sendMessage() would otherwise drop.
    connected = true;
    // A QTimer can only be started from its own thread, and this runs on the socket's.
    QMetaObject::invokeMethod(&statusTimer, "start", Qt::QueuedConnection);
    checkRemoteOpen();
}

void NetworkedHostDevice::onDisconnected()
{
    remoteOpen = false;
    connected = false;
    emit deviceDetached(this);
}

void NetworkedHostDevice::onError(QAbstractSocket::SocketError error)
{
    qWarning() << "Network host device error:" << error;
    emit deviceError(this);
    // Keeps onStatusCheck running after a failed attempt, so that it can try again through
    // reinit().
    QMetaObject::invokeMethod(&statusTimer, "start", Qt::QueuedConnection);
}

void NetworkedHostDevice::onBinaryReceived(QByteArray message)
{
    WireProtocol::Message received;
    if (!WireProtocol::read(message, received))
        return;
    emit messageReceived(received.tag, received.payload);

    QMutexLocker locker(&replyMutex);
    lastReplyTag = received.tag;
    lastReplyPayload = received.payload;
    // Wakes every waiter, since they may want different tags; those whose tag does not match go
    // back to waiting.
    replyCondition.wakeAll();
}

void NetworkedHostDevice::onMessageReceived(NetworkedHostDevice::CommandHeader tag, QByteArray data)
{
    switch (tag) {
    case IsOpen:
        if (countsAsOpen(data)) {
            remoteOpen = true;
            emit deviceAttached(this);
        } else {
            remoteOpen = false;
            emit deviceDetached(this);
        }
        break;
    case Receive:
    case SendSuccessfull:
        // One byte of radio type and at least one of frame: 01 AA BB gives type 1 and the frame AA
        // BB. Shorter messages are ignored.
        if (data.size() >= 2) {
            const WirelessData packet(Radio::RadioType(qint8(data.at(0))), data.mid(1), 0);
            if (tag == Receive)
                emit packetReceived(packet);
            else
                emit packetSent(packet);
        }
        break;
    default:
        break;
    }
}

void NetworkedHostDevice::onStatusCheck()
{
    if (connected) {
        if (remoteOpen) {
            // Open again after retries: the count and interval go back to their starting values
            // and the timer stops, until onConnected or onError starts it.
            if (retryCount > 0) {
                retryCount = 0;
                statusTimer.setInterval(kBaseIntervalMs);
                statusTimer.stop();
            }
            return;
        }
        checkRemoteOpen();
    } else {
        reinit();
    }

    // The longer the remote stays away, the less often we knock.
    switch (retryCount) {
    // Counts without a case keep the interval set before. Checks follow at 500 ms, the fourth
    // (count 3) changes that to 1 second and the eleventh (count 10) to 10 seconds, where it
    // stays.
    case 0: statusTimer.setInterval(kBaseIntervalMs); break;
    case 3: statusTimer.setInterval(1000); break;
    case 10: statusTimer.setInterval(10000); break;
    default: break;
    }
    ++retryCount;
}
