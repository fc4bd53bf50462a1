/*
 * Turns the TOVIRA_MQTT_ environment variables into one MqttSettings and builds the topic, client
 * id and log URL from it. fromEnvironment checks the settings in a fixed order and returns at the
 * first bad one, with its variable named in error; fields after that point keep their initial
 * values. The URL comes first because the TLS flag it sets decides whether certificate files are
 * allowed. The helpers hand back a reason as text, and refused puts the variable name in front.
 * Callers should check isValid before using the topic and client id, which are joined from prefix
 * and gatewayId without another check.
 */
#include "mqtt/mqttsettings.h"

#include "mqtt/mqttcontract.h"
#include "server/serveroptions.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace {

using namespace MqttContract;

// Empty counts as unset, so that a defaults file may list every variable blank.
QString value(const QProcessEnvironment& env, const char* name)
{
    return env.value(QLatin1String(name)).trimmed();
}

QString refused(const char* name, const QString& why)
{
    // Both texts go in with one arg call, so a %1 that the user typed into a value is not taken
    // for a placeholder.
    return QStringLiteral("%1: %2").arg(QLatin1String(name), why);
}

// Host and port from mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; an empty string or the reason.
QString readUrl(const QString& text, MqttSettings& s)
{
    // StrictMode makes a malformed URL invalid instead of having QUrl repair it.
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != PlainScheme && scheme != TlsScheme))
        return QStringLiteral("not an mqtt://HOST[:PORT] or mqtts://HOST[:PORT] URL: %1").arg(text);
    if (url.host().isEmpty())
        return QStringLiteral("no host in %1").arg(text);
    if (!url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery()
        || url.hasFragment())
        return QStringLiteral("only a host and a port may follow the scheme: %1").arg(text);
    s.tls = scheme == TlsScheme;
    s.host = url.host();
    s.port = url.port(s.tls ? TlsPort : PlainPort);
    if (s.port <= 0)
        return QStringLiteral("bad port in %1").arg(text);
    return QString();
}

bool isIdentifier(const QString& id)
{
    // One or more characters are required and a slash is not among them, so the id stays a single
    // topic level.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return pattern.match(id).hasMatch();
}

// The short host name: a name with dots is cut at the first, as `hostname -s` does.
bool readableFile(const QString& path, QString& error)
{
    // Opened only to see whether it can be read; the file closes on return. MqttTlsContext loads
    // the contents later, and a wrong path is reported here under its variable's name.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        return true;
    error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    return false;
}

// The password is the file's first line, without its line end.
bool readPassword(const QString& path, QByteArray& password, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // An empty file gives an empty password and still counts as success, so fromEnvironment sets
    // hasPassword. The loop also removes a Windows line end: first the \n, then the \r.
    password = file.readLine();
    while (password.endsWith('\n') || password.endsWith('\r'))
        password.chop(1);
    return true;
}

// Writes number only on success, so a refused text leaves the caller's default in place. Both
// limits are allowed values.
bool readNumber(const QString& text, int low, int high, int& number)
{
    bool ok = false;
    const int n = text.toInt(&ok, 10);
    if (!ok || n < low || n > high)
        return false;
    number = n;
    return true;
}

} // namespace

bool MqttSettings::requested(const QProcessEnvironment& env)
{
    return !value(env, Variable::Url).isEmpty();
}

MqttSettings MqttSettings::fromEnvironment(const QProcessEnvironment& env)
{
    MqttSettings s;
    QString why = readUrl(value(env, Variable::Url), s);
    if (!why.isEmpty()) {
        s.error = refused(Variable::Url, why);
        return s;
    }

    const QString id = value(env, Variable::GatewayId);
    // The host name stands in for a blank id but has to pass the same check. A host name with a
    // dot, for example, is refused, and the message then asks for an id to be set.
    s.gatewayId = id.isEmpty() ? ServerOptions::defaultGatewayId() : id;
    if (!isIdentifier(s.gatewayId)) {
        s.error = refused(Variable::GatewayId,
                          id.isEmpty() ? QStringLiteral("the host name \"%1\" is not a usable id (letters, digits, - "
                                                        "and _ only); set one")
                                             .arg(s.gatewayId)
                                       : QStringLiteral("\"%1\" has characters other than letters, digits, - and _")
                                             .arg(id));
        return s;
    }

    const QString prefix = value(env, Variable::Prefix);
    s.prefix = prefix.isEmpty() ? QString(DefaultPrefix) : prefix;
    // Plus and hash are wildcards in MQTT and may not stand in a topic that is published to.
    // Slashes inside are fine: site/a passes, while /site, site/ and site//a would each make an
    // empty level.
    if (s.prefix.contains(QLatin1Char('+')) || s.prefix.contains(QLatin1Char('#')) || s.prefix.contains(QChar(0))
        || s.prefix.startsWith(QLatin1Char('/')) || s.prefix.endsWith(QLatin1Char('/'))
        || s.prefix.contains(QLatin1String("//"))) {
        s.error = refused(Variable::Prefix, QStringLiteral("\"%1\" is not a topic prefix (no wildcards, no empty "
                                                           "levels)")
                                                .arg(s.prefix));
        return s;
    }

    s.username = value(env, Variable::Username);
    const QString passwordFile = value(env, Variable::PasswordFile);
    if (!passwordFile.isEmpty()) {
        // A user name without a password file is accepted; only the reverse is an error.
        if (s.username.isEmpty()) {
            s.error = refused(Variable::PasswordFile, QStringLiteral("a password needs TOVIRA_MQTT_USERNAME"));
            return s;
        }
        if (!readPassword(passwordFile, s.password, why)) {
            s.error = refused(Variable::PasswordFile, why);
            return s;
        }
        s.hasPassword = true;
    }

    // Pairs each variable with the field it fills, so that one loop applies the same checks to all
    // three paths.
    const struct
    {
        const char* name;
        QString* path;
    } files[] = {{Variable::CaFile, &s.caFile}, {Variable::CertFile, &s.certFile}, {Variable::KeyFile, &s.keyFile}};
    for (const auto& file : files) {
        *file.path = value(env, file.name);
        if (file.path->isEmpty())
            continue;
        if (!s.tls) {
            s.error = refused(file.name, QStringLiteral("TLS files need an mqtts:// URL"));
            return s;
        }
        if (!readableFile(*file.path, why)) {
            s.error = refused(file.name, why);
            return s;
        }
    }
    // Exactly one of the two is set here, and the message names that one: with only the key file
    // given, certFile is empty and the key variable is reported.
    if (s.certFile.isEmpty() != s.keyFile.isEmpty()) {
        s.error = refused(s.certFile.isEmpty() ? Variable::KeyFile : Variable::CertFile,
                          QStringLiteral("a client certificate and its key go together"));
        return s;
    }

    const QString qos = value(env, Variable::Qos);
    // A blank variable skips the parse and leaves qos at 0. QoS 2 is refused like any other
    // number.
    if (!qos.isEmpty() && !readNumber(qos, 0, 1, s.qos)) {
        s.error = refused(Variable::Qos, QStringLiteral("\"%1\" is not 0 or 1").arg(qos));
        return s;
    }
    // Set before the parse so that a blank variable means 10000 frames. An explicit 0 is accepted
    // and kept as 0.
    s.bufferSize = DefaultBuffer;
    const QString buffer = value(env, Variable::Buffer);
    if (!buffer.isEmpty() && !readNumber(buffer, 0, MaxBuffer, s.bufferSize)) {
        s.error = refused(Variable::Buffer, QStringLiteral("\"%1\" is not a number of frames from 0 to %2")
                                                .arg(buffer)
                                                .arg(MaxBuffer));
        return s;
    }
    return s;
}

QString MqttSettings::topic(const QString& suffix) const
{
    return prefix + QLatin1Char('/') + gatewayId + QLatin1Char('/') + suffix;
}

QString MqttSettings::brokerUrl() const
{
    const bool ipv6 = QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol;
    return QStringLiteral("%1://%2:%3")
        .arg(tls ? QString(TlsScheme) : QString(PlainScheme), ipv6 ? QLatin1Char('[') + host + QLatin1Char(']') : host)
        .arg(port);
}

QString MqttSettings::clientId() const
{
    // A valid id holds no slash, so the last slash always parts prefix from id and two different
    // pairs cannot give the same client id.
    return prefix + QLatin1Char('/') + gatewayId;
}
