#include "mqtt/mqtttlscontext.h"

#include <QHostAddress>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

MqttTlsContext* owner(const SSL* ssl)
{
    return static_cast<MqttTlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

QString lastOpenSslError()
{
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? QString::fromUtf8(reason) : QStringLiteral("unknown reason");
}

// Keeps the first reason the chain or the name was refused for; the handshake then fails with
// a generic "certificate verify failed".
int verifyPeer(int ok, X509_STORE_CTX* store)
{
    if (!ok) {
        const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        owner(ssl)->noteFailure(QStringLiteral("certificate verify failed: %1")
                                    .arg(QString::fromUtf8(X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)))));
    }
    return ok;
}

} // namespace

MqttTlsContext::MqttTlsContext(const MqttSettings& settings)
{
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || !setUp(settings)) {
        if (setupError.isEmpty())
            setupError = lastOpenSslError();
        ERR_clear_error();
    }
}

MqttTlsContext::~MqttTlsContext()
{
    SSL_CTX_free(ctx);
}

bool MqttTlsContext::setUp(const MqttSettings& settings)
{
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyPeer);

    const QByteArray ca = settings.caFile.toLocal8Bit();
    if (!(ca.isEmpty() ? SSL_CTX_set_default_verify_paths(ctx) : SSL_CTX_load_verify_locations(ctx, ca.constData(), nullptr))) {
        setupError = QStringLiteral("CA certificates not loaded: %1").arg(lastOpenSslError());
        return false;
    }
    if (!settings.certFile.isEmpty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.toLocal8Bit().constData()) != 1
            || SSL_CTX_use_PrivateKey_file(ctx, settings.keyFile.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_check_private_key(ctx) != 1) {
            setupError = QStringLiteral("client certificate not loaded: %1").arg(lastOpenSslError());
            return false;
        }
    }

    // The connection goes to one address after another; the certificate must name the broker
    // as the user named it, and SNI carries that name (never an address).
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const QByteArray host = settings.host.toUtf8();
    if (QHostAddress(settings.host).isNull()) {
        serverName = host;
        X509_VERIFY_PARAM_set1_host(param, host.constData(), size_t(host.size()));
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.constData());
    }
    // The library sets SNI to the address it was given just before the handshake starts; the
    // handshake's first step puts the name back before the greeting is written.
    SSL_CTX_set_info_callback(ctx, [](const SSL* ssl, int where, int) {
        if (!(where & SSL_CB_HANDSHAKE_START))
            return;
        MqttTlsContext* self = owner(ssl);
        char* name = self->serverName.isEmpty() ? nullptr : self->serverName.data();
        SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name);
    });
    return true;
}

QString MqttTlsContext::takeFailure()
{
    std::lock_guard<std::mutex> lock(failureMutex);
    QString taken;
    taken.swap(failure);
    return taken;
}

void MqttTlsContext::noteFailure(const QString& text)
{
    std::lock_guard<std::mutex> lock(failureMutex);
    if (failure.isEmpty())
        failure = text;
}
