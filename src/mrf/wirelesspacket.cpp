#include "mrf/wirelesspacket.h"

#include "hostdevice/byteutils.h"

#include <QDebug>
#include <QVariantMap>

namespace {

// In IEEE 802.15.4 terms both words mean a data frame with both PAN ids present, with 16-bit or
// 64-bit addresses on both sides. The parser compares the whole word, so a data frame with any
// other flag bit set comes out Invalid.
constexpr uint16_t kShortAddressControl = 0x8801;
constexpr uint16_t kLongAddressControl = 0xCC01;
// Counts the two length bytes too. A short-address header takes 11 bytes, leaving 115 for the
// payload; a long-address one takes 23, leaving 103.
constexpr int kMaxTXSize = 128;

void appendCrc(QByteArray& bytes, int from)
{
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    bytes += ByteUtils::fromUnsigned(ByteUtils::kermit_CRC16(data + from, data + bytes.size()), 2);
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

WirelessPacket::WirelessPacket(PacketType type)
    : type(type)
{
}

uint16_t WirelessPacket::controlFrame(PacketType type)
{
    switch (type) {
    case ShortAddress: return kShortAddressControl;
    case LongAddress: return kLongAddressControl;
    default: return 0;
    }
}

int32_t WirelessPacket::rssiDbm() const
{
    // In exact integer steps: 0.2 is not exact in floating point.
    return (int32_t(rssi) * 2 - 880) / 10;
}

WirelessPacket WirelessPacket::fromRXBytes(const QByteArray& bytes)
{
    WirelessPacket packet(Invalid);
    if (bytes.size() <= 2)
        return packet;
    // The length counts what follows it up to the end of the FCS. A short-address frame with 4
    // payload bytes has 11 + 4 + 2 = 17, so at least 18 bytes must be there.
    const int length = static_cast<uint8_t>(bytes.at(0));
    if (length == 0 || length + 1 > bytes.size())
        return packet;

    // FCS covers bytes 1..L-2 and sits at L-1, L, least significant byte first.
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    const uint16_t crc = length >= 3 ? ByteUtils::kermit_CRC16(data + 1, data + length - 1) : 0;
    // A mismatch does not stop the parsing: callers must look at crcOk as well as isValid().
    packet.crcOk = ByteUtils::toUnsigned(bytes.mid(length - 1, 2)) == crc;

    // Cutting the FCS off here keeps it out of the payload, which takes whatever the consumer has
    // left.
    const QByteArray frame = bytes.left(length - 1);
    ByteUtils::Consumer consumer(frame);
    consumer.consume(1);
    const uint16_t control = static_cast<uint16_t>(ByteUtils::toUnsigned(consumer.consume(2)));
    packet.seqNumber = static_cast<uint8_t>(ByteUtils::toUnsigned(consumer.consume(1)));

    // With length 17, LQI is byte 18 and RSSI byte 19; if either is lacking, both stay 0.
    if (bytes.size() >= length + 3) {
        packet.lqi = static_cast<uint8_t>(bytes.at(length + 1));
        packet.rssi = static_cast<uint8_t>(bytes.at(length + 2));
    }

    int addressSize = 0;
    if (control == kLongAddressControl) {
        packet.type = LongAddress;
        addressSize = 8;
    } else if (control == kShortAddressControl) {
        packet.type = ShortAddress;
        addressSize = 2;
    } else {
        return packet;
    }
    packet.destPan = consumer.consume(2);
    packet.destMac = consumer.consume(addressSize);
    packet.srcPan = consumer.consume(2);
    packet.srcMac = consumer.consume(addressSize);
    packet.payload = consumer.rest();
    return packet;
}

WirelessPacket WirelessPacket::fromTXBytes(const QByteArray& bytes)
{
    if (bytes.size() < 2)
        return WirelessPacket(Invalid);
    // Turn the TX form into the RX form: the frame length counts the FCS, which follows the frame.
    QByteArray rx = bytes.mid(1);
    // Dropping the header length leaves the frame length in front: 11, 15 becomes 17 once the two
    // FCS bytes are counted.
    rx[0] = static_cast<char>(static_cast<uint8_t>(rx.at(0)) + 2);
    appendCrc(rx, 1);
    return fromRXBytes(rx);
}

QByteArray WirelessPacket::toTXBytes() const
{
    if (type == Invalid)
        return QByteArray();

    QByteArray header = ByteUtils::fromUnsigned(getControlFrame(), 2);
    header.append(static_cast<char>(seqNumber));
    header += destPan;
    header += destMac;
    header += srcPan;
    header += srcMac;

    QByteArray out;
    out.append(static_cast<char>(header.size() & 0xFF));
    out.append(static_cast<char>((header.size() + payload.size()) & 0xFF));
    out += header;
    out += payload;
    // The limit is checked on the finished bytes, so callers must expect an empty result even from
    // a valid packet.
    if (out.size() > kMaxTXSize) {
        qWarning() << "Packet is too big! Ignoring" << toVariant();
        return QByteArray();
    }
    return out;
}

QByteArray WirelessPacket::toRXBytes() const
{
    // When toTXBytes() gives nothing, the result is still not empty: a length byte of 2 followed
    // by the checksum of no data.
    QByteArray out = toTXBytes().mid(1);
    if (out.isEmpty())
        out.append(static_cast<char>(2));
    else
        out[0] = static_cast<char>(static_cast<uint8_t>(out.at(0)) + 2);
    appendCrc(out, 1);
    return out;
}

QVariant WirelessPacket::toVariant() const
{
    QVariantMap map;
    map.insert("controlFrame", hex(ByteUtils::fromUnsigned(getControlFrame(), 2)));
    map.insert("seqNumber", static_cast<int>(seqNumber));
    map.insert("srcPan", hex(srcPan));
    map.insert("srcMac", hex(srcMac));
    map.insert("destPan", hex(destPan));
    map.insert("destMac", hex(destMac));
    map.insert("payload", hex(payload));
    map.insert("rssi", static_cast<int>(rssi));
    map.insert("lqi", static_cast<int>(lqi));
    return map;
}
