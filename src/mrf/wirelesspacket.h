#pragma once

#include <QByteArray>
#include <QVariant>

#include <cstdint>

// One IEEE 802.15.4 data frame and its codec between the dongle's RX and TX forms.
struct WirelessPacket
{
    enum PacketType { Invalid = 0, ShortAddress = 1, LongAddress = 2 };

    explicit WirelessPacket(PacketType type = Invalid);

    PacketType type = Invalid;
    uint8_t seqNumber = 0;
    QByteArray srcPan;
    QByteArray srcMac;
    QByteArray destPan;
    QByteArray destMac;
    QByteArray payload;
    uint8_t rssi = 0;
    uint8_t lqi = 0;
    bool crcOk = false;

    bool isValid() const { return type != Invalid; }
    // The signal strength in whole dBm, as the gateway passes it on with a received frame:
    // rssi * 0.2 - 88, truncated toward zero.
    int32_t rssiDbm() const;
    static uint16_t controlFrame(PacketType type);
    uint16_t getControlFrame() const { return controlFrame(type); }

    // RX form: length byte, frame with FCS, optional LQI and RSSI bytes.
    static WirelessPacket fromRXBytes(const QByteArray& bytes);
    // TX form: header length, frame length, header, payload (no FCS).
    static WirelessPacket fromTXBytes(const QByteArray& bytes);
    // Empty when invalid or longer than 128 bytes.
    QByteArray toTXBytes() const;
    QByteArray toRXBytes() const;
    QVariant toVariant() const;
};
