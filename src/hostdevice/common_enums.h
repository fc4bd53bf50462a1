#pragma once

#include <QObject>

#include <cstdint>

namespace Radio {
Q_NAMESPACE

// One byte on the wire. The fixed underlying type lets any byte a peer sends be held
// without undefined behaviour; readers check the value before relying on it.
enum RadioType : int32_t { None = 0, MRF = 1, LoRa = 2 };
Q_ENUM_NS(RadioType)

} // namespace Radio
