/*
 * Splits raw bootloader messages into fields and computes a checksum beside the one received.
 * fromBytes does not report a mismatch: the caller has to compare reportedCRC with realCRC. A
 * message too short to decode yields a default object; in the two payload types its CRC fields, 0
 * and 0xFFFF, then differ. toVariant gives the fields as a map, without the data bytes.
 */
#include "bootloader/bootloaderpayload.h"

#include "hostdevice/byteutils.h"

#include <QVariantMap>

namespace {

// MRF messages of any version but 1 carry a fixed data block of this size.
constexpr int kFixedDataBlock = 64;

// The checksum as the node sends it: CRC-16/MODBUS, most significant byte first.
uint16_t swappedModbusCrc(const QByteArray& bytes, int count)
{
    // reportedCRC is read least significant byte first, so a CRC of 0x1234, sent as 12 34, is read
    // as 0x3412; exchanging the bytes here makes the two comparable. count must not exceed the
    // size of bytes.
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    const uint16_t crc = ByteUtils::modRTU_CRC16(data, data + count);
    return static_cast<uint16_t>((crc >> 8) | (crc << 8));
}

uint8_t toByte(const QByteArray& bytes)
{
    return static_cast<uint8_t>(ByteUtils::toUnsigned(bytes));
}

} // namespace

MRFBootloaderPayload MRFBootloaderPayload::fromBytes(const QByteArray& bytes)
{
    if (bytes.size() < 6)
        return MRFBootloaderPayload();

    MRFBootloaderPayload payload;
    ByteUtils::Consumer consumer(bytes);
    payload.channel = toByte(consumer.consume(1));
    payload.version = toByte(consumer.consume(1));
    payload.command = toByte(consumer.consume(1));
    payload.address = static_cast<uint16_t>(ByteUtils::toUnsigned(consumer.consume(2, ByteUtils::BigEndian)));
    // Checked against what follows the 6-byte header before it is used: a 10-byte message claiming
    // 5 data bytes has only 4 and is rejected.
    const int count = toByte(consumer.consume(1));
    const int available = bytes.size() - 6;
    if (count > available)
        return MRFBootloaderPayload();

    int crcPosition = 0;
    if (payload.version == 1) {
        payload.data = bytes.mid(6, count);
        crcPosition = 6 + count;
    } else {
        if (available < kFixedDataBlock)
            return MRFBootloaderPayload();
        // The CRC follows the whole block however small count is: with count 10, data is bytes 6
        // to 15 and the CRC starts at 70. A count over 64 is cut to the block.
        payload.data = bytes.mid(6, qMin(count, kFixedDataBlock));
        crcPosition = 6 + kFixedDataBlock;
    }

    // Without two bytes left for it, reportedCRC keeps its default 0, while realCRC is still
    // computed.
    if (bytes.size() - crcPosition >= 2)
        payload.reportedCRC = static_cast<uint16_t>(ByteUtils::toUnsigned(bytes.mid(crcPosition, 2)));
    payload.realCRC = swappedModbusCrc(bytes, crcPosition);
    return payload;
}

QVariant MRFBootloaderPayload::toVariant() const
{
    QVariantMap map;
    map.insert("channel", static_cast<int>(channel));
    map.insert("version", static_cast<int>(version));
    map.insert("command", static_cast<int>(command));
    map.insert("address", static_cast<int>(address));
    map.insert("realCRC", static_cast<int>(realCRC));
    map.insert("reportedCRC", static_cast<int>(reportedCRC));
    return map;
}

LoRaBootloaderPayload LoRaBootloaderPayload::fromBytes(const QByteArray& bytes)
{
    if (bytes.size() < 5)
        return LoRaBootloaderPayload();

    LoRaBootloaderPayload payload;
    ByteUtils::Consumer consumer(bytes);
    payload.mac = consumer.consume(4);
    payload.command = toByte(consumer.consume(1));
    // A 5-byte message has no version byte: the reader warns and stays where it is.
    payload.version = toByte(consumer.consume(1));
    payload.data = consumer.rest();
    // The last two bytes are the CRC and all before them are covered: in a 12-byte message bytes 0
    // to 9 are summed, 10 and 11 are read.
    payload.reportedCRC = static_cast<uint16_t>(ByteUtils::toUnsigned(bytes.right(2)));
    payload.realCRC = swappedModbusCrc(bytes, bytes.size() - 2);
    return payload;
}

QVariant LoRaBootloaderPayload::toVariant() const
{
    QVariantMap map;
    map.insert("mac", mac.toHex());
    map.insert("command", static_cast<int>(command));
    map.insert("version", static_cast<int>(version));
    map.insert("realCRC", static_cast<int>(realCRC));
    map.insert("reportedCRC", static_cast<int>(reportedCRC));
    return map;
}

LoRaBootloaderResult LoRaBootloaderResult::fromBytes(const QByteArray& bytes)
{
    LoRaBootloaderResult result;
    if (bytes.size() < 8)
        return result;
    result.mac = bytes.left(4);
    result.command = static_cast<uint8_t>(bytes.at(4));
    // The text has to match with its trailing space, at bytes 5 to 7; anything after byte 7 is
    // ignored.
    result.ok = bytes.mid(5, 3) == QByteArray("OK ");
    return result;
}
