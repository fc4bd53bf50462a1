/*
 * Each event restarts the timer, so a steady stream stays one burst.
 */
#include "server/burstlog.h"

BurstLog::BurstLog(qint64 quietMs) : quietMs(quietMs)
{
}

bool BurstLog::startsBurst()
{
    const bool starts = !last.isValid() || last.hasExpired(quietMs);
    last.start();
    return starts;
}
