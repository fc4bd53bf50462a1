// The real tovira-client run by a test, against the stand-in gateway whose LoRa module has
// a remote node beside it that answers what it hears.
#pragma once

#include "standingateway.h"

#include <QProcess>
#include <QtTest>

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

// The arguments with the gateway's address in front.
inline QStringList withUrl(const StandInGateway& gateway, const QStringList& args)
{
    return QStringList{QStringLiteral("--url"), gateway.url()} + args;
}

} // namespace ClientTest
