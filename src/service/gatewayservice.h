#pragma once

#include "server/serveroptions.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <memory>

class AccessPolicy;
class HangupWatcher;
class MetricsExporter;
class NetworkedHostDeviceServer;
class SystemdNotifier;

// What it takes to leave the gateway running as a service, each part asked for through its
// TOVIRA_* variable: who may connect, metrics, a radio configuration applied at start, and
// readiness and watchdog for systemd. What is not asked for does not run.
class GatewayService
{
public:
    GatewayService();
    ~GatewayService();

    // Reads the settings: 0, or an exit code after one critical line naming the variable.
    int readSettings();
    const ServerOptions& serverOptions() const { return options; }
    // Starts what the settings ask for around a listening server: 0, or an exit code after a
    // critical line.
    int start(NetworkedHostDeviceServer& server);

private:
    int readConfiguration();
    int readMetrics();
    void onHangup();

    ServerOptions options;
    std::unique_ptr<AccessPolicy> access;
    QString configPath;
    QByteArray configText;
    QVector<ServerOptions::Address> metricsAddresses;
    std::unique_ptr<MetricsExporter> metrics;
    std::unique_ptr<HangupWatcher> hangup;
    std::unique_ptr<SystemdNotifier> systemd;
};
