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

// What a client makes of a message: no received frame, a benchmark frame, or a received
// frame that is not a whole benchmark frame.
enum class Kind { Other, Frame, Malformed };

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

// The same payload in an IEEE 802.15.4 frame in the dongle's receive form: length, frame
// control, sequence number, destination PAN and address, source PAN and address, payload,
// FCS (left for the caller), link quality, signal strength.
constexpr size_t MrfHeader = 1 + 11;
constexpr size_t MrfSize = MrfHeader + 14 + 2 + 2;

// False for anything but a whole benchmark frame (two reports run together, say). `radio` is
// the radio type byte of the broadcast: 2 for LoRa, 1 for MRF.
inline bool read(uint8_t radio, const uint8_t* frame, size_t size, uint32_t& sequence, int64_t& timeNs)
{
    const size_t offset = radio == 1 ? MrfHeader - 4 : 0;
    if (size != (radio == 1 ? MrfSize : Size) || std::memcmp(frame + offset + 4, Magic, 2) != 0)
        return false;
    std::memcpy(&sequence, frame + offset + 6, 4);
    std::memcpy(&timeNs, frame + offset + 10, 8);
    return true;
}

} // namespace BenchFrame
