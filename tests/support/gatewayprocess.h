#pragma once

// A gateway binary run by a test: its environment, its output gathered as it comes, the port
// it listens on, and plain HTTP requests to its metrics endpoint.

#include "freeport.h"

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <functional>

class GatewayProcess
{
public:
    static constexpr int Deadline = 30000;

    GatewayProcess()
    {
        environment = QProcessEnvironment::systemEnvironment();
        for (const QString& name : environment.keys()) {
            if (name.startsWith(QLatin1String("TOVIRA_")) || name == QLatin1String("NOTIFY_SOCKET")
                || name.startsWith(QLatin1String("WATCHDOG_")))
                environment.remove(name);
        }
        // Never the serial ports of the machine the tests run on.
        environment.insert(QStringLiteral("TOVIRA_LORA_PORTS"), QStringLiteral("/nonexistent/tovira-lora"));
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead, [this] { output += process.readAll(); });
    }
    ~GatewayProcess() { stop(); }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    void set(const QString& name, const QString& value) { environment.insert(name, value); }

    void start(const QString& binary, const QStringList& arguments = QStringList())
    {
        process.setProcessEnvironment(environment);
        const QStringList command = wrapper ? wrapper(binary, arguments) : QStringList{binary} + arguments;
        process.start(command.first(), command.mid(1));
    }

    // Runs the gateway through another program (which ends by executing it, so the process
    // stays the gateway's): the whole command for the binary and its arguments.
    std::function<QStringList(const QString&, const QStringList&)> wrapper;

    // The port of the n-th "Listening on:" line, once it is there; 0 if it does not come.
    quint16 port(int n = 0)
    {
        static const QRegularExpression listening(QStringLiteral("Listening on: .* Port: (\\d+)"));
        QList<quint16> ports;
        const auto found = [&] {
            ports.clear();
            auto it = listening.globalMatch(QString::fromLatin1(output));
            while (it.hasNext())
                ports.append(quint16(it.next().captured(1).toUInt()));
            return ports.size() > n || process.state() == QProcess::NotRunning;
        };
        (void)QTest::qWaitFor(found, Deadline);
        return ports.size() > n ? ports.at(n) : 0;
    }

    bool waitForOutput(const QByteArray& text, int timeoutMs = Deadline)
    {
        return QTest::qWaitFor([&] { return output.contains(text); }, timeoutMs);
    }

    // The exit code once the process has ended by itself, or -1.
    int waitForExit(int timeoutMs = Deadline)
    {
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs))
            return -1;
        output += process.readAll();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // What a sanitizer build of the gateway has reported (ThreadSanitizer carries on), from its
    // first report on; empty when there is none.
    QByteArray sanitizerReport() const
    {
        int first = -1;
        for (const char* marker : {"Sanitizer:", "runtime error:"}) {
            const int at = output.indexOf(marker);
            if (at >= 0 && (first < 0 || at < first))
                first = at;
        }
        return first < 0 ? QByteArray() : output.mid(output.lastIndexOf('\n', first) + 1);
    }

    // Whether a sanitizer has reported something; shows the whole report then, as a failure
    // message would cut it short.
    bool sanitizerReported() const
    {
        const QByteArray report = sanitizerReport();
        if (report.isEmpty())
            return false;
        qDebug().noquote() << report;
        return true;
    }

    void signal(int number) { ::kill(pid_t(process.processId()), number); }

    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(10000);
        output += process.readAll();
    }

    QProcess process;
    QProcessEnvironment environment;
    QByteArray output;
};

struct HttpReply
{
    int status = 0;
    QByteArray body;
};

// One request as it is written, on a fresh connection; the reply once the server closes it.
inline HttpReply httpRequest(quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(GatewayProcess::Deadline))
        return {};
    socket.write(request);
    QByteArray reply;
    (void)QTest::qWaitFor([&] {
        reply += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, GatewayProcess::Deadline);
    reply += socket.readAll();
    const int headerEnd = reply.indexOf("\r\n\r\n");
    const QList<QByteArray> statusLine = reply.left(reply.indexOf("\r\n")).split(' ');
    return HttpReply{statusLine.size() > 1 ? statusLine.at(1).toInt() : 0, headerEnd < 0 ? QByteArray() : reply.mid(headerEnd + 4)};
}

inline HttpReply httpGet(quint16 port, const QByteArray& path)
{
    return httpRequest(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}
