// The frame the benchmark sends through the gateway: a LoRa frame whose payload carries a
// sequence number and the moment it was handed to the radio stand-in.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

namespace BenchFrame {

constexpr size_t Size = 18; // source 2, destination 2, magic 2, sequence 4, time 8
const char Magic[2] = {'T', 'B'};

inline int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// From `source` to `destination` (two bytes each, in frame order).
inline std::string make(const char* source, const char* destination, uint32_t sequence, int64_t timeNs)
{
    std::string frame(Size, '\0');
    std::memcpy(&frame[0], source, 2);
    std::memcpy(&frame[2], destination, 2);
    std::memcpy(&frame[4], Magic, 2);
    std::memcpy(&frame[6], &sequence, 4);
    std::memcpy(&frame[10], &timeNs, 8);
    return frame;
}

// False for anything but a whole benchmark frame (two reports run together, say).
inline bool read(const uint8_t* frame, size_t size, uint32_t& sequence, int64_t& timeNs)
{
    if (size != Size || std::memcmp(frame + 4, Magic, 2) != 0)
        return false;
    std::memcpy(&sequence, frame + 6, 4);
    std::memcpy(&timeNs, frame + 10, 8);
    return true;
}

} // namespace BenchFrame
