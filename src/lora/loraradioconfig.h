#pragma once

#include "hostdevice/configrange.h"

#include <QByteArray>
#include <QVariant>

#include <cstdint>

// Settings of one LoRa radio module.
struct LoRaRadioConfig
{
    uint64_t frequency = 0;
    uint32_t power = 0;          // 10..30
    uint32_t bandwidth = 0;      // code 6..9: 62.5, 125, 250, 500 kHz
    uint32_t spreadingFactor = 0; // 6..12
    uint32_t codingRate = 0;     // 1..4, meaning 4/(4+n)
    uint32_t preambleLength = 8; // 1..255
    QByteArray address = QByteArray("\x00\x30", 2);

    // What a module accepts; the frequency only has to be set.
    static constexpr ConfigRange PowerRange{10, 30};
    static constexpr ConfigRange BandwidthRange{6, 9};
    static constexpr ConfigRange SpreadingFactorRange{6, 12};
    static constexpr ConfigRange CodingRateRange{1, 4};
    static constexpr ConfigRange PreambleLengthRange{1, 255};

    bool isValid() const;
    int64_t bandwidthInHz() const;
    // Time on air in whole milliseconds (rounded up) of a payload of `payloadLength` bytes.
    // Always finite and non-negative, also for settings that are not valid.
    int64_t transmissionTime(uint64_t payloadLength) const;
    // What the serial LoRa device counts for a frame of `frameBytes` on air (the whole frame
    // handed to the module, addresses and payload): transmissionTime while the settings are
    // valid, else 0, the formula holding only within the module's ranges.
    int64_t timeOnAirMs(uint64_t frameBytes) const;

    // The SETRF command that applies these settings, ending in CR LF.
    QByteArray toWriteable() const;
    // Reads the module's reply to GETRF; no match gives the default record.
    static LoRaRadioConfig parseConfig(const QByteArray& reply);

    static LoRaRadioConfig fromVariant(const QVariant& value);
    QVariant toVariant() const;
};
