#pragma once

#include "hostdevice/abstracthostdevice.h"
#include "hostdevice/hostdevice.h"
#include "hostdevice/hostdeviceconfig.h"
#include "mqtt/mqttclient.h"
#include "mqtt/mqttsettings.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class NetworkedHostDeviceServer;
class TransmitTracker;

// Puts the gateway on an MQTT broker: every received frame goes out on PREFIX/ID/rx/...,
// the radios' state is kept retained on PREFIX/ID/state, and frames to send, the radio
// configuration and the promiscuous switch come in from the broker. Frames go to `transmit`,
// the other commands leave as signals, to be carried out like a WebSocket client's; payloads
// that are not commands, and frames for which their radio has no room, are refused with a
// warning and a message on PREFIX/ID/events.
class MqttBridge : public QObject
{
    Q_OBJECT
public:
    // Hands a frame on without waiting; false when it was dropped for want of room.
    using Transmit = std::function<bool(const AbstractHostDevice::WirelessData& frame)>;

    // With a tracker, frames that carry an id are followed to their end, and their progress is
    // published on PREFIX/ID/txack.
    MqttBridge(const MqttSettings& settings, HostDevice& manager, Transmit transmit,
               TransmitTracker* tracker = nullptr, QObject* parent = nullptr);
    ~MqttBridge() override;

    // A bridge whose commands reach the server's radios as a WebSocket client's do.
    static std::unique_ptr<MqttBridge> attach(const MqttSettings& settings, NetworkedHostDeviceServer& server);

    // The JSON of the state topic, as the manager stands now.
    QByteArray statePayload() const;
    // Publishes the state a little later, unless it is unchanged by then.
    void scheduleState();

signals:
    void configurationReceived(HostDeviceConfig config);
    void promiscuousRequested(bool on);

private:
    void publishState();
    void onMessage(const MqttClient::Message& message);
    void onFrame(const QString& topic, const MqttClient::Message& message);
    void refuse(const QString& topic, const QString& error);
    bool isRepeat(const MqttClient::Message& message) const;

    // Frames come and go through the queues many times a second; the retained state follows
    // what else changes (configurations, the promiscuous switch, queue depths) this much later.
    static constexpr int StateDelayMs = 250;

    const MqttSettings settings;
    HostDevice& manager;
    const Transmit transmit;
    TransmitTracker* const tracker;
    // Shared with the frame path, which runs on the radios' threads.
    std::shared_ptr<MqttClient> client;
    // The last configuration and promiscuous payloads applied, by topic. The broker hands its
    // retained ones over again at every reconnect; applied again they would undo what clients
    // changed since.
    QHash<QString, QByteArray> applied;
    QTimer stateDelay;
    QByteArray publishedState;
};
