#pragma once

// Frames as a test compares them: "type hex rssi", so that one comparison checks all three
// and a failure shows each side whole.

#include "hostdevice/abstracthostdevice.h"

#include <QString>

inline QString described(const AbstractHostDevice::WirelessData& data)
{
    return QStringLiteral("%1 %2 %3").arg(int(data.type)).arg(QString::fromLatin1(data.data.toHex())).arg(data.rssi);
}

inline QString described(Radio::RadioType type, const QByteArray& data, int rssi)
{
    return described(AbstractHostDevice::WirelessData(type, data, rssi));
}
