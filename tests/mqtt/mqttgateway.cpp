// The gateway as tovira-gateway starts it with TOVIRA_MQTT_URL set, but on any free
// WebSocket port (shown in the "Listening on:" line) and linked with the dongle stand-in.

#include "app/logoutput.h"
#include "mqtt/mqttbridge.h"
#include "mqtt/mqttsettings.h"
#include "server/networkedhostdeviceserver.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    qInstallMessageHandler(logFileOutput);
    QCoreApplication app(argc, argv);
    const MqttSettings settings = MqttSettings::fromEnvironment();
    if (!settings.isValid()) {
        qCritical().noquote() << settings.error;
        return 2;
    }
    NetworkedHostDeviceServer server(nullptr, 0);
    const auto bridge = MqttBridge::attach(settings, server);
    return app.exec();
}
