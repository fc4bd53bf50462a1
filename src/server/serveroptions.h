#pragma once

#include <QHostAddress>
#include <QSslConfiguration>
#include <QString>
#include <QSysInfo>
#include <QVector>

#include <optional>

class AccessPolicy;

// How the server is reached, beyond the defaults: where it listens, TLS, and who may connect.
struct ServerOptions
{
    struct Address
    {
        QHostAddress host;
        quint16 port = 0;
    };

    // Empty: every address, at the port the server is given.
    QVector<Address> addresses;
    // Set: every connection speaks TLS, and WebSocket inside it.
    std::optional<QSslConfiguration> tls;
    // Tokens and origins; none: everyone may connect, from any page.
    AccessPolicy* access = nullptr;
    // How long a connection may take from being accepted to being a WebSocket client.
    int handshakeDeadlineMs = 10000;
    // How the gateway names itself to programs (JSON clients, MQTT); empty: defaultGatewayId().
    QString gatewayId;
    // Plain GET / and /console/... get the console's page and files.
    bool console = false;

    // The host name up to its first dot.
    static QString defaultGatewayId() { return QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0); }
};
