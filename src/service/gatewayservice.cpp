#include "service/gatewayservice.h"

#include "app/exitcodes.h"
#include "console/consolepages.h"
#include "hostdevice/hostdeviceconfig.h"
#include "metrics/metricsexporter.h"
#include "mqtt/mqttcontract.h"
#include "security/accesspolicy.h"
#include "security/accesssettings.h"
#include "server/networkedhostdeviceserver.h"
#include "service/hangupwatcher.h"
#include "service/systemdnotifier.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

const char* const ConfigVariable = "TOVIRA_CONFIG";
const char* const MetricsVariable = "TOVIRA_METRICS";

// Returns the exit code so that a caller can report and fail in one statement.
int badSetting(const QString& message)
{
    qCritical().noquote() << message;
    return ExitCode::BadSetting;
}

} // namespace

// Defaulted here rather than in the header, because the unique_ptr members need the complete
// classes to delete them.
GatewayService::GatewayService() = default;
GatewayService::~GatewayService() = default;

int GatewayService::readSettings()
{
    QString error;
    if (!AccessSettings::read(options, access, &error))
        return badSetting(error);
    if (const int code = readConfiguration())
        return code;
    // How programs that speak JSON know the gateway, MQTT or not; MQTT checks it for its topics.
    options.gatewayId = qEnvironmentVariable(MqttContract::Variable::GatewayId).trimmed();
    const QString console = qEnvironmentVariable(ConsolePages::Variable).trimmed();
    if (!console.isEmpty() && console != QLatin1String("0") && console != QLatin1String("1"))
        return badSetting(QStringLiteral("%1: \"%2\" is neither 1 nor 0").arg(ConsolePages::Variable, console));
    options.console = console == QLatin1String("1");
    // Said where someone chose the addresses; the default stays as it always was.
    if (AccessSettings::anySet() && !(access && access->requiresToken())
        && AccessSettings::reachesBeyondLoopback(options.addresses)) {
        qWarning() << "Listening beyond loopback without tokens: anyone who reaches the port may use the radios";
    }
    return readMetrics();
}

int GatewayService::readConfiguration()
{
    configPath = qEnvironmentVariable(ConfigVariable).trimmed();
    // Unset, empty and blank all mean that no configuration is applied, which is not an error.
    if (configPath.isEmpty())
        return 0;
    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly))
        return badSetting(QStringLiteral("%1: cannot read %2: %3").arg(ConfigVariable, configPath, file.errorString()));
    // The parse below checks only the syntax and that the top level is an object. The bytes
    // themselves are kept, and start hands them to HostDeviceConfig::fromJson.
    configText = file.readAll();
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(configText, &parsed);
    if (parsed.error != QJsonParseError::NoError)
        return badSetting(QStringLiteral("%1: %2 is not JSON: %3 at offset %4")
                                  .arg(ConfigVariable, configPath, parsed.errorString())
                                  .arg(parsed.offset));
    if (!document.isObject())
        return badSetting(QStringLiteral("%1: %2 holds no JSON object").arg(ConfigVariable, configPath));
    return 0;
}

int GatewayService::readMetrics()
{
    const QString text = qEnvironmentVariable(MetricsVariable).trimmed();
    if (text.isEmpty())
        return 0;
    QString error;
    if (!AccessSettings::parseListen(text, metricsAddresses, &error))
        return badSetting(QStringLiteral("%1: %2").arg(MetricsVariable, error));
    // The endpoint asks for no token: a port alone means this machine only.
    for (ServerOptions::Address& address : metricsAddresses) {
        if (address.host == QHostAddress(QHostAddress::Any))
            address.host = QHostAddress(QHostAddress::LocalHost);
    }
    if (AccessSettings::reachesBeyondLoopback(metricsAddresses))
        qWarning() << "Serving metrics beyond loopback: anyone who reaches the port may read them";
    return 0;
}

int GatewayService::start(NetworkedHostDeviceServer& server)
{
    // `systemctl reload` sends SIGHUP whatever the settings: it must never end the gateway.
    hangup = std::make_unique<HangupWatcher>();
    QObject::connect(hangup.get(), &HangupWatcher::hangup, hangup.get(), [this] { onHangup(); });
    if (!metricsAddresses.isEmpty()) {
        metrics = std::make_unique<MetricsExporter>();
        QString error;
        if (!metrics->listen(metricsAddresses, &error)) {
            qCritical().noquote() << QStringLiteral("%1: %2").arg(MetricsVariable, error);
            return ExitCode::CannotListen;
        }
        metrics->watch(server);
        qDebug().noquote() << "Serving metrics on" << qEnvironmentVariable(MetricsVariable).trimmed();
    }
    if (!configPath.isEmpty()) {
        qDebug().noquote() << "Applying the radio configuration of" << configPath;
        server.applyConfiguration(HostDeviceConfig::fromJson(configText));
    }
    if (SystemdNotifier::wanted()) {
        systemd = std::make_unique<SystemdNotifier>();
        systemd->notifyReady();
    }
    return 0;
}

void GatewayService::onHangup()
{
    if (access && access->requiresToken())
        access->reloadTokens();
    else
        qInfo() << "SIGHUP: nothing to reload without TOVIRA_TOKENS_FILE";
}
