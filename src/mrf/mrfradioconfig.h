#pragma once

#include "hostdevice/configrange.h"

#include <QByteArray>
#include <QVariant>

#include <cstdint>

// Settings of one MRF (IEEE 802.15.4) radio.
struct MRFRadioConfig
{
    MRFRadioConfig();

    QByteArray mac;          // 8 bytes in on-air order
    uint16_t pan = 0;
    uint16_t address = 0x3000;
    uint8_t channel = 11;    // valid within ChannelRange
    uint8_t receptionMode = 0;
    uint8_t frameControlFilter = 0;
    // Opt-in: with promiscuous reception, pass on every frame the radio hears, whatever
    // its type, addressing or checksum. In the variant form only when set.
    bool sniffer = false;

    static constexpr ConfigRange ChannelRange{11, 26};

    // Time on air in milliseconds of a MAC frame of `frameBytes` bytes, its 2-byte FCS counted:
    // 32 us a byte at 250 kbit/s, over the frame and the 6 bytes before it (4-byte preamble,
    // start-of-frame delimiter, length byte). The dongle's transmit form (header length, frame
    // length, header, payload) is as long as the MAC frame it goes on air as, its two length
    // bytes giving way to the FCS, so its size may be passed as it is.
    static double timeOnAirMs(int frameBytes);

    static MRFRadioConfig invalidConfig();
    bool isValid() const;

    // Device form: mac, address LE, pan LE, channel, receptionMode, frameControlFilter.
    QByteArray toByteArray() const;
    // Reads the device form behind one leading byte; 15 bytes or fewer give the default.
    static MRFRadioConfig fromByteArray(const QByteArray& bytes);

    static MRFRadioConfig fromVariant(const QVariant& value);
    QVariant toVariant() const;
};
