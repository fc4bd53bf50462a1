#pragma once

// The gateway run by a test on a free loopback port, with radios that are stand-ins: the dongle
// stand-in linked into it (tovira-standin-gateway), driven through its control socket, and a
// LoRa module simulator in the test process. A second simulator on the same simulated channel
// can play a remote node that answers what it hears. Tests that use it define STANDIN_GATEWAY.

#include "gatewayprocess.h"
#include "loramodulesimulator.h"

#include <QLocalSocket>

#include <memory>

class StandInGateway : public GatewayProcess
{
public:
    enum Node { NoNode, AnsweringNode };

    // Its files (module terminal, control socket, channel) go to `folder`, named after `name`.
    StandInGateway(const QString& folder, const QString& name, Node node = NoNode)
        : folder(folder), name(name), node(node)
    {
        set(QStringLiteral("TOVIRA_LORA_PORTS"), loraPort());
        set(QStringLiteral("TOVIRA_FAKEHID_CONTROL"), path(QStringLiteral("hid.sock")));
        set(QStringLiteral("TOVIRA_LISTEN"), QStringLiteral("127.0.0.1:0"));
    }

    // Starts the simulators the first time, then the gateway; true once it listens. Its
    // output is that of this run only.
    bool start()
    {
        if (!module && !startSimulators())
            return false;
        output.clear();
        GatewayProcess::start(QStringLiteral(STANDIN_GATEWAY));
        listening = port();
        if (!listening)
            qWarning().noquote() << "the gateway did not start listening:" << output;
        return listening != 0;
    }

    bool running() const { return process.state() == QProcess::Running; }
    quint16 wsPort() const { return listening; }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(listening); }
    QString loraPort() const { return path(QStringLiteral("lora")); }

    // One command to the dongle stand-in's control socket; its reply line.
    QByteArray dongle(const QByteArray& command) const
    {
        QLocalSocket socket;
        socket.connectToServer(path(QStringLiteral("hid.sock")));
        if (!socket.waitForConnected(5000))
            return QByteArray("no control socket");
        socket.write(command + '\n');
        while (!socket.canReadLine() && socket.waitForReadyRead(10000)) {
        }
        return socket.readLine().trimmed();
    }

    std::unique_ptr<LoRaModuleSimulator> module;
    std::unique_ptr<LoRaModuleSimulator> remote; // with AnsweringNode

private:
    QString path(const QString& file) const { return folder + QLatin1Char('/') + name + QLatin1Char('-') + file; }

    bool startSimulators()
    {
        LoRaModuleSimulator::Options own;
        own.linkPath = loraPort();
        if (node == AnsweringNode)
            own.channelDir = path(QStringLiteral("channel"));
        module = std::make_unique<LoRaModuleSimulator>(own);
        if (!module->start())
            return simulatorFailed(module);
        if (node == AnsweringNode) {
            LoRaModuleSimulator::Options other;
            other.channelDir = own.channelDir;
            other.address = QByteArray::fromHex("0031");
            other.answer = true;
            remote = std::make_unique<LoRaModuleSimulator>(other);
            if (!remote->start()) {
                module.reset();
                return simulatorFailed(remote);
            }
        }
        return true;
    }

    // Says why, and lets the next start begin afresh.
    static bool simulatorFailed(std::unique_ptr<LoRaModuleSimulator>& simulator)
    {
        if (!simulator->errorString().isEmpty())
            qWarning().noquote() << "LoRa module simulator:" << simulator->errorString();
        simulator.reset();
        return false;
    }

    const QString folder;
    const QString name;
    const Node node;
    quint16 listening = 0;
};
