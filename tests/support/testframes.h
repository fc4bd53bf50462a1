#pragma once

// Frames the tests send and inject: from the gateway's own addresses (0030 on PAN 1234) to a
// node's, and frames the dongle hears, in its receive form.

#include "mrf/wirelesspacket.h"

#include <QByteArray>

// A LoRa frame from 0030 to 0031.
inline QByteArray loraFrame(const QByteArray& payload)
{
    return QByteArray::fromHex("00300031") + payload;
}

// An 802.15.4 data frame in the dongle's transmit form, from 0030 to 0130.
inline QByteArray mrfFrame(const QByteArray& payload)
{
    WirelessPacket packet(WirelessPacket::ShortAddress);
    packet.seqNumber = 1;
    packet.destPan = packet.srcPan = QByteArray::fromHex("3412");
    packet.destMac = QByteArray::fromHex("0130");
    packet.srcMac = QByteArray::fromHex("0030");
    packet.payload = payload;
    return packet.toTXBytes();
}

// A broadcast the dongle hears from 0100, in its receive form: link quality 0x50, strength byte 0x80.
inline QByteArray mrfReception(const QByteArray& payload)
{
    WirelessPacket packet(WirelessPacket::ShortAddress);
    packet.seqNumber = 9;
    packet.destPan = packet.srcPan = QByteArray::fromHex("3412");
    packet.destMac = QByteArray::fromHex("ffff");
    packet.srcMac = QByteArray::fromHex("0100");
    packet.payload = payload;
    return packet.toRXBytes() + char(0x50) + char(0x80);
}
