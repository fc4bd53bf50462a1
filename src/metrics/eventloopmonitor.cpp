/*
 * Every timer tick queues a call back to the same object and measures how far past its due time
 * that call runs. The wait goes to the callback, and the time of the call into an atomic that
 * turnedWithin() compares with the present.
 */
#include "metrics/eventloopmonitor.h"

#include <algorithm>
#include <chrono>

namespace {

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

EventLoopMonitor::EventLoopMonitor(std::function<void(double)> observe, QObject* parent)
    : QObject(parent), observe(std::move(observe)), lastTurn(now())
{
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(ProbeMs);
    connect(&timer, &QTimer::timeout, this, &EventLoopMonitor::probe);
    timer.start();
}

int64_t EventLoopMonitor::now()
{
    return nowNs() / 1000000;
}

bool EventLoopMonitor::turnedWithin(int64_t ms) const
{
    return now() - lastTurn.load(std::memory_order_relaxed) < ms;
}

void EventLoopMonitor::probe()
{
    // Timed from when the probe was due: a loop held up delays the timer as much as the call.
    const int64_t fired = nowNs();
    // The first probe counts as due when it fires. After one at 1000 ms, a probe firing at 1130 ms
    // was due at 1100, so 30 ms already count; min() keeps an early firing from giving a negative
    // wait.
    const int64_t due = lastFired == 0 ? fired : std::min(fired, lastFired + int64_t(ProbeMs) * 1000000);
    lastFired = fired;
    QMetaObject::invokeMethod(this, [this, due] {
        const int64_t ran = nowNs();
        observe(double(ran - due) / 1e9);
        lastTurn.store(ran / 1000000, std::memory_order_relaxed);
    }, Qt::QueuedConnection);
}
