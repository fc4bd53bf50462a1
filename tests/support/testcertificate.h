#pragma once

// A certificate and key for 127.0.0.1 made for one test run, and the TLS settings a server
// of the test's own serves them with.

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>

class TestCertificate
{
public:
    // Made with openssl, without what a sanitizer run preloads into the project's programs.
    bool make()
    {
        if (!dir.isValid())
            return false;
        QProcess openssl;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("LD_PRELOAD"));
        openssl.setProcessEnvironment(environment);
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem"), "-days", "2", "-subj",
                       "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            return false;
        QFile certFile(dir.filePath("cert.pem"));
        QFile keyFile(dir.filePath("key.pem"));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return false;
        certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
        key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
        return !certificate.isNull() && !key.isNull();
    }

    QSslConfiguration serverConfiguration() const
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        return configuration;
    }

    // The PEM files, for a gateway started by the test.
    QString certificatePath() const { return dir.filePath("cert.pem"); }
    QString keyPath() const { return dir.filePath("key.pem"); }

    QSslCertificate certificate;
    QSslKey key;

private:
    QTemporaryDir dir;
};
