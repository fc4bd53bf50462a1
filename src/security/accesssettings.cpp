/*
 * Builds the server's options from five environment variables: listen addresses, TLS and the
 * access policy. read() takes them in turn and stops at the first bad one, with the variable's
 * name in the message. Helpers report through a bool and an error text, which must not be null. A
 * variable that is unset or blank leaves its option as it was.
 */
#include "security/accesssettings.h"

#include "security/accesspolicy.h"

#include <QFile>
#include <QHostInfo>
#include <QSslCertificate>
#include <QSslKey>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace {

const char* const ListenVariable = "TOVIRA_LISTEN";
const char* const CertVariable = "TOVIRA_TLS_CERT";
const char* const KeyVariable = "TOVIRA_TLS_KEY";
const char* const TokensVariable = "TOVIRA_TOKENS_FILE";
const char* const OriginsVariable = "TOVIRA_ALLOWED_ORIGINS";

QString setting(const char* name)
{
    return qEnvironmentVariable(name).trimmed();
}

// Port 0 is accepted. The range is checked before the cast because 65536 would otherwise wrap to
// 0; on failure `port` is untouched.
bool parsePort(const QString& text, quint16& port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    port = quint16(value);
    return true;
}

// Takes "PORT", "HOST:PORT" or "[IPV6]:PORT" and appends one address or, for a name, possibly
// several.
bool parseListenEntry(const QString& entry, QVector<ServerOptions::Address>& addresses, QString* error)
{
    QString host;
    QString portText = entry;
    if (entry.startsWith(QLatin1Char('['))) {
        // In "[::1]:8080" the match is at 4, so the host is the 3 characters from 1 and the port
        // starts at 6.
        const int close = entry.indexOf(QLatin1String("]:"));
        if (close < 0) {
            *error = QStringLiteral("\"%1\" is not [IPV6]:PORT").arg(entry);
            return false;
        }
        host = entry.mid(1, close - 1);
        portText = entry.mid(close + 2);
    } else if (entry.contains(QLatin1Char(':'))) {
        // The split is at the last colon. "::1:8080" gives the host "::1", whose colons show that
        // the brackets are missing, and is refused below.
        host = entry.section(QLatin1Char(':'), 0, -2);
        portText = entry.section(QLatin1Char(':'), -1);
        if (host.contains(QLatin1Char(':'))) {
            *error = QStringLiteral("\"%1\": an IPv6 address goes in brackets, [IPV6]:PORT").arg(entry);
            return false;
        }
    }
    quint16 port = 0;
    if (!parsePort(portText, port)) {
        *error = QStringLiteral("\"%1\" has no port number").arg(entry);
        return false;
    }
    // A bare "8080" and ":8080" both end up here and listen on all interfaces.
    if (host.isEmpty()) {
        addresses.append({QHostAddress(QHostAddress::Any), port});
        return true;
    }
    QHostAddress literal;
    // Literals are tried first, so that a numeric address needs no name lookup.
    if (literal.setAddress(host)) {
        addresses.append({literal, port});
        return true;
    }
    // This lookup blocks the calling thread until the resolver answers.
    const QHostInfo found = QHostInfo::fromName(host);
    if (found.error() != QHostInfo::NoError || found.addresses().isEmpty()) {
        *error = QStringLiteral("\"%1\": cannot resolve %2").arg(entry, host);
        return false;
    }
    for (const QHostAddress& address : found.addresses())
        addresses.append({address, port});
    return true;
}

// The certificate chain and the key, checked to belong together while still in OpenSSL's
// hands; Qt would only find out at the first handshake.
bool certificateMatchesKey(const QByteArray& certificate, const QByteArray& key)
{
    // The memory BIOs read the byte arrays in place, so both arrays must outlive them. Only the
    // first certificate of the file is read, so the server's own must come before the
    // intermediates.
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(certificate.constData(), certificate.size()),
                                                     &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(key.constData(), key.size()), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    // No passphrase is asked for: an encrypted key does not load.
    static char empty[] = "";
    // Without a callback OpenSSL takes the last argument as the passphrase; with a null there it
    // would prompt on the terminal and hold up the start.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
            PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, empty), &EVP_PKEY_free);
    return x509 && pkey && X509_check_private_key(x509.get(), pkey.get()) == 1;
}

bool readFile(const QString& path, QByteArray& data, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    data = file.readAll();
    return true;
}

// True with `tls` left alone means that no TLS was asked for; false is kept for faults. Setting
// just one of the two variables is a fault, so a half-finished setup cannot quietly start without
// TLS.
bool readTls(std::optional<QSslConfiguration>& tls, QString* error)
{
    const QString certPath = setting(CertVariable);
    const QString keyPath = setting(KeyVariable);
    if (certPath.isEmpty() && keyPath.isEmpty())
        return true;
    if (certPath.isEmpty() || keyPath.isEmpty()) {
        *error = QStringLiteral("%1 and %2 go together: set both or neither")
                         .arg(QLatin1String(CertVariable), QLatin1String(KeyVariable));
        return false;
    }
    QByteArray certPem;
    QByteArray keyPem;
    if (!readFile(certPath, certPem, error)) {
        error->prepend(QLatin1String(CertVariable) + QStringLiteral(": "));
        return false;
    }
    if (!readFile(keyPath, keyPem, error)) {
        error->prepend(QLatin1String(KeyVariable) + QStringLiteral(": "));
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certPem, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        *error = QStringLiteral("%1: no PEM certificate in %2").arg(QLatin1String(CertVariable), certPath);
        return false;
    }
    QSslKey key;
    // QSslKey has to be told the algorithm beforehand, so each is tried until one yields a key.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        if (key.isNull())
            key = QSslKey(keyPem, algorithm, QSsl::Pem);
    }
    if (key.isNull()) {
        *error = QStringLiteral("%1: no unencrypted PEM private key in %2").arg(QLatin1String(KeyVariable), keyPath);
        return false;
    }
    if (!certificateMatchesKey(certPem, keyPem)) {
        *error = QStringLiteral("%1 and %2: the key in %3 does not belong to the certificate in %4")
                         .arg(QLatin1String(CertVariable), QLatin1String(KeyVariable), keyPath, certPath);
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients show tokens, not certificates
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // Assigned only after every check has passed, so a failure leaves the caller's value
    // unchanged.
    tls = configuration;
    return true;
}

bool readOrigins(QStringList& origins, QString* error)
{
    // Empty parts, as in "a,,b", are skipped, but a part made of blanks is refused because it does
    // not normalize.
    for (const QString& entry : setting(OriginsVariable).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (AccessPolicy::normalizedOrigin(entry).isEmpty()) {
            *error = QStringLiteral("%1: \"%2\" is not an origin such as https://console.example:8443")
                             .arg(QLatin1String(OriginsVariable), entry.trimmed());
            return false;
        }
        // The text is stored as written; the AccessPolicy constructor normalizes it again. The
        // check above ensures that no entry turns empty there.
        origins.append(entry.trimmed());
    }
    return true;
}

} // namespace

namespace AccessSettings {

bool parseListen(const QString& text, QVector<ServerOptions::Address>& addresses, QString* error)
{
    // Parsing into a local list keeps `addresses` intact when a later entry is bad.
    QVector<ServerOptions::Address> parsed;
    for (const QString& entry : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!parseListenEntry(entry.trimmed(), parsed, error))
            return false;
    }
    addresses.clear();
    for (const ServerOptions::Address& address : parsed) {
        const bool known = std::any_of(addresses.begin(), addresses.end(), [&](const ServerOptions::Address& other) {
            return other.host == address.host && other.port == address.port;
        });
        if (!known)
            addresses.append(address);
    }
    return true;
}

// On false, `options` may already hold new addresses or TLS settings, so the caller should not go
// on using it.
bool read(ServerOptions& options, std::unique_ptr<AccessPolicy>& policy, QString* error)
{
    const QString listen = setting(ListenVariable);
    if (!listen.isEmpty() && !parseListen(listen, options.addresses, error)) {
        error->prepend(QLatin1String(ListenVariable) + QStringLiteral(": "));
        return false;
    }
    if (!readTls(options.tls, error))
        return false;
    QStringList origins;
    if (!readOrigins(origins, error))
        return false;
    const QString tokensFile = setting(TokensVariable);
    // With neither tokens nor origins there is nothing to enforce: `policy` and options.access
    // stay as they were.
    if (tokensFile.isEmpty() && origins.isEmpty())
        return true;
    policy = std::make_unique<AccessPolicy>(tokensFile, origins);
    // A tokens file that cannot be loaded stops the start here, whereas a later reloadTokens()
    // only warns and keeps the old tokens.
    if (policy->requiresToken() && !policy->loadTokens(error)) {
        error->prepend(QLatin1String(TokensVariable) + QStringLiteral(": "));
        policy.reset();
        return false;
    }
    // Only a plain pointer is handed over; the caller's `policy` keeps ownership and must live as
    // long as the options are used.
    options.access = policy.get();
    return true;
}

// Looks only for text that is not blank, so a variable with an invalid value counts as set too.
bool anySet()
{
    for (const char* name : {ListenVariable, CertVariable, KeyVariable, TokensVariable, OriginsVariable}) {
        if (!setting(name).isEmpty())
            return true;
    }
    return false;
}

bool reachesBeyondLoopback(const QVector<ServerOptions::Address>& addresses)
{
    // An empty list counts as reaching beyond. So does a single outside address among loopback
    // ones, or the any-address that a bare port produces.
    if (addresses.isEmpty())
        return true;
    return std::any_of(addresses.begin(), addresses.end(),
                       [](const ServerOptions::Address& address) { return !address.host.isLoopback(); });
}

} // namespace AccessSettings
