#include "metrics/eventloopmonitor.h"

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
    const int64_t queued = nowNs();
    QMetaObject::invokeMethod(this, [this, queued] {
        const int64_t ran = nowNs();
        observe(double(ran - queued) / 1e9);
        lastTurn.store(ran / 1000000, std::memory_order_relaxed);
    }, Qt::QueuedConnection);
}
