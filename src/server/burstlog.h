#pragma once

#include <QElapsedTimer>

// One line for a run of the same event: an event that comes within a quiet time of the one
// before belongs to the same burst and is not logged again. A peer that opens a thousand
// connections then costs the log one line, not a thousand.
class BurstLog
{
public:
    static constexpr qint64 DefaultQuietMs = 10000;

    explicit BurstLog(qint64 quietMs = DefaultQuietMs);

    // True for the first event of a burst: the caller logs that one.
    bool startsBurst();

private:
    QElapsedTimer last;
    qint64 quietMs;
};
