// Shared bits of the libFuzzer targets.
#pragma once

#include "mrf/wirelesspacket.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// The input without a copy, so that a read one byte past its end trips AddressSanitizer.
inline QByteArray rawBytes(const uint8_t* data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
}

// Drops every log line: the decoders warn on short input, and printing each one would
// slow the run to a crawl. The lines are still formatted, so that code runs too.
inline void quietLogs()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "fatal: %s\n", qPrintable(message));
            std::abort();
        }
    });
}

// Whether every PAN and address field of a decoded frame was present in full.
inline bool hasAllAddresses(const WirelessPacket& packet)
{
    const int address = packet.type == WirelessPacket::LongAddress ? 8 : 2;
    return packet.isValid() && packet.destPan.size() == 2 && packet.srcPan.size() == 2
            && packet.destMac.size() == address && packet.srcMac.size() == address;
}

[[noreturn]] inline void fail(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, condition);
    std::abort();
}

} // namespace fuzz

// A property of the code under test; a violation is reported as a crash with this input.
#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) \
            fuzz::fail(#condition, __FILE__, __LINE__); \
    } while (false)
