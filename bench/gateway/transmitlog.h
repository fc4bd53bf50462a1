#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// What a radio stand-in reports as transmitted, with the moment it saw it, in the order seen.
class TransmitLog
{
public:
    void add(const std::string& hex);
    // Waits for `hex` to be reported; its time, or -1.
    int64_t waitFor(const std::string& hex, int timeoutMs);
    // Waits for the oldest report and takes it; false on time-out.
    bool takeNext(std::string& hex, int64_t& ns, int timeoutMs);
    void clear();

private:
    struct Stamp
    {
        int64_t ns;
        std::string hex;
    };

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Stamp> stamps;
};
