#include "mqtt/mqttclient.h"

#include "mqtt/mqtttlscontext.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <mosquitto.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

constexpr int KeepAliveSeconds = 30;
// The longest the work thread waits in the library before it looks at its stop flag.
constexpr int LoopTimeoutMs = 1000;
constexpr int FirstPauseSeconds = 1;
constexpr int LastPauseSeconds = 30;
constexpr int StopWaitMs = 10000;
// An address that takes no connection in this time is given up on for the next one.
constexpr int TcpConnectTimeoutMs = 10000;
// A broker that takes the connection but does not answer is given up on after this.
constexpr int ConnackTimeoutMs = 30000;

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The library reports system errors through errno, which the caller saves right after the call.
QString errorText(int rc, int savedErrno)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

// "connection refused", as it reads in the middle of a line.
QString lowerFirst(QString text)
{
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

QString shownAddress(const QString& address, int port)
{
    return (address.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(address).arg(port);
}

// Every address of `host`, in the order the resolver gives them; empty with `reason` set when
// it has none.
QStringList resolve(const QString& host, QString& reason)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found);
    if (rc != 0) {
        reason = QStringLiteral("%1 does not resolve: %2").arg(host, QString::fromLocal8Bit(gai_strerror(rc)));
        return {};
    }
    QStringList addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0
            && !addresses.contains(QString::fromLatin1(text)))
            addresses.append(QString::fromLatin1(text));
    }
    freeaddrinfo(found);
    if (addresses.isEmpty())
        reason = QStringLiteral("%1 has no address").arg(host);
    return addresses;
}

} // namespace

struct MqttClient::Shared
{
    struct InFlight
    {
        int mid;
        Message message;
    };

    MqttSettings settings;
    QStringList subscriptions;
    QByteArray willTopic;
    QByteArray willPayload;
    mosquitto* mosq = nullptr;
    std::unique_ptr<MqttTlsContext> tls;

    std::atomic<bool> stopping{false};
    std::atomic<bool> up{false};

    // Guards everything below. Taken in the library's callbacks and around every publish of
    // a frame, so that frames reach the library in order; the library never calls back while
    // one of its own calls made under it is running.
    QMutex mutex;
    QWaitCondition wake;
    std::deque<Message> waiting;    // frames not yet handed to the library
    std::deque<InFlight> inFlight;  // handed over, not yet written (QoS 0) or acknowledged (QoS 1)
    quint64 dropped = 0;            // since the last connect
    Message retained;
    bool retainedSent = false;
    int connackCode = -1;
    bool connackSeen = false;
    MessageHandler handler;

    ~Shared()
    {
        if (mosq)
            mosquitto_destroy(mosq);
    }

    enum class Attempt { Connected, Answered, Failed };

    void run();
    bool connectOnce(QString& reason);
    Attempt connectTo(const QString& address, QString& reason);
    bool socketConnected() const;
    bool connectionFailed(int lastErrno, QString& reason) const;
    void pause(int seconds);
    void onConnected(bool wasUp);
    void onLost();
    void drainLocked();
    bool publishLocked(const Message& message, int qos, int* mid);
    void pushFrameLocked(const Message& message);
};

MqttClient::MqttClient(const MqttSettings& settings, const QStringList& subscriptions, const QString& willTopic,
                       const QByteArray& willPayload, MessageHandler handler)
    : shared(std::make_shared<Shared>())
{
    initLibrary();
    shared->settings = settings;
    shared->subscriptions = subscriptions;
    shared->willTopic = willTopic.toUtf8();
    shared->willPayload = willPayload;
    shared->handler = std::move(handler);

    const QByteArray clientId = settings.clientId().toUtf8();
    mosquitto* mosq = mosquitto_new(clientId.constData(), true, shared.get());
    shared->mosq = mosq;
    if (!mosq) {
        qCritical() << "MQTT client could not be created:" << errorText(MOSQ_ERR_ERRNO, errno);
        return;
    }
    // Frames are handed to the library from other threads: it must only queue them and wake
    // its loop, never write on the caller's thread.
    mosquitto_threaded_set(mosq, true);
    // Frames go out one small message at a time: waiting to fill a segment would hold each
    // one until the broker's delayed acknowledgement, some 40 ms.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_will_set(mosq, shared->willTopic.constData(), willPayload.size(), willPayload.constData(), 1, true);
    if (!settings.username.isEmpty()) {
        mosquitto_username_pw_set(mosq, settings.username.toUtf8().constData(),
                                  settings.hasPassword ? settings.password.constData() : nullptr);
    }
    if (settings.tls) {
        // The library gets the context as it is: its own defaults would check the certificate
        // against the address it connects to rather than the broker's name.
        shared->tls = std::make_unique<MqttTlsContext>(settings);
        if (!shared->tls->error().isEmpty()) {
            qWarning().noquote() << "MQTT TLS settings not usable:" << shared->tls->error();
        } else {
            mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, shared->tls->context());
            mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        }
        // The library writes the reason of a failed handshake only to its log.
        mosquitto_log_callback_set(mosq, [](mosquitto*, void* data, int level, const char* text) {
            static const char prefix[] = "OpenSSL Error";
            if (level != MOSQ_LOG_ERR || std::strncmp(text, prefix, sizeof prefix - 1) != 0)
                return;
            const char* reason = std::strrchr(text, ':');
            static_cast<Shared*>(data)->tls->noteFailure(QString::fromUtf8(reason ? reason + 1 : text));
        });
    }

    mosquitto_connect_callback_set(mosq, [](mosquitto*, void* data, int code) {
        auto* s = static_cast<Shared*>(data);
        QMutexLocker locker(&s->mutex);
        s->connackCode = code;
        s->connackSeen = true;
    });
    mosquitto_publish_callback_set(mosq, [](mosquitto*, void* data, int mid) {
        auto* s = static_cast<Shared*>(data);
        QMutexLocker locker(&s->mutex);
        const auto found = std::find_if(s->inFlight.begin(), s->inFlight.end(),
                                        [mid](const Shared::InFlight& f) { return f.mid == mid; });
        if (found != s->inFlight.end())
            s->inFlight.erase(found);
    });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* data, const mosquitto_message* m) {
        auto* s = static_cast<Shared*>(data);
        Message message;
        message.topic = QString::fromUtf8(m->topic);
        message.payload = QByteArray(static_cast<const char*>(m->payload), m->payloadlen);
        message.retained = m->retain;
        QMutexLocker locker(&s->mutex);
        if (s->handler)
            s->handler(message);
    });

    auto worker = shared;
    thread = QThread::create([worker] { worker->run(); });
    thread->setObjectName(QStringLiteral("mqtt"));
    thread->start();
}

MqttClient::~MqttClient()
{
    {
        QMutexLocker locker(&shared->mutex);
        shared->handler = nullptr; // nothing reaches the owner from here on
        shared->stopping = true;
        shared->wake.wakeAll();
    }
    if (!thread)
        return;
    // A goodbye wakes the library's loop. The broker keeps the will to itself then, so the
    // gateway says the same first.
    if (shared->up && shared->mosq) {
        mosquitto_publish(shared->mosq, nullptr, shared->willTopic.constData(), shared->willPayload.size(),
                          shared->willPayload.constData(), 0, true);
        mosquitto_disconnect(shared->mosq);
    }
    if (thread->wait(StopWaitMs)) {
        delete thread;
        return;
    }
    // A name lookup can outlast the wait; the thread keeps what it uses and ends on its own.
    qWarning() << "MQTT client thread still busy; leaving it to end on its own";
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
}

void MqttClient::publishFrame(const QString& topic, const QByteArray& payload)
{
    QMutexLocker locker(&shared->mutex);
    shared->pushFrameLocked(Message{topic, payload, false});
    shared->drainLocked();
}

void MqttClient::setRetained(const QString& topic, const QByteArray& payload)
{
    QMutexLocker locker(&shared->mutex);
    if (shared->retained.topic == topic && shared->retained.payload == payload && shared->retainedSent)
        return;
    shared->retained = Message{topic, payload, true};
    shared->retainedSent = shared->up && shared->publishLocked(shared->retained, 1, nullptr);
}

void MqttClient::publish(const QString& topic, const QByteArray& payload)
{
    QMutexLocker locker(&shared->mutex);
    if (shared->up)
        shared->publishLocked(Message{topic, payload, false}, 1, nullptr);
}

bool MqttClient::isConnected() const
{
    return shared->up;
}

bool MqttClient::Shared::publishLocked(const Message& message, int qos, int* mid)
{
    const QByteArray topic = message.topic.toUtf8();
    const int rc = mosquitto_publish(mosq, mid, topic.constData(), message.payload.size(), message.payload.constData(),
                                     qos, message.retained);
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::Shared::pushFrameLocked(const Message& message)
{
    if (settings.bufferSize == 0) {
        if (!up || int(inFlight.size()) >= MaxInFlight) {
            ++dropped;
            return;
        }
    } else if (int(waiting.size()) >= settings.bufferSize) {
        waiting.pop_front();
        ++dropped;
    }
    waiting.push_back(message);
}

// Hands waiting frames to the library, oldest first, while the broker is there and the
// frames in flight leave room.
void MqttClient::Shared::drainLocked()
{
    while (up && !waiting.empty() && int(inFlight.size()) < MaxInFlight) {
        int mid = 0;
        if (!publishLocked(waiting.front(), settings.qos, &mid))
            return; // the connection is going; the loop finds out and keeps the frame
        inFlight.push_back(InFlight{mid, std::move(waiting.front())});
        waiting.pop_front();
    }
}

void MqttClient::Shared::run()
{
    const QString url = settings.brokerUrl();
    int pauseSeconds = FirstPauseSeconds;
    bool everUp = false;
    bool reported = false; // the current outage has been logged
    while (!stopping) {
        QString reason;
        const bool connected = connectOnce(reason);
        if (stopping)
            break;
        if (connected) {
            onConnected(everUp);
            everUp = true;
            reported = false;
            pauseSeconds = FirstPauseSeconds;
            int rc = MOSQ_ERR_SUCCESS;
            int error = 0;
            while (!stopping && rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop(mosq, LoopTimeoutMs, 1);
                error = errno;
                QMutexLocker locker(&mutex);
                drainLocked();
            }
            onLost();
            if (stopping)
                break;
            reason = errorText(rc, error);
            qWarning().noquote() << QStringLiteral("MQTT connection to %1 lost: %2; reconnecting").arg(url, reason);
            reported = true;
        }
        if (!reported) {
            qWarning().noquote() << QStringLiteral("MQTT broker %1 not reachable: %2; retrying").arg(url, reason);
            reported = true;
        }
        pause(pauseSeconds);
        pauseSeconds = std::min(pauseSeconds * 2, LastPauseSeconds);
    }
    mosquitto_disconnect(mosq);
}

// Tries each address of the broker's name in turn until one answers, as the broker's own tools
// do; `reason` then names what failed at each.
bool MqttClient::Shared::connectOnce(QString& reason)
{
    // Never in the clear when TLS was asked for.
    if (tls && !tls->error().isEmpty()) {
        reason = QStringLiteral("TLS settings not usable: %1").arg(tls->error());
        return false;
    }
    const QStringList addresses = resolve(settings.host, reason);
    QStringList failures;
    for (const QString& address : addresses) {
        if (stopping)
            return false;
        QString why;
        switch (connectTo(address, why)) {
        case Attempt::Connected:
            return true;
        case Attempt::Answered:
            reason = why; // the broker itself said no; its other addresses would say the same
            return false;
        case Attempt::Failed:
            failures.append(QStringLiteral("%1 at %2").arg(why, shownAddress(address, settings.port)));
            break;
        }
    }
    if (!failures.isEmpty())
        reason = failures.join(QStringLiteral(", "));
    return false;
}

// Connects to one address and waits for the broker's answer, running the library's loop meanwhile.
MqttClient::Shared::Attempt MqttClient::Shared::connectTo(const QString& address, QString& reason)
{
    {
        QMutexLocker locker(&mutex);
        connackSeen = false;
        connackCode = -1;
    }
    if (tls)
        tls->takeFailure();
    int rc = mosquitto_connect_async(mosq, address.toUtf8().constData(), settings.port, KeepAliveSeconds);
    int error = errno;
    const QDeadlineTimer connected(TcpConnectTimeoutMs);
    const QDeadlineTimer answer(ConnackTimeoutMs);
    while (rc == MOSQ_ERR_SUCCESS && !stopping) {
        if (connectionFailed(error, reason)) {
            mosquitto_disconnect(mosq);
            return Attempt::Failed;
        }
        if (answer.hasExpired() || (connected.hasExpired() && !socketConnected())) {
            reason = answer.hasExpired() ? QStringLiteral("no answer to the connection request")
                                         : QStringLiteral("no connection within %1 s").arg(TcpConnectTimeoutMs / 1000);
            mosquitto_disconnect(mosq);
            return Attempt::Failed;
        }
        {
            QMutexLocker locker(&mutex);
            if (connackSeen) {
                if (connackCode == 0)
                    return Attempt::Connected;
                reason = QString::fromUtf8(mosquitto_connack_string(connackCode));
                mosquitto_disconnect(mosq);
                return Attempt::Answered;
            }
        }
        rc = mosquitto_loop(mosq, LoopTimeoutMs, 1);
        error = errno;
    }
    {
        QMutexLocker locker(&mutex);
        if (connackSeen && connackCode != 0) {
            reason = QString::fromUtf8(mosquitto_connack_string(connackCode));
            return Attempt::Answered;
        }
    }
    const QString tlsFailure = tls ? tls->takeFailure() : QString();
    reason = tlsFailure.isEmpty() ? lowerFirst(errorText(rc, error)) : QStringLiteral("TLS: %1").arg(tlsFailure.trimmed());
    return Attempt::Failed;
}

// Over TLS the library takes a refused connection for a handshake still waiting and tries again
// for ever; the socket tells. Its error may have been read by the handshake's first write, whose
// errno is then the one left.
bool MqttClient::Shared::connectionFailed(int lastErrno, QString& reason) const
{
    const int fd = mosquitto_socket(mosq);
    if (fd < 0 || socketConnected())
        return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLERR | POLLHUP)))
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0 && lastErrno != EAGAIN && lastErrno != EINPROGRESS)
        error = lastErrno;
    reason = error ? lowerFirst(errorText(MOSQ_ERR_ERRNO, error)) : QStringLiteral("connection closed before it was made");
    return true;
}

bool MqttClient::Shared::socketConnected() const
{
    const int fd = mosquitto_socket(mosq);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

void MqttClient::Shared::pause(int seconds)
{
    QMutexLocker locker(&mutex);
    if (!stopping)
        wake.wait(&mutex, ulong(seconds) * 1000);
}

void MqttClient::Shared::onConnected(bool wasUp)
{
    for (const QString& topic : subscriptions)
        mosquitto_subscribe(mosq, nullptr, topic.toUtf8().constData(), 1);
    quint64 lost = 0;
    {
        QMutexLocker locker(&mutex);
        up = true;
        if (!retained.topic.isEmpty())
            retainedSent = publishLocked(retained, 1, nullptr);
        lost = dropped;
        dropped = 0;
        drainLocked();
    }
    qInfo().noquote() << QStringLiteral("MQTT %1 to %2 as %3")
                             .arg(wasUp ? QStringLiteral("reconnected") : QStringLiteral("connected"),
                                  settings.brokerUrl(), settings.clientId());
    if (lost > 0) {
        qWarning().noquote()
            << QStringLiteral("MQTT buffer was full while the broker was away: %1 received frames dropped").arg(lost);
    }
}

// Frames the library was still to write at QoS 0 go when it reconnects: they are handed over
// again, ahead of those that waited. At QoS 1 the library sends its unacknowledged ones again.
void MqttClient::Shared::onLost()
{
    QMutexLocker locker(&mutex);
    up = false;
    retainedSent = false;
    if (settings.qos == 0) {
        for (auto it = inFlight.rbegin(); it != inFlight.rend(); ++it)
            waiting.push_front(std::move(it->message));
        inFlight.clear();
        while (settings.bufferSize > 0 && int(waiting.size()) > settings.bufferSize) {
            waiting.pop_front();
            ++dropped;
        }
    }
}
