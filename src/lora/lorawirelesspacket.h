#pragma once

#include <QByteArray>
#include <QVariant>

// A LoRa frame: 2-byte source address, 2-byte destination address, payload.
struct LoRaWirelessPacket
{
    QByteArray srcMac;
    QByteArray destMac;
    QByteArray payload;

    bool isValid() const;
    QByteArray toBytes() const;
    static LoRaWirelessPacket fromBytes(const QByteArray& bytes);
    QVariant toVariant() const;
};
