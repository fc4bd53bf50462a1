// The real tovira-client against a real gateway whose radios are the dongle stand-in
// (linked into the gateway) and LoRa module simulators (in the test process): one
// simulator is the gateway's module, a second one on the same simulated channel is a
// remote node that answers what it hears.
#pragma once

#include "loramodulesimulator.h"

#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace ClientTest {

constexpr int Deadline = 30000;

struct Result
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline Result run(const QString& program, const QStringList& args, const QByteArray& input = QByteArray())
{
    QProcess process;
    process.start(program, args);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(90000)) {
        process.kill();
        process.waitForFinished(5000);
        return Result{};
    }
    return Result{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                  process.readAllStandardOutput(), process.readAllStandardError()};
}

inline Result run(const QStringList& args)
{
    return run(QStringLiteral(CLIENT_BINARY), args);
}

// A client that runs alongside the test (watch), with its output collected as it comes.
class Client
{
public:
    explicit Client(const QStringList& args)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { out += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] { err += process.readAllStandardError(); });
        process.start(QStringLiteral(CLIENT_BINARY), args);
    }
    ~Client()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool finished() const { return process.state() == QProcess::NotRunning; }
    int exitCode() const { return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1; }
    QList<QByteArray> lines() const { return out.trimmed().isEmpty() ? QList<QByteArray>() : out.trimmed().split('\n'); }
    // The client says so once the gateway counts it among its receivers.
    bool started()
    {
        return QTest::qWaitFor([&] { return err.contains("watching") || finished(); }, Deadline) && err.contains("watching");
    }

    QProcess process;
    QByteArray out;
    QByteArray err;
};

class Gateway
{
public:
    // Starts the simulators and the gateway in `dir`; check QTest::currentTestFailed() after.
    void start(const QTemporaryDir& dir)
    {
        QVERIFY(dir.isValid());
        controlSocket = dir.filePath(QStringLiteral("hid.sock"));
        LoRaModuleSimulator::Options own;
        own.channelDir = dir.filePath(QStringLiteral("channel"));
        own.linkPath = dir.filePath(QStringLiteral("lora0"));
        module = std::make_unique<LoRaModuleSimulator>(own);
        QVERIFY2(module->start(), qPrintable(module->errorString()));
        LoRaModuleSimulator::Options other;
        other.channelDir = own.channelDir;
        other.address = QByteArray::fromHex("0031");
        other.answer = true;
        remote = std::make_unique<LoRaModuleSimulator>(other);
        QVERIFY2(remote->start(), qPrintable(remote->errorString()));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TOVIRA_LORA_PORTS"), module->portPath());
        env.insert(QStringLiteral("TOVIRA_FAKEHID_CONTROL"), controlSocket);
        env.remove(QStringLiteral("TOVIRA_URL"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead, [this] { log += process.readAll(); });
        process.start(QStringLiteral(GATEWAY_BINARY), QStringList{QStringLiteral("0")});
        const QRegularExpression listening(QStringLiteral("Listening on: .* Port: (\\d+)"));
        QTRY_VERIFY_WITH_TIMEOUT(listening.match(QString::fromLatin1(log)).hasMatch(), Deadline);
        const int port = listening.match(QString::fromLatin1(log)).captured(1).toInt();
        QVERIFY2(port > 0, log.constData());
        url = QStringLiteral("ws://127.0.0.1:%1").arg(port);
        QCOMPARE(dongle("status").left(2), QByteArray("ok"));
    }

    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
        remote.reset();
        module.reset();
    }

    // One command to the dongle stand-in's control socket; its reply line.
    QByteArray dongle(const QByteArray& command) const
    {
        QLocalSocket socket;
        socket.connectToServer(controlSocket);
        if (!socket.waitForConnected(5000))
            return QByteArray("no control socket");
        socket.write(command + '\n');
        while (!socket.canReadLine() && socket.waitForReadyRead(10000)) {
        }
        return socket.readLine().trimmed();
    }

    QStringList withUrl(const QStringList& args) const { return QStringList{QStringLiteral("--url"), url} + args; }

    QProcess process;
    QByteArray log;
    QString url;
    QString controlSocket;
    std::unique_ptr<LoRaModuleSimulator> module;
    std::unique_ptr<LoRaModuleSimulator> remote;
};

} // namespace ClientTest
