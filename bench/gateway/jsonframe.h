// The benchmark frame as a JSON client gets it: a "frame" object whose "bytes" hold, in hex,
// what the binary fan-out carries. Read without parsing the object: 200 000 messages a second
// must cost the reading process little next to the gateway that writes them.
#pragma once

#include "benchframe.h"
#include "hostdevice/common_enums.h"
#include "server/jsoncontract.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace JsonFrame {

// The closing quote of a string whose text starts at `p`, or nullptr.
inline const char* stringEnd(const char* p, const char* end)
{
    while (const char* quote = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)))) {
        size_t backslashes = 0;
        while (quote - backslashes > p && quote[-1 - long(backslashes)] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return quote;
        p = quote + 1;
    }
    return nullptr;
}

// Calls take(key, value) for each member of the object's top level whose value is a string
// (escapes left as they stand); nested objects and arrays are stepped over. No validation:
// the gateway writes what it writes.
template <typename Take>
void forEachTopLevelString(const char* text, size_t size, Take take)
{
    const char* const end = text + size;
    int depth = 0;
    bool keyNext = false;
    std::string_view key;
    for (const char* p = text; p < end; ++p) {
        switch (*p) {
        case '"': {
            const char* close = stringEnd(p + 1, end);
            if (!close)
                return;
            const std::string_view string(p + 1, size_t(close - p - 1));
            if (depth == 1 && keyNext)
                key = string;
            else if (depth == 1)
                take(key, string);
            keyNext = false;
            p = close;
            break;
        }
        case '{':
        case '[':
            keyNext = ++depth == 1;
            break;
        case '}':
        case ']':
            if (--depth == 0)
                return;
            break;
        case ',':
            keyNext = depth == 1;
            break;
        default:
            break;
        }
    }
}

inline std::string_view view(QLatin1String text)
{
    return std::string_view(text.data(), size_t(text.size()));
}

inline int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Other for anything but a "frame" object (hello, state, replies); Malformed for a frame
// that does not hold a whole benchmark frame.
inline BenchFrame::Kind read(const char* text, size_t size, uint32_t& sequence, int64_t& timeNs)
{
    using namespace JsonContract;
    std::string_view type, radio, hex;
    forEachTopLevelString(text, size, [&](std::string_view key, std::string_view value) {
        if (key == view(Key::Type))
            type = value;
        else if (key == view(Key::Radio))
            radio = value;
        else if (key == view(Key::Bytes))
            hex = value;
    });
    if (type != view(Type::Frame))
        return BenchFrame::Kind::Other;
    uint8_t bytes[BenchFrame::MrfSize];
    if (hex.size() > 2 * sizeof bytes || hex.size() % 2)
        return BenchFrame::Kind::Malformed;
    for (size_t i = 0; i < hex.size() / 2; ++i) {
        const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return BenchFrame::Kind::Malformed;
        bytes[i] = uint8_t(high << 4 | low);
    }
    const uint8_t radioType = radio == view(Mrf) ? Radio::MRF : radio == view(Lora) ? Radio::LoRa : Radio::None;
    if (!radioType || !BenchFrame::read(radioType, bytes, hex.size() / 2, sequence, timeNs))
        return BenchFrame::Kind::Malformed;
    return BenchFrame::Kind::Frame;
}

} // namespace JsonFrame
