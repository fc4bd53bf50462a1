#pragma once

#include <cstdint>

// The values a radio setting accepts, both ends included.
struct ConfigRange
{
    uint64_t low;
    uint64_t high;

    constexpr bool contains(uint64_t value) const { return value >= low && value <= high; }
};
