/*
 * Builds pcapng blocks in memory and hands them to a CaptureFile. open() has to succeed first: it
 * keeps the radio settings that later packets are described with and writes the section header and
 * two interface blocks, whose order gives the interface numbers used in packets. After that
 * writeMrf() and writeLora() put a pseudo-header before the frame, and both go through
 * writePacket(), which adds the time stamp and lengths. Block fields and the TAP header are
 * little-endian but LoRaTap's multi-byte fields are big-endian, so appendLittle() and appendBig()
 * are not interchangeable.
 */
#include "pcapngwriter.h"

#include "mrf/ieee802154frame.h"

#include <QtEndian>

namespace {

// These bytes read the same in either byte order, so a reader recognises the block before it knows
// the file's byte order, which the magic inside then tells.
constexpr quint32 SectionHeaderBlock = 0x0A0D0D0A;
constexpr quint32 InterfaceDescriptionBlock = 1;
constexpr quint32 EnhancedPacketBlock = 6;
constexpr quint32 ByteOrderMagic = 0x1A2B3C4D;

// Option codes other than the end mark count per block type: 2 and 3 have these meanings in an
// interface block, 4 in the section header.
constexpr quint16 OptionEnd = 0;
constexpr quint16 OptionShbUserApplication = 4;
constexpr quint16 OptionIfName = 2;
constexpr quint16 OptionIfDescription = 3;

// IEEE 802.15.4 TAP TLV types.
constexpr quint16 TapFcsType = 0;
constexpr quint16 TapRss = 1;
constexpr quint16 TapChannel = 3;
constexpr quint16 TapLqi = 10;
constexpr quint8 TapFcs16 = 1;

// LoRaTap marks an RSSI that is not available with 255.
constexpr quint8 LoRaTapRssiUnknown = 255;
constexpr int LoRaTapHeaderSize = 15;

template <typename T>
void appendLittle(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, int(sizeof(T)));
}

template <typename T>
void appendBig(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToBigEndian(value, bytes);
    out.append(bytes, int(sizeof(T)));
}

// Adds 0 to 3 zero bytes: a size of 5 gets 3, while a size of 8 gets none thanks to the outer
// modulo.
void padTo32Bits(QByteArray& out)
{
    out.append(QByteArray((4 - out.size() % 4) % 4, '\0'));
}

// A type-length-value item padded to 32 bits, as both pcapng options and TAP TLVs are.
void appendTlv(QByteArray& out, quint16 type, const QByteArray& value)
{
    appendLittle(out, type);
    // The length is that of the value without its padding, so a reader can drop the filler: a
    // 3-byte value is stored with length 3 but takes 8 bytes in all.
    appendLittle(out, quint16(value.size()));
    QByteArray padded = value;
    padTo32Bits(padded);
    out += padded;
}

QByteArray block(quint32 type, QByteArray body)
{
    padTo32Bits(body);
    // The 12 bytes are the type and the two copies of the length. A 5-byte body is padded to 8 and
    // gives a length of 20, written before and after the body so that a file can also be walked
    // backwards.
    const quint32 length = quint32(body.size() + 12);
    QByteArray out;
    appendLittle(out, type);
    appendLittle(out, length);
    out += body;
    appendLittle(out, length);
    return out;
}

QByteArray endOfOptions()
{
    QByteArray out;
    appendLittle(out, OptionEnd);
    appendLittle(out, quint16(0));
    return out;
}

QByteArray interfaceBlock(quint16 linkType, const char* name, const QString& description)
{
    QByteArray body;
    appendLittle(body, linkType);
    appendLittle(body, quint16(0));
    appendLittle(body, quint32(0)); // no snap length limit
    appendTlv(body, OptionIfName, QByteArray(name));
    appendTlv(body, OptionIfDescription, description.toUtf8());
    body += endOfOptions();
    return block(InterfaceDescriptionBlock, body);
}

// LoRaTap counts bandwidth in 125 kHz steps; 62.5 kHz has no step and counts as not known.
quint8 loraTapBandwidth(uint32_t code)
{
    switch (code) {
    case 7: return 1;
    case 8: return 2;
    case 9: return 4;
    default: return 0;
    }
}

} // namespace

bool PcapngWriter::open(const QString& path, const RadioSettings& radioSettings, const QString& application)
{
    settings = radioSettings;
    if (!file.open(path))
        return false;
    QByteArray section;
    appendLittle(section, ByteOrderMagic);
    appendLittle(section, quint16(1));
    appendLittle(section, quint16(0));
    // An unknown length lets packets be appended without going back to correct the header, which
    // standard output could not do.
    appendLittle(section, qint64(-1)); // section length not known
    appendTlv(section, OptionShbUserApplication, application.toUtf8());
    section += endOfOptions();

    const QString mrfDescription =
        settings.mrfChannel ? QStringLiteral("IEEE 802.15.4 radio (MRF) on channel %1").arg(*settings.mrfChannel)
                            : QStringLiteral("IEEE 802.15.4 radio (MRF); channel not known");
    const QString loraDescription = QStringLiteral("LoRa radio; frequency, bandwidth and spreading factor %1; "
                                                   "signal strength not known (RSSI 255, SNR 0)")
                                        .arg(settings.loraFrequency ? QStringLiteral("from the configuration")
                                                                    : QStringLiteral("not known (0)"));
    // The MRF block must come first and the LoRa block second, because MrfInterface is 0 and
    // LoraInterface is 1 and readers number interfaces by their position.
    return file.write(block(SectionHeaderBlock, section)
                      + interfaceBlock(LinkTypeIeee802154Tap, "mrf", mrfDescription)
                      + interfaceBlock(LinkTypeLoRaTap, "lora", loraDescription));
}

QByteArray PcapngWriter::mrfPacket(const QByteArray& rxForm, const RadioSettings& settings)
{
    const QByteArray frame = Ieee802154Frame::frameOfRxForm(rxForm);
    if (frame.isEmpty())
        return QByteArray();
    const Ieee802154Frame decoded = Ieee802154Frame::fromRXBytes(rxForm);
    QByteArray tlvs;
    appendTlv(tlvs, TapFcsType, QByteArray(1, char(TapFcs16)));
    // Values the receive form did not deliver are left out rather than written as 0, which would
    // look like a measurement.
    if (decoded.rssi) {
        QByteArray rss;
        appendLittle(rss, float(Ieee802154Frame::rssiToDbm(*decoded.rssi)));
        appendTlv(tlvs, TapRss, rss);
    }
    if (settings.mrfChannel) {
        QByteArray channel;
        appendLittle(channel, quint16(*settings.mrfChannel));
        channel.append('\0'); // channel page 0
        appendTlv(tlvs, TapChannel, channel);
    }
    if (decoded.lqi)
        appendTlv(tlvs, TapLqi, QByteArray(1, char(*decoded.lqi)));
    QByteArray packet;
    packet.append('\0'); // version
    packet.append('\0'); // reserved
    // Counts the 4 fixed header bytes and the padded TLVs but not the frame, whose start readers
    // find with it. With all four TLVs present, each 8 bytes long, it is 36.
    appendLittle(packet, quint16(4 + tlvs.size()));
    return packet + tlvs + frame;
}

QByteArray PcapngWriter::loraPacket(const QByteArray& frame, const RadioSettings& settings)
{
    QByteArray packet;
    packet.append('\0'); // version
    packet.append('\0'); // padding
    appendBig(packet, quint16(LoRaTapHeaderSize));
    appendBig(packet, quint32(settings.loraFrequency));
    packet.append(char(loraTapBandwidth(settings.loraBandwidthCode)));
    // The field is one byte wide, so a larger setting is stored as 0 instead of being cut to a
    // wrong but plausible factor.
    packet.append(char(settings.loraSpreadingFactor <= 0xff ? settings.loraSpreadingFactor : 0));
    packet.append(QByteArray(3, char(LoRaTapRssiUnknown))); // packet, maximum and current RSSI
    packet.append('\0');                                     // SNR
    packet.append('\0');                                     // sync word: not known
    return packet + frame;
}

bool PcapngWriter::writeMrf(const QDateTime& when, const QByteArray& rxForm)
{
    const QByteArray packet = mrfPacket(rxForm, settings);
    return !packet.isEmpty() && writePacket(MrfInterface, when, packet);
}

bool PcapngWriter::writeLora(const QDateTime& when, const QByteArray& frame)
{
    return writePacket(LoraInterface, when, loraPacket(frame, settings));
}

bool PcapngWriter::writePacket(quint32 interfaceId, const QDateTime& when, const QByteArray& data)
{
    // pcapng counts in microseconds unless an interface says otherwise. The clock gives
    // milliseconds, so the last three digits are 0; the 64-bit value is then stored as two halves,
    // the high one first.
    const quint64 microseconds = quint64(when.toMSecsSinceEpoch()) * 1000;
    QByteArray body;
    appendLittle(body, interfaceId);
    appendLittle(body, quint32(microseconds >> 32));
    appendLittle(body, quint32(microseconds & 0xffffffffu));
    // Captured and original length are equal as nothing is cut off; both include the pseudo-header
    // but not the padding added below.
    appendLittle(body, quint32(data.size()));
    appendLittle(body, quint32(data.size()));
    body += data;
    padTo32Bits(body);
    return file.write(block(EnhancedPacketBlock, body));
}
