/*
 * Cuts byte arrays into fields, converts them to and from integers, and computes two CRC-16
 * variants. Both CRCs share one lookup loop and differ in their table and starting value.
 */
#include "hostdevice/byteutils.h"

#include <QDebug>

#include <array>
#include <algorithm>
#include <limits>

namespace ByteUtils {

Consumer::Consumer(const QByteArray& bytes)
    : bytes(bytes)
{
}

size_t Consumer::remaining() const
{
    const size_t size = static_cast<size_t>(bytes.size());
    // The comparison keeps the unsigned subtraction from wrapping to a huge count.
    return pos < size ? size - pos : 0;
}

QByteArray Consumer::consume(size_t count, ByteOrder order)
{
    // Checked before anything moves: a failed read leaves the cursor where it was, so a shorter
    // read can still succeed.
    if (count > remaining()) {
        // The end the read would have needed; saturate rather than wrap for absurd counts.
        const size_t end = count > std::numeric_limits<size_t>::max() - pos
                ? std::numeric_limits<size_t>::max()
                : pos + count;
        const size_t size = static_cast<size_t>(bytes.size());
        qWarning() << "Byte consumer trying to consume " << end << "bytes when only " << size
                   << "bytes are available";
        return QByteArray();
    }
    QByteArray out = bytes.mid(static_cast<int>(pos), static_cast<int>(count));
    // Stored bytes 01 02 come out as 02 01, which toUnsigned() then reads as 0x0102, or 258.
    if (order == BigEndian)
        std::reverse(out.begin(), out.end());
    pos += count;
    return out;
}

QByteArray Consumer::rest()
{
    const size_t count = remaining();
    QByteArray out = bytes.mid(static_cast<int>(pos), static_cast<int>(count));
    pos += count;
    return out;
}

namespace {

using CrcTable = std::array<uint16_t, 256>;

// Table for a reflected (LSB-first) CRC-16 with the given reflected polynomial.
constexpr CrcTable makeReflectedTable(uint16_t poly)
{
    CrcTable table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        // Eight shifts give the remainder for one byte value; entry 1 of the 0x8408 table ends as
        // 0x1189.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ poly) : static_cast<uint16_t>(crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr CrcTable kermitTable = makeReflectedTable(0x8408);
constexpr CrcTable modbusTable = makeReflectedTable(0xA001);

uint16_t reflectedCrc(const CrcTable& table, uint16_t crc, const uint8_t* first, const uint8_t* last)
{
    // A null end yields the starting value, as an empty range does: 0x0000 for Kermit, 0xFFFF for
    // Modbus.
    if (!first || !last)
        return crc;
    for (const uint8_t* p = first; p < last; ++p)
        crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ *p) & 0xFFu]);
    return crc;
}

const uint8_t* begin(const QByteArray& bytes)
{
    return reinterpret_cast<const uint8_t*>(bytes.constData());
}

} // namespace

uint16_t kermit_CRC16(const uint8_t* first, const uint8_t* last)
{
    return reflectedCrc(kermitTable, 0x0000, first, last);
}

uint16_t modRTU_CRC16(const uint8_t* first, const uint8_t* last)
{
    return reflectedCrc(modbusTable, 0xFFFF, first, last);
}

uint16_t kermit_CRC16(const QByteArray& bytes)
{
    return kermit_CRC16(begin(bytes), begin(bytes) + bytes.size());
}

uint16_t modRTU_CRC16(const QByteArray& bytes)
{
    return modRTU_CRC16(begin(bytes), begin(bytes) + bytes.size());
}

uint64_t toUnsigned(const QByteArray& bytes)
{
    uint64_t value = 0;
    // Bytes after the eighth are ignored, because shifting a 64-bit value by 64 or more is
    // undefined.
    const int count = std::min(bytes.size(), 8);
    for (int i = 0; i < count; ++i)
        value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes.at(i))) << (8 * i);
    return value;
}

QByteArray fromUnsigned(uint64_t value, int count)
{
    QByteArray out;
    // Positions past the eighth byte are filled with zero for the same reason. For example, 0x1234
    // with a count of 2 gives 34 12, and a count of zero or less gives an empty array.
    for (int i = 0; i < count; ++i)
        out.append(static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xFFu : 0));
    return out;
}

} // namespace ByteUtils
