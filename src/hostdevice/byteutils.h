#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace ByteUtils {

// LittleEndian hands bytes out as stored, BigEndian reversed; callers read the
// result least significant byte first.
enum ByteOrder { LittleEndian = 0, BigEndian = 1 };

// Read cursor over a byte array that the caller keeps alive and unchanged.
class Consumer
{
public:
    explicit Consumer(const QByteArray& bytes);

    // The next `count` bytes, or an empty array and a warning when fewer remain.
    QByteArray consume(size_t count, ByteOrder order = LittleEndian);
    size_t position() const { return pos; }
    size_t remaining() const;
    // Everything from the cursor to the end; never warns.
    QByteArray rest();

private:
    const QByteArray& bytes;
    size_t pos = 0;
};

// CRC-16/KERMIT (IEEE 802.15.4 FCS): check value 0x2189 over "123456789".
uint16_t kermit_CRC16(const uint8_t* first, const uint8_t* last);
// CRC-16/MODBUS: check value 0x4B37 over "123456789".
uint16_t modRTU_CRC16(const uint8_t* first, const uint8_t* last);

// Convenience overloads over a whole array.
uint16_t kermit_CRC16(const QByteArray& bytes);
uint16_t modRTU_CRC16(const QByteArray& bytes);

// Reads up to 8 bytes least significant first; missing bytes count as zero.
uint64_t toUnsigned(const QByteArray& bytes);
// `count` bytes of `value`, least significant first.
QByteArray fromUnsigned(uint64_t value, int count);

} // namespace ByteUtils
