#include "app/commandline.h"
#include "app/exitcodes.h"
#include "app/logoutput.h"
#include "mqtt/mqttbridge.h"
#include "mqtt/mqttsettings.h"
#include "server/networkedhostdeviceserver.h"
#include "service/gatewayservice.h"

#include <QCoreApplication>

#include <memory>

int main(int argc, char* argv[])
{
    if (const auto code = CommandLine::handle(argc, argv))
        return *code;
    // First, so that everything logged while starting up already has the service's line format.
    qInstallMessageHandler(logFileOutput);
    // Qt's own event loop rather than GLib's: GLib keeps socket notifiers in lists, and each
    // client's write notifier goes on and off with every frame, at a cost that grows with the
    // number of clients. An explicit setting in the environment still wins.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);

    const bool mqtt = MqttSettings::requested();
    const MqttSettings mqttSettings = mqtt ? MqttSettings::fromEnvironment() : MqttSettings();
    if (!mqttSettings.isValid()) {
        qCritical().noquote() << mqttSettings.error;
        return ExitCode::BadSetting;
    }
    GatewayService service; // what the other TOVIRA_* settings ask for beyond the defaults
    if (const int code = service.readSettings())
        return code;

    NetworkedHostDeviceServer server(service.serverOptions());
    // A gateway nobody can reach must not look like a running one to its service manager.
    if (!server.isListening())
        return ExitCode::CannotListen;
    std::unique_ptr<MqttBridge> bridge;
    if (mqtt)
        bridge = MqttBridge::attach(mqttSettings, server);
    // Last: it tells systemd that the gateway is ready.
    if (const int code = service.start(server))
        return code;
    return app.exec();
}
