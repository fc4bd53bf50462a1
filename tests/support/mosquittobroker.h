#pragma once

// A real mosquitto broker for tests and benchmarks: its own configuration in a temporary
// folder, on a free port of the loopback address, stopped (and restartable on the same port)
// by the test. Nothing of the system's broker service is used.

#include "freeport.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

class MosquittoBroker
{
public:
    struct Options
    {
        // Keeps sessions and queued messages across a restart.
        bool persistence = false;
        // TLS: the broker's certificate and key, signed by the CA whose file clients trust.
        QString certFile;
        QString keyFile;
        QString caFile;
        // A mosquitto_passwd file; anonymous clients are refused when set.
        QString passwordFile;
        // The one address it listens on, and the host name gateways are given (default: the address).
        QString address = QStringLiteral("127.0.0.1");
        QString hostName;
    };

    MosquittoBroker() = default;
    explicit MosquittoBroker(const Options& options) : options(options) {}
    ~MosquittoBroker() { stop(); }

    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    static QString program()
    {
        const QString found = QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                                             {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        return found.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("mosquitto")) : found;
    }

    // Starts the broker (on the port of the first start, if it ran before) and waits until it
    // takes connections.
    bool start()
    {
        if (!dir.isValid() || program().isEmpty()) {
            error = QStringLiteral("no temporary folder or no mosquitto program");
            return false;
        }
        if (brokerPort == 0)
            brokerPort = freeLocalPort();
        if (!writeConfig())
            return false;
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (!outputConnected)
            QObject::connect(&process, &QProcess::readyRead, [this] { output += process.readAll(); });
        outputConnected = true;
        process.start(program(), {QStringLiteral("-c"), dir.filePath(QStringLiteral("mosquitto.conf"))});
        if (!process.waitForStarted(10000)) {
            error = process.errorString();
            return false;
        }
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired() && process.state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(options.address, brokerPort);
            if (probe.waitForConnected(1000))
                return true;
            QThread::msleep(20);
        }
        process.waitForReadyRead(100);
        error = QStringLiteral("broker did not come up: ") + QString::fromLocal8Bit(output);
        return false;
    }

    // Ends the broker as a service manager would (it saves its sessions when persistent).
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    quint16 port() const { return brokerPort; }
    bool tls() const { return !options.certFile.isEmpty(); }
    // The URL a gateway is given.
    QString url() const
    {
        QString host = options.hostName.isEmpty() ? options.address : options.hostName;
        if (host.contains(QLatin1Char(':')))
            host = QLatin1Char('[') + host + QLatin1Char(']');
        return QStringLiteral("%1://%2:%3").arg(tls() ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), host).arg(brokerPort);
    }
    qint64 processId() const { return process.processId(); }
    QString errorString() const { return error; }
    QByteArray log() const { return output; }

private:
    bool writeConfig()
    {
        QByteArray config;
        config += "listener " + QByteArray::number(brokerPort) + " " + options.address.toLatin1() + "\n";
        // As root the broker would change to its own user and lose the test's files.
        if (geteuid() == 0)
            config += "user root\n";
        config += "log_dest stdout\nlog_type error\nlog_type warning\nlog_type notice\n";
        // Small messages go out at once: with Nagle's algorithm a subscriber that sends nothing
        // back (QoS 0) gets them in bursts, up to its delayed acknowledgement late.
        config += "set_tcp_nodelay true\n";
        if (options.persistence) {
            config += "persistence true\npersistence_location " + QDir(dir.path()).absolutePath().toLocal8Bit() + "/\n";
            config += "autosave_interval 0\n";
            // Frames at QoS 0 wait too for a subscriber that is away with a session of its own.
            config += "queue_qos0_messages true\n";
        }
        if (tls()) {
            config += "certfile " + options.certFile.toLocal8Bit() + "\n";
            config += "keyfile " + options.keyFile.toLocal8Bit() + "\n";
            config += "cafile " + options.caFile.toLocal8Bit() + "\n";
        }
        if (options.passwordFile.isEmpty()) {
            config += "allow_anonymous true\n";
        } else {
            config += "allow_anonymous false\npassword_file " + options.passwordFile.toLocal8Bit() + "\n";
        }
        QFile file(dir.filePath(QStringLiteral("mosquitto.conf")));
        if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) {
            error = QStringLiteral("cannot write the broker's configuration");
            return false;
        }
        return true;
    }

    Options options;
    QTemporaryDir dir;
    QProcess process;
    QByteArray output;
    QString error;
    quint16 brokerPort = 0;
    bool outputConnected = false;
};
