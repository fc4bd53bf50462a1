/*
 * Callbacks on the library's thread record incoming messages and acknowledged message ids under
 * one mutex, and the broker's connect answer in an atomic. The test's thread polls that state
 * through QTest::qWaitFor, which keeps its events running meanwhile. connect() creates the library
 * handle, so it has to succeed before subscribe() or publish() is called. Collected messages stay
 * in the list until clear().
 */
#pragma once

// An MQTT client for tests: libmosquitto with its own thread, collecting every message of
// its subscriptions and publishing with an acknowledgement awaited.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QTest>

#include <mosquitto.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

class MqttTestClient
{
public:
    struct Options
    {
        QString host = QStringLiteral("127.0.0.1");
        int port = 1883;
        QString clientId; // empty: one made up by the library (then the session is always clean)
        bool cleanSession = true;
        QString username;
        QString password;
        QString caFile; // TLS when set
    };

    struct Message
    {
        QString topic;
        QByteArray payload;
        bool retained = false;
    };

    // Milliseconds. It limits the waits for the connect answer and for acknowledgements, and is
    // the default for waitFor().
    static constexpr int Deadline = 30000;

    MqttTestClient()
    {
        // The library's initialisation is global and not thread-safe, so all instances share one
        // flag.
        static std::once_flag once;
        std::call_once(once, [] { mosquitto_lib_init(); });
    }
    ~MqttTestClient()
    {
        if (!mosq)
            return;
        // The order matters: without force, mosquitto_loop_stop waits for the thread, which ends
        // only after a disconnect. Once it has ended, no callback can reach the members and the
        // handle can go.
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }

    // The library holds this object's address as callback data, and the destructor frees the
    // handle, so a copy would break both.
    MqttTestClient(const MqttTestClient&) = delete;
    MqttTestClient& operator=(const MqttTestClient&) = delete;

    // Connects and waits for the broker's answer; reconnects by itself after that.
    bool connect(const Options& options)
    {
        const QByteArray id = options.clientId.toUtf8();
        mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), options.cleanSession, this);
        if (!mosq)
            return false;
        if (!options.username.isEmpty())
            mosquitto_username_pw_set(mosq, options.username.toUtf8().constData(),
                                      options.password.isEmpty() ? nullptr : options.password.toUtf8().constData());
        // mosquitto_tls_set returns 0 on success, so any other value ends the connect.
        if (!options.caFile.isEmpty()
            && mosquitto_tls_set(mosq, options.caFile.toLocal8Bit().constData(), nullptr, nullptr, nullptr, nullptr))
            return false;
        mosquitto_reconnect_delay_set(mosq, 1, 1, false);
        // The callbacks are set before connecting, so the broker's first answer cannot slip past
        // them.
        mosquitto_connect_callback_set(mosq, [](mosquitto*, void* self, int rc) {
            static_cast<MqttTestClient*>(self)->connack = rc;
        });
        mosquitto_publish_callback_set(mosq, [](mosquitto*, void* self, int mid) {
            auto* client = static_cast<MqttTestClient*>(self);
            QMutexLocker locker(&client->mutex);
            client->acknowledged.insert(mid);
        });
        mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* self, int mid, int, const int*) {
            auto* client = static_cast<MqttTestClient*>(self);
            QMutexLocker locker(&client->mutex);
            client->acknowledged.insert(mid);
        });
        // The library frees the message after the callback, so topic and payload are copied here.
        mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* client = static_cast<MqttTestClient*>(self);
            QMutexLocker locker(&client->mutex);
            client->received.append(Message{QString::fromUtf8(m->topic),
                                            QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
        });
        if (mosquitto_connect(mosq, options.host.toUtf8().constData(), options.port, 30) != MOSQ_ERR_SUCCESS)
            return false;
        if (mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS)
            return false;
        // -1 means no answer yet and 0 means accepted. A refusal such as 5 ends the wait too, but
        // gives false.
        return QTest::qWaitFor([this] { return connack >= 0; }, Deadline) && connack == 0;
    }

    bool subscribe(const QString& topic, int qos = 1)
    {
        int mid = 0;
        if (mosquitto_subscribe(mosq, &mid, topic.toUtf8().constData(), qos) != MOSQ_ERR_SUCCESS)
            return false;
        return awaitAck(mid);
    }

    bool publish(const QString& topic, const QByteArray& payload, bool retain = false, int qos = 1)
    {
        int mid = 0;
        if (mosquitto_publish(mosq, &mid, topic.toUtf8().constData(), payload.size(), payload.constData(), qos, retain)
            != MOSQ_ERR_SUCCESS)
            return false;
        // At QoS 0 the broker acknowledges nothing, so true then means only that the library took
        // the message.
        return qos == 0 || awaitAck(mid);
    }

    // A list of its own: one sharing the collected list's data would race the library's
    // thread appending to it.
    QList<Message> messages() const
    {
        QMutexLocker locker(&mutex);
        QList<Message> copy;
        copy.reserve(received.size());
        for (const Message& m : received)
            copy.append(m);
        return copy;
    }
    QList<Message> messages(const QString& topic) const
    {
        // Topics are compared exactly; a wildcard filter matches nothing here.
        QList<Message> found;
        for (const Message& m : messages()) {
            if (m.topic == topic)
                found.append(m);
        }
        return found;
    }
    void clear()
    {
        QMutexLocker locker(&mutex);
        received.clear();
    }
    // Waits for a message of the topic that satisfies the test; returns it (or an empty one).
    Message waitFor(const QString& topic, const std::function<bool(const Message&)>& test = nullptr,
                    int timeoutMs = Deadline)
    {
        // Messages collected before the call count too, and the oldest match wins. The test runs
        // on copies, without the mutex held.
        Message found;
        (void)QTest::qWaitFor(
            [&] {
                for (const Message& m : messages(topic)) {
                    if (!test || test(m)) {
                        found = m;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }

private:
    bool awaitAck(int mid)
    {
        // An acknowledgement that arrives before this call is not lost, as its id is already in
        // the set.
        return QTest::qWaitFor(
            [this, mid] {
                QMutexLocker locker(&mutex);
                return acknowledged.count(mid) > 0;
            },
            Deadline);
    }

    mosquitto* mosq = nullptr;
    std::atomic<int> connack{-1};
    mutable QMutex mutex;
    QList<Message> received;
    std::set<int> acknowledged;
};
