#include "mqtt/mqttbridge.h"

#include "lora/seriallorahostdevice.h"
#include "mqtt/mqttcontract.h"
#include "server/networkedhostdeviceserver.h"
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
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray framePayload(const MqttSettings& settings, const QString& time, QLatin1String radio,
                        const AbstractHostDevice::WirelessData& frame)
{
    QJsonObject o;
    o.insert(Key::Time, time);
    o.insert(Key::Gateway, settings.gatewayId);
    o.insert(Key::Radio, radio);
    o.insert(Key::Bytes, QString::fromLatin1(frame.data.toHex()));
    o.insert(Key::Rssi, int(frame.rssi));
    o.insert(Key::Decoded, FrameJson::decoded(frame.type, frame.data));
    return compact(o);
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
    if (!hex.match(QString::fromLatin1(digits)).hasMatch()) {
        error = QStringLiteral("not hex: %1").arg(QString::fromLatin1(digits.left(64)));
        return false;
    }
    if (digits.size() % 2 != 0) {
        error = QStringLiteral("odd number of hex digits");
        return false;
    }
    bytes = QByteArray::fromHex(digits);
    return true;
}

// {"bytes": "HEX"} or the bare hex digits. The object form is matched as text: the frame
// needs no more of JSON than that, and Qt's parser is kept away from what any publisher sends.
bool readFrame(const QByteArray& payload, QByteArray& bytes, QString& error)
{
    static const QRegularExpression object(QStringLiteral("^\\s*\\{\\s*\"bytes\"\\s*:\\s*\"([^\"\\\\]*)\"\\s*\\}\\s*$"));
    const QByteArray text = payload.trimmed();
    if (text.startsWith('{')) {
        const QRegularExpressionMatch match = object.match(QString::fromUtf8(text));
        if (!match.hasMatch()) {
            error = QStringLiteral("expected {\"bytes\": \"HEX\"} or hex digits");
            return false;
        }
        return readHex(match.captured(1).toLatin1(), bytes, error);
    }
    return readHex(text, bytes, error);
}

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

MqttBridge::MqttBridge(const MqttSettings& settings, HostDevice& manager, Transmit transmit, QObject* parent)
    : QObject(parent), settings(settings), manager(manager), transmit(std::move(transmit))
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
                                     framePayload(settings, utcNow(), mrf ? Mrf : Lora, frame));
            },
            Qt::DirectConnection);
    connect(&manager, &HostDevice::deviceStateChanged, this, &MqttBridge::publishState);
    connect(&manager, &HostDevice::configuredDevicesChanged, this, &MqttBridge::publishState);
    publishState();
}

MqttBridge::~MqttBridge() = default;

std::unique_ptr<MqttBridge> MqttBridge::attach(const MqttSettings& settings, NetworkedHostDeviceServer& server)
{
    NetworkedHostDeviceServer* gateway = &server;
    auto bridge = std::make_unique<MqttBridge>(
            settings, server.hostDevice(),
            [gateway](const AbstractHostDevice::WirelessData& frame) { return gateway->transmitOrDrop(frame); });
    HostDevice* manager = &server.hostDevice();
    connect(bridge.get(), &MqttBridge::configurationReceived, &server, &NetworkedHostDeviceServer::applyConfiguration);
    connect(bridge.get(), &MqttBridge::promiscuousRequested, &server,
            [manager](bool on) { manager->setPromiscuous(on); });
    return bridge;
}

QByteArray MqttBridge::statePayload() const
{
    bool mrfAttached = false;
    bool loraAttached = false;
    for (const HostDevice::DeviceStatus& status : manager.getStatus()) {
        if (status.type == HostDevice::DeviceType::Mrf)
            mrfAttached = mrfAttached || status.open;
        else if (status.type == HostDevice::DeviceType::Lora)
            loraAttached = loraAttached || status.open;
    }
    // Devices are only replaced on this thread, so the pointer holds for the call.
    QJsonValue port = QJsonValue::Null;
    const auto* lora = qobject_cast<const SerialLoRaHostDevice*>(manager.deviceByType(HostDevice::DeviceType::Lora, 0));
    if (loraAttached && lora && !lora->openedPort().isEmpty())
        port = lora->openedPort();

    QJsonObject mrf;
    mrf.insert(Key::Attached, mrfAttached);
    QJsonObject loraState;
    loraState.insert(Key::Attached, loraAttached);
    loraState.insert(Key::Port, port);
    QJsonObject radios;
    radios.insert(Mrf, mrf);
    radios.insert(Lora, loraState);
    QJsonObject state;
    state.insert(Key::Online, true);
    state.insert(Key::Open, manager.isOpen());
    state.insert(Key::Radios, radios);
    return compact(state);
}

void MqttBridge::publishState()
{
    client->setRetained(settings.topic(Topic::State), statePayload());
}

void MqttBridge::onMessage(const MqttClient::Message& message)
{
    const QString& topic = message.topic;
    if (message.payload.size() > MaxCommandSize) {
        refuse(topic, QStringLiteral("payload of %1 bytes, more than %2").arg(message.payload.size()).arg(MaxCommandSize));
        return;
    }
    const bool txMrf = topic == settings.topic(Topic::TxMrf);
    if (txMrf || topic == settings.topic(Topic::TxLora)) {
        // A retained frame would go on air again at every start of the gateway.
        if (message.retained) {
            refuse(topic, QStringLiteral("retained frames are not sent"));
            return;
        }
        QByteArray bytes;
        QString error;
        if (!readFrame(message.payload, bytes, error)) {
            refuse(topic, error);
            return;
        }
        // Nothing here may wait for a radio, nor keep frames for one: what finds no room is refused.
        if (!transmit(AbstractHostDevice::WirelessData(txMrf ? Radio::MRF : Radio::LoRa, bytes, 0)))
            refuse(topic, QStringLiteral("transmit queue full"));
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

// A retained message comes again with every subscription, so at every reconnect; the same
// payload as the one applied last changes nothing the broker asked for.
bool MqttBridge::isRepeat(const MqttClient::Message& message) const
{
    const auto found = applied.constFind(message.topic);
    return message.retained && found != applied.constEnd() && *found == message.payload;
}

void MqttBridge::refuse(const QString& topic, const QString& error)
{
    qWarning().noquote() << QStringLiteral("MQTT command on %1 refused: %2").arg(topic, error);
    QJsonObject event;
    event.insert(Key::Time, utcNow());
    event.insert(Key::Topic, topic);
    event.insert(Key::Error, error);
    client->publish(settings.topic(Topic::Events), compact(event));
}
