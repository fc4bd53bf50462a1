#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

// How the gateway reaches its MQTT broker, read once at start from the environment.
// The reader never fails: a bad setting leaves `error` naming the variable.
struct MqttSettings
{
    QString host;
    int port = 0;
    bool tls = false;
    QString gatewayId;
    QString prefix;
    QString username;
    QByteArray password;
    bool hasPassword = false;
    QString caFile;
    QString certFile;
    QString keyFile;
    int qos = 0;
    int bufferSize = 0;
    QString error;

    bool isValid() const { return error.isEmpty(); }

    // Whether MQTT is asked for at all: TOVIRA_MQTT_URL set and not empty.
    static bool requested(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
    static MqttSettings fromEnvironment(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

    // PREFIX/ID/suffix
    QString topic(const QString& suffix) const;
    // mqtt://HOST:PORT or mqtts://HOST:PORT, for log lines.
    QString brokerUrl() const;
    // Unique per gateway on one broker.
    QString clientId() const;

    // The most received frames kept while the broker is away.
    static constexpr int MaxBuffer = 1000000;
};
