#pragma once

#include "mqtt/mqttsettings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QThread;

// One connection to an MQTT broker, kept up for as long as the object lives. A work thread
// of its own connects, reconnects with a growing pause (1 s up to 30 s) and does all the
// broker's input and output; the calls below only queue, so no caller ever waits for the
// broker. Received frames are published in order and kept, up to a limit, while the broker
// is away; the oldest go first when that limit is reached.
class MqttClient
{
public:
    struct Message
    {
        QString topic;
        QByteArray payload;
        bool retained = false;
    };
    // Called on the work thread for every message of a subscribed topic.
    using MessageHandler = std::function<void(const Message&)>;

    // Subscribes to `subscriptions` (QoS 1) on every connect; `willTopic` gets `willPayload`,
    // retained, when the connection ends without a goodbye.
    MqttClient(const MqttSettings& settings, const QStringList& subscriptions, const QString& willTopic,
               const QByteArray& willPayload, MessageHandler handler);
    ~MqttClient();

    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Any thread. Published at the frame QoS of the settings, in the order of the calls.
    void publishFrame(const QString& topic, const QByteArray& payload);
    // Any thread. Retained, QoS 1; published now when connected and again after every connect.
    void setRetained(const QString& topic, const QByteArray& payload);
    // Any thread. QoS 1, not retained; dropped while the broker is away.
    void publish(const QString& topic, const QByteArray& payload);

    bool isConnected() const;

    // Received frames the broker may have in flight before they are kept back.
    static constexpr int MaxInFlight = 1000;

    struct Shared;

private:
    std::shared_ptr<Shared> shared;
    QThread* thread = nullptr;
};
