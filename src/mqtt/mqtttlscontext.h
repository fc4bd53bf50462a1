#pragma once

#include "mqtt/mqttsettings.h"

#include <QString>

#include <mutex>

typedef struct ssl_ctx_st SSL_CTX;

// The TLS side of the broker connection, kept by the gateway rather than by the MQTT library:
// the library is handed one address at a time, so the broker's name for the certificate check
// and for SNI has to come from here. It also keeps the reason of the last failed handshake,
// which the library itself reports only as a generic error.
class MqttTlsContext
{
public:
    // Reads the CA, certificate and key files of `settings`; `error()` says what failed.
    explicit MqttTlsContext(const MqttSettings& settings);
    ~MqttTlsContext();

    MqttTlsContext(const MqttTlsContext&) = delete;
    MqttTlsContext& operator=(const MqttTlsContext&) = delete;

    SSL_CTX* context() const { return ctx; }
    QString error() const { return setupError; }

    // Any thread. The reason of the first failure since the last take, then empty.
    QString takeFailure();
    // Any thread. Keeps `text` unless a failure is already kept.
    void noteFailure(const QString& text);

private:
    bool setUp(const MqttSettings& settings);

    SSL_CTX* ctx = nullptr;
    QString setupError;
    QByteArray serverName; // empty when the broker is named by an address
    std::mutex failureMutex;
    QString failure;
};
