#pragma once

// A page of a test's own in headless Chromium: served by a loopback web server of the test's,
// it reports back by requesting /result?WHAT, which the test then reads.

#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <unistd.h>

class BrowserPage : public QObject
{
public:
    // The browser on PATH; empty when there is none.
    static QString chromium() { return QStandardPaths::findExecutable(QStringLiteral("chromium")); }

    BrowserPage()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                serve(socket);
        });
    }

    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }

    // Opens the page and waits for its result; false when none came (the browser's last words
    // are in `log`). `extraArguments` go before the page's address.
    bool open(const QString& profileDir, int timeoutMs, const QStringList& extraArguments = QStringList())
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("LD_PRELOAD")); // a sanitizer run's runtime is the project's, not the browser's
        QProcess browser;
        browser.setProcessEnvironment(environment);
        browser.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments{"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--user-data-dir=" + profileDir};
        if (::geteuid() == 0)
            arguments << QStringLiteral("--no-sandbox"); // Chromium does not start as root without it
        browser.start(chromium(), arguments + extraArguments + QStringList{origin() + QLatin1Char('/')});
        const bool answered = QTest::qWaitFor([this] { return !result.isEmpty(); }, timeoutMs);
        browser.kill();
        browser.waitForFinished(10000);
        log = browser.readAll().right(2000);
        return answered;
    }

    QByteArray page; // served as /
    QByteArray result;
    QByteArray log;

private:
    void serve(QTcpSocket* socket)
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            const QByteArray request = socket->peek(socket->bytesAvailable());
            if (!request.contains("\r\n\r\n"))
                return;
            const QByteArray target = request.split(' ').value(1);
            const bool isPage = target == "/";
            const bool isResult = target.startsWith("/result?");
            if (isResult)
                result = target.mid(8);
            const QByteArray body = isPage ? page : QByteArray();
            socket->write("HTTP/1.1 " + QByteArray(isPage || isResult ? "200 OK" : "404 Not Found")
                          + "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
    }

    QTcpServer server;
};
