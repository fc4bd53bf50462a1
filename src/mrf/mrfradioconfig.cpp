/*
 * Holds one radio's settings and converts them between the dongle's byte layout and the variant
 * map. The two forms are not equal: the sniffer switch exists only in the map, so a config read
 * from bytes has it off. Neither reader checks ranges, so isValid has to be asked afterwards.
 */
#include "mrf/mrfradioconfig.h"

#include "hostdevice/byteutils.h"

#include <QVariantMap>

#include <algorithm>

MRFRadioConfig::MRFRadioConfig()
    : mac(QByteArray::fromHex("000000feffa30400"))
{
}

double MRFRadioConfig::timeOnAirMs(int frameBytes)
{
    constexpr int kSynchronisationAndLength = 6;
    constexpr double kByteMs = 0.032;
    // A full 127-byte frame takes (127 + 6) * 0.032 = 4.256 ms. A negative size counts as 0 and
    // gives 0.192 ms.
    return (std::max(frameBytes, 0) + kSynchronisationAndLength) * kByteMs;
}

MRFRadioConfig MRFRadioConfig::invalidConfig()
{
    MRFRadioConfig config;
    // Channel 0 lies outside ChannelRange and is what makes isValid fail; the mac below has the 8
    // bytes it asks for.
    config.channel = 0;
    config.address = 0xFFFF;
    config.mac = QByteArray(8, '\0');
    return config;
}

bool MRFRadioConfig::isValid() const
{
    return ChannelRange.contains(channel) && mac.size() == 8;
}

QByteArray MRFRadioConfig::toByteArray() const
{
    // The mac goes in at whatever length it has, and later fields shift with it. Only an 8-byte
    // mac gives the 15-byte layout, which is why USBHostDevice pads or cuts it first.
    QByteArray out = mac;
    out += ByteUtils::fromUnsigned(address, 2);
    out += ByteUtils::fromUnsigned(pan, 2);
    out.append(static_cast<char>(channel));
    out.append(static_cast<char>(receptionMode));
    out.append(static_cast<char>(frameControlFilter));
    return out;
}

MRFRadioConfig MRFRadioConfig::fromByteArray(const QByteArray& bytes)
{
    MRFRadioConfig config;
    // The highest index read below is 15, so 16 bytes are needed: the leading byte and the 15 that
    // toByteArray writes.
    if (bytes.size() <= 15)
        return config;
    config.mac = bytes.mid(1, 8);
    config.address = static_cast<uint16_t>(ByteUtils::toUnsigned(bytes.mid(9, 2)));
    config.pan = static_cast<uint16_t>(ByteUtils::toUnsigned(bytes.mid(11, 2)));
    config.channel = static_cast<uint8_t>(bytes.at(13));
    config.receptionMode = static_cast<uint8_t>(bytes.at(14));
    config.frameControlFilter = static_cast<uint8_t>(bytes.at(15));
    return config;
}

MRFRadioConfig MRFRadioConfig::fromVariant(const QVariant& value)
{
    const QVariantMap map = value.toMap();
    MRFRadioConfig config;
    // A missing key reads as empty or 0, not as the default of a new config. An empty map thus
    // gives an empty mac and channel 0, which isValid refuses.
    config.mac = QByteArray::fromHex(map.value("mac").toString().toLatin1());
    config.pan = static_cast<uint16_t>(map.value("pan").toUInt());
    config.address = static_cast<uint16_t>(map.value("address").toUInt());
    config.channel = static_cast<uint8_t>(map.value("channel").toUInt());
    config.receptionMode = static_cast<uint8_t>(map.value("receptionMode").toUInt());
    config.frameControlFilter = static_cast<uint8_t>(map.value("frameControlFilter").toUInt());
    // Only a real true switches it on: a switch that opens the gate to every frame is
    // not guessed from text or numbers.
    const QVariant sniffer = map.value("sniffer");
    config.sniffer = sniffer.type() == QVariant::Bool && sniffer.toBool();
    return config;
}

QVariant MRFRadioConfig::toVariant() const
{
    QVariantMap map;
    map.insert("mac", QString::fromLatin1(mac.toHex()));
    map.insert("pan", static_cast<int>(pan));
    map.insert("address", static_cast<int>(address));
    map.insert("channel", static_cast<int>(channel));
    map.insert("receptionMode", static_cast<int>(receptionMode));
    map.insert("frameControlFilter", static_cast<int>(frameControlFilter));
    // Left out when off; fromVariant reads the missing key as false, so the round trip holds.
    if (sniffer)
        map.insert("sniffer", true);
    return map;
}
