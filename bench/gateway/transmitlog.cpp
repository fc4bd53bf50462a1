/*
 * Keeps a queue of time-stamped reports between the code that adds them and the code that waits
 * for them. One mutex guards the queue, and each addition wakes the waiters, which then test it
 * again. Waiting for one hex value removes its oldest match and leaves the rest; the other wait
 * removes the front.
 */
#include "transmitlog.h"

#include "benchframe.h"

#include <algorithm>
#include <chrono>

namespace {

// Reports nobody waits for are let go beyond this many.
constexpr size_t Kept = 4000;

} // namespace

void TransmitLog::add(const std::string& hex)
{
    // Taken before the lock, so that waiting for the mutex does not shift the time.
    const int64_t now = BenchFrame::monotonicNs();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stamps.push_back({now, hex});
        while (stamps.size() > Kept)
            stamps.pop_front();
    }
    // Wakes all: a single waiter woken might want another hex.
    arrived.notify_all();
}

int64_t TransmitLog::waitFor(const std::string& hex, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    int64_t found = -1;
    arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const auto it = std::find_if(stamps.begin(), stamps.end(), [&](const Stamp& s) { return s.hex == hex; });
        if (it == stamps.end())
            return false;
        found = it->ns;
        stamps.erase(it);
        return true;
    });
    return found;
}

bool TransmitLog::takeNext(std::string& hex, int64_t& ns, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !stamps.empty(); }))
        return false;
    hex = stamps.front().hex;
    ns = stamps.front().ns;
    stamps.pop_front();
    return true;
}

void TransmitLog::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    stamps.clear();
}
