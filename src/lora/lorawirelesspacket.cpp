/*
 * Splits raw LoRa frames into addresses and payload by fixed position, joins them again, and
 * renders the fields as hex text.
 */
#include "lora/lorawirelesspacket.h"

#include "hostdevice/byteutils.h"

#include <QVariantMap>

bool LoRaWirelessPacket::isValid() const
{
    return srcMac.size() == 2 && destMac.size() == 2 && !payload.isEmpty();
}

QByteArray LoRaWirelessPacket::toBytes() const
{
    // Nothing marks the field borders, so fromBytes() recovers the same fields only if isValid()
    // holds.
    return srcMac + destMac + payload;
}

LoRaWirelessPacket LoRaWirelessPacket::fromBytes(const QByteArray& bytes)
{
    // Stays empty for short input, which isValid() then rejects.
    LoRaWirelessPacket packet;
    // Two addresses and at least one payload byte, so the reads below cannot fall short.
    if (bytes.size() <= 4)
        return packet;
    ByteUtils::Consumer consumer(bytes);
    // Bytes 01 02 03 04 05 give source 0102, destination 0304, payload 05.
    packet.srcMac = consumer.consume(2);
    packet.destMac = consumer.consume(2);
    packet.payload = consumer.rest();
    return packet;
}

QVariant LoRaWirelessPacket::toVariant() const
{
    QVariantMap map;
    map.insert("srcMac", QString::fromLatin1(srcMac.toHex()));
    map.insert("destMac", QString::fromLatin1(destMac.toHex()));
    map.insert("payload", QString::fromLatin1(payload.toHex()));
    return map;
}
