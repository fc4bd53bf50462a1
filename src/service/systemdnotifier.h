#pragma once

#include <QObject>
#include <QTimer>

// Tells a service manager that the gateway is ready, and keeps its watchdog fed from the event
// loop, so that a gateway whose loop hangs is restarted. Does nothing where no service manager
// listens (NOTIFY_SOCKET unset).
class SystemdNotifier : public QObject
{
    Q_OBJECT
public:
    explicit SystemdNotifier(QObject* parent = nullptr);

    static bool wanted();
    // READY=1, and from now on WATCHDOG=1 at half the interval the manager asks for.
    void notifyReady();
    int watchdogIntervalMs() const { return watchdog.interval(); }

private:
    QTimer watchdog;
};
