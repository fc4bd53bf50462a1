#pragma once

#include <QObject>

namespace Radio {
Q_NAMESPACE

// One byte on the wire.
enum RadioType { None = 0, MRF = 1, LoRa = 2 };
Q_ENUM_NS(RadioType)

} // namespace Radio
