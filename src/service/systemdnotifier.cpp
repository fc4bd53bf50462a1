#include "service/systemdnotifier.h"

#include <QDebug>

#include <systemd/sd-daemon.h>

#include <algorithm>

SystemdNotifier::SystemdNotifier(QObject* parent)
    : QObject(parent)
{
    connect(&watchdog, &QTimer::timeout, this, [] { sd_notify(0, "WATCHDOG=1"); });
}

bool SystemdNotifier::wanted()
{
    return !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
}

void SystemdNotifier::notifyReady()
{
    if (sd_notify(0, "READY=1") < 0)
        qWarning() << "Cannot tell the service manager that the gateway is ready";
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return;
    // Twice per interval, so that one late turn of the loop does not count as a hang.
    watchdog.start(int(std::max<uint64_t>(1, usec / 2000)));
    sd_notify(0, "WATCHDOG=1");
}
