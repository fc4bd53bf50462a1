#include "mqtt/mqttbridge.h"

#include "mqtt/mqttcontract.h"
#include "server/gatewaystate.h"
#include "server/networkedhostdeviceserver.h"
#include "server/transmittracker.h"
#include "sniffer/framejson.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>

namespace {

using namespace MqttContract;

QString utcNow()
{
    return FrameJson::utcTime(QDateTime::currentDateTimeUtc());
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Hex digits, two a byte; blanks around them are allowed.
bool readHex(const QByteArray& text, QByteArray& bytes, QString& error)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]+$"));
    const QByteArray digits = text.trimmed();
    if (digits.isEmpty()) {
        error = QStringLiteral("no frame bytes");
        return false;
    }
    // fromHex() skips characters that are not hex digits, so without this check a mistyped text
    // would silently become a different frame.
    if (!hex.match(QString::fromLatin1(digits)).hasMatch()) {
        // Only the first 64 characters are quoted, which keeps the warning and the event short.
        error = QStringLiteral("not hex: %1").arg(QString::fromLatin1(digits.left(64)));
        return false;
    }
    // fromHex() would take an odd digit as if a zero stood before it: "123" would become the bytes
    // 01 23.
    if (digits.size() % 2 != 0) {
        error = QStringLiteral("odd number of hex digits");
        return false;
    }
    bytes = QByteArray::fromHex(digits);
    return true;
}

// {"bytes": "HEX"}, {"id": ID, "bytes": "HEX"} with an id that is a string or a number, or the
// bare hex digits. `id` stays undefined without one.
bool readFrame(const QByteArray& payload, QByteArray& bytes, QJsonValue& id, QString& error)
{
    const QByteArray text = payload.trimmed();
    if (!text.startsWith('{'))
        return readHex(text, bytes, error);
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    const QJsonValue hex = object.value(Key::Bytes);
    id = object.value(Key::Id);
    const bool onlyKnownKeys = object.size() == (id.isUndefined() ? 1 : 2);
    if (!hex.isString() || !onlyKnownKeys || !(id.isUndefined() || id.isString() || id.isDouble())) {
        error = QStringLiteral("expected {\"bytes\": \"HEX\"} or hex digits");
        return false;
    }
    return readHex(hex.toString().toLatin1(), bytes, error);
}

// Leaves `on` untouched when the word is not known, so the result must be checked first.
bool readSwitch(const QByteArray& payload, bool& on)
{
    const QByteArray word = payload.trimmed().toLower();
    if (word == "on" || word == "true" || word == "1")
        on = true;
    else if (word == "off" || word == "false" || word == "0")
        on = false;
    else
        return false;
    return true;
}

} // namespace

MqttBridge::MqttBridge(const MqttSettings& settings, HostDevice& manager, Transmit transmit, TransmitTracker* tracker,
                       QObject* parent)
    : QObject(parent), settings(settings), manager(manager), transmit(std::move(transmit)), tracker(tracker)
{
    AbstractHostDevice::registerMetaTypes();
    const QStringList subscriptions{settings.topic(Topic::TxMrf), settings.topic(Topic::TxLora),
                                    settings.topic(Topic::Config), settings.topic(Topic::Promiscuous)};
    QPointer<MqttBridge> self(this);
    client = std::make_shared<MqttClient>(
        settings, subscriptions, settings.topic(Topic::State), QByteArray(OfflineState),
        [self](const MqttClient::Message& message) {
            // On the client's thread; commands are carried out on the manager's.
            QMetaObject::invokeMethod(self, [self, message] {
                if (self)
                    self->onMessage(message);
            }, Qt::QueuedConnection);
        });

    // Frames are taken on the radio's own thread, stamped on arrival and queued for the
    // broker without passing through the event loop that serves the WebSocket clients.
    connect(&manager, &HostDevice::packetReceived, this,
            [client = client, settings = settings](const AbstractHostDevice::WirelessData& frame) {
                if (frame.type != Radio::MRF && frame.type != Radio::LoRa)
                    return;
                const bool mrf = frame.type == Radio::MRF;
                client->publishFrame(settings.topic(mrf ? Topic::RxMrf : Topic::RxLora),
                                     compact(FrameJson::received(utcNow(), settings.gatewayId, frame.type,
                                                                 frame.data, frame.rssi)));
            },
            Qt::DirectConnection);
    connect(&manager, &HostDevice::deviceStateChanged, this, &MqttBridge::publishState);
    connect(&manager, &HostDevice::configuredDevicesChanged, this, &MqttBridge::publishState);
    stateDelay.setSingleShot(true);
    stateDelay.setInterval(StateDelayMs);
    connect(&stateDelay, &QTimer::timeout, this, &MqttBridge::publishState);
    publishState();
}

MqttBridge::~MqttBridge() = default;

std::unique_ptr<MqttBridge> MqttBridge::attach(const MqttSettings& settings, NetworkedHostDeviceServer& server)
{
    NetworkedHostDeviceServer* gateway = &server;
    auto bridge = std::make_unique<MqttBridge>(
            settings, server.hostDevice(),
            [gateway](const AbstractHostDevice::WirelessData& frame) { return gateway->transmitOrDrop(frame); },
            &server.transmitTracker());
    connect(bridge.get(), &MqttBridge::configurationReceived, &server, &NetworkedHostDeviceServer::applyConfiguration);
    connect(bridge.get(), &MqttBridge::promiscuousRequested, &server, &NetworkedHostDeviceServer::setPromiscuous);
    connect(&server, &NetworkedHostDeviceServer::stateMayHaveChanged, bridge.get(), &MqttBridge::scheduleState);
    return bridge;
}

QByteArray MqttBridge::statePayload() const
{
    QJsonObject state = GatewayState::read(manager);
    state.insert(Key::Online, true);
    return compact(state);
}

void MqttBridge::scheduleState()
{
    if (!stateDelay.isActive())
        stateDelay.start();
}

void MqttBridge::publishState()
{
    const QByteArray state = statePayload();
    if (state == publishedState)
        return;
    publishedState = state;
    client->setRetained(settings.topic(Topic::State), state);
}

void MqttBridge::onMessage(const MqttClient::Message& message)
{
    const QString& topic = message.topic;
    if (message.payload.size() > MaxCommandSize) {
        refuse(topic, QStringLiteral("payload of %1 bytes, more than %2").arg(message.payload.size()).arg(MaxCommandSize));
        return;
    }
    if (topic == settings.topic(Topic::TxMrf) || topic == settings.topic(Topic::TxLora)) {
        onFrame(topic, message);
    } else if (topic == settings.topic(Topic::Config)) {
        // An empty message is how a retained configuration is cleared: nothing to apply.
        if (message.payload.trimmed().isEmpty()) {
            applied.remove(topic);
            return;
        }
        if (isRepeat(message))
            return;
        QString error;
        const HostDeviceConfig config = HostDeviceConfig::fromJson(message.payload, &error);
        if (!error.isEmpty()) {
            refuse(topic, error);
            return;
        }
        applied.insert(topic, message.payload);
        emit configurationReceived(config);
    } else if (topic == settings.topic(Topic::Promiscuous)) {
        if (message.payload.trimmed().isEmpty()) {
            applied.remove(topic);
            return;
        }
        if (isRepeat(message))
            return;
        bool on = false;
        if (!readSwitch(message.payload, on)) {
            refuse(topic, QStringLiteral("expected on or off"));
            return;
        }
        applied.insert(topic, message.payload);
        emit promiscuousRequested(on);
    }
}

void MqttBridge::onFrame(const QString& topic, const MqttClient::Message& message)
{
    // A retained frame would go on air again at every start of the gateway.
    if (message.retained) {
        refuse(topic, QStringLiteral("retained frames are not sent"));
        return;
    }
    QByteArray bytes;
    QJsonValue id(QJsonValue::Undefined);
    QString error;
    if (!readFrame(message.payload, bytes, id, error)) {
        refuse(topic, error);
        return;
    }
    const bool mrf = topic == settings.topic(Topic::TxMrf);
    if (tracker && !id.isUndefined()) {
        // Its progress, to whoever published it; a frame refused is told there, not in events.
        const std::shared_ptr<MqttClient> publisher = client;
        const QString acks = settings.topic(Topic::TxAck);
        tracker->send(this, id, mrf ? Mrf : Lora, QString::fromLatin1(bytes.toHex()),
                      [publisher, acks](const QJsonObject& tx) { publisher->publish(acks, compact(tx)); });
        return;
    }
    // Nothing here may wait for a radio, nor keep frames for one: what finds no room is refused.
    if (!transmit(AbstractHostDevice::WirelessData(mrf ? Radio::MRF : Radio::LoRa, bytes, 0)))
        refuse(topic, QStringLiteral("transmit queue full"));
}

// A retained message comes again with every subscription, so at every reconnect; the same
// payload as the one applied last changes nothing the broker asked for.
bool MqttBridge::isRepeat(const MqttClient::Message& message) const
{
    const auto found = applied.constFind(message.topic);
    return message.retained && found != applied.constEnd() && *found == message.payload;
}

// Uses publish() where the state uses setRetained(), as a refusal is a passing event. The sender
// learns of it only by listening on the events topic, where the command's topic and the error are
// given.
void MqttBridge::refuse(const QString& topic, const QString& error)
{
    qWarning().noquote() << QStringLiteral("MQTT command on %1 refused: %2").arg(topic, error);
    QJsonObject event;
    event.insert(Key::Time, utcNow());
    event.insert(Key::Topic, topic);
    event.insert(Key::Error, error);
    client->publish(settings.topic(Topic::Events), compact(event));
}
