// The gateway with the dongle stand-in linked in place of hidapi, on any free port (shown in
// the "Listening on:" line). With TOVIRA_MQTT_URL set it bridges to the broker, as
// tovira-gateway does.

#include "app/logoutput.h"
#include "mqtt/mqttbridge.h"
#include "mqtt/mqttsettings.h"
#include "server/networkedhostdeviceserver.h"

#include <QCoreApplication>

#include <memory>

int main(int argc, char* argv[])
{
    qInstallMessageHandler(logFileOutput);
    QCoreApplication app(argc, argv);
    const bool mqtt = MqttSettings::requested();
    const MqttSettings settings = mqtt ? MqttSettings::fromEnvironment() : MqttSettings();
    if (!settings.isValid()) {
        qCritical().noquote() << settings.error;
        return 2;
    }
    NetworkedHostDeviceServer server(nullptr, 0);
    std::unique_ptr<MqttBridge> bridge;
    if (mqtt)
        bridge = MqttBridge::attach(settings, server);
    return app.exec();
}
