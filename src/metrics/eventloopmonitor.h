#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>

// Measures how late queued work runs on the thread it lives on, and when that thread's event
// loop last turned: every probe interval it queues a call and times how long after the probe
// was due the call runs.
class EventLoopMonitor : public QObject
{
    Q_OBJECT
public:
    static constexpr int ProbeMs = 100;

    // `observe` gets each wait in seconds, on the monitored thread.
    explicit EventLoopMonitor(std::function<void(double)> observe, QObject* parent = nullptr);

    // Whether a probe has come through within the last `ms` milliseconds; any thread may ask.
    bool turnedWithin(int64_t ms) const;

    // Monotonic milliseconds.
    static int64_t now();

private:
    void probe();

    std::function<void(double)> observe;
    QTimer timer;
    std::atomic<int64_t> lastTurn;
    int64_t lastFired = 0; // when the timer last went off, in ns
};
