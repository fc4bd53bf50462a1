#include "sniffer/framejson.h"

#include "hostdevice/common_enums.h"
#include "lora/lorawirelesspacket.h"
#include "mrf/ieee802154frame.h"

#include <QJsonArray>

namespace FrameJson {

namespace {

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QString hex16(uint16_t value)
{
    // Padded to four digits with the high byte first: 0x41 gives "0041".
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

// Payloads are often text; show them as text too when every byte is printable ASCII.
void insertPayload(QJsonObject& d, const QByteArray& payload)
{
    d.insert(Key::Payload, hex(payload));
    if (payload.isEmpty())
        return;
    for (char c : payload) {
        // Holds whether char is signed or not: a byte from 0x80 up is either negative and fails
        // the first test, or exceeds 0x7e. A tab or line feed also rules the text out.
        if (c < 0x20 || c > 0x7e)
            return;
    }
    d.insert(Key::Text, QString::fromLatin1(payload));
}

// An empty list gives an empty array, so the key is still present.
template <typename List, typename Convert>
QJsonArray arrayOf(const List& list, Convert convert)
{
    QJsonArray array;
    for (const auto& item : list)
        array.append(convert(item));
    return array;
}

// For fields where empty means absent. The payload does not go through here, so an empty one is
// still shown as "".
void insertIfPresent(QJsonObject& d, QLatin1String key, const QByteArray& bytes)
{
    if (!bytes.isEmpty())
        d.insert(key, hex(bytes));
}

void insertFrameControl(QJsonObject& d, const Ieee802154Frame& f)
{
    d.insert(Key::FrameControl, hex16(f.frameControl));
    d.insert(Key::FrameType, Ieee802154Frame::frameTypeName(f.type));
    d.insert(Key::FrameVersion, int(f.frameVersion));
    d.insert(Key::Security, f.security);
    d.insert(Key::FramePending, f.framePending);
    d.insert(Key::AckRequest, f.ackRequest);
    d.insert(Key::PanIdCompression, f.panIdCompression);
    d.insert(Key::SeqSuppressed, f.seqSuppressed);
    d.insert(Key::IePresent, f.iePresent);
    d.insert(Key::DestAddrMode, Ieee802154Frame::addressModeName(f.destMode));
    d.insert(Key::SrcAddrMode, Ieee802154Frame::addressModeName(f.srcMode));
}

QJsonObject auxSecurityObject(const Ieee802154Frame::AuxSecurity& aux)
{
    QJsonObject o;
    o.insert(Key::SecurityLevel, int(aux.level));
    o.insert(Key::KeyIdMode, int(aux.keyIdMode));
    o.insert(Key::FrameCounterSuppressed, aux.frameCounterSuppressed);
    o.insert(Key::AsnInNonce, aux.asnInNonce);
    // Tests presence, not value, so a counter of 0 is reported. qint64 keeps a counter above
    // 2147483647 from turning negative, as it could in an int.
    if (aux.frameCounter)
        o.insert(Key::FrameCounter, qint64(*aux.frameCounter));
    insertIfPresent(o, Key::KeySource, aux.keySource);
    if (aux.keyIndex)
        o.insert(Key::KeyIndex, int(*aux.keyIndex));
    o.insert(Key::MicLength, aux.micLength);
    return o;
}

QJsonObject beaconObject(const Ieee802154Frame::BeaconFields& b)
{
    QJsonObject o;
    o.insert(Key::BeaconOrder, int(b.beaconOrder));
    o.insert(Key::SuperframeOrder, int(b.superframeOrder));
    o.insert(Key::FinalCapSlot, int(b.finalCapSlot));
    o.insert(Key::BatteryLifeExtension, b.batteryLifeExtension);
    o.insert(Key::PanCoordinator, b.panCoordinator);
    o.insert(Key::AssociationPermit, b.associationPermit);
    o.insert(Key::GtsPermit, b.gtsPermit);
    o.insert(Key::GtsCount, b.gtsCount);
    o.insert(Key::PendingShort, arrayOf(b.pendingShort, hex));
    o.insert(Key::PendingExtended, arrayOf(b.pendingExtended, hex));
    return o;
}

// Everything the frame carries after its frame control, as far as it was read.
void insertFields(QJsonObject& d, const Ieee802154Frame& f)
{
    if (f.seq)
        d.insert(Key::Seq, int(*f.seq));
    insertIfPresent(d, Key::DestPan, f.destPan);
    insertIfPresent(d, Key::DestAddr, f.destAddr);
    insertIfPresent(d, Key::SrcPan, f.srcPan);
    insertIfPresent(d, Key::SrcAddr, f.srcAddr);
    if (f.auxSecurity)
        d.insert(Key::AuxSecurity, auxSecurityObject(*f.auxSecurity));
    // A lambda, because the QJsonValue constructor cannot itself be passed as a function.
    const auto number = [](int value) { return QJsonValue(value); };
    // For such a frame both arrays appear even when empty; for others neither key does.
    if (f.iePresent && f.frameVersion == 2) {
        d.insert(Key::HeaderIes, arrayOf(f.headerIes, number));
        d.insert(Key::PayloadIes, arrayOf(f.payloadIes, number));
    }
    if (f.beacon)
        d.insert(Key::Beacon, beaconObject(*f.beacon));
    if (f.command) {
        d.insert(Key::Command, int(*f.command));
        const QString name = Ieee802154Frame::commandName(*f.command);
        // A command without a known name is still reported by its number.
        if (!name.isEmpty())
            d.insert(Key::CommandName, name);
    }
    // A frame that failed to parse gets no payload key, while the fields read before the failure
    // stay.
    if (f.valid)
        insertPayload(d, f.payload);
    insertIfPresent(d, Key::Mic, f.mic);
}

} // namespace

QString radioName(int radioType)
{
    switch (radioType) {
    case Radio::None: return QStringLiteral("None");
    case Radio::MRF: return QStringLiteral("MRF");
    case Radio::LoRa: return QStringLiteral("LoRa");
    default: return QStringLiteral("type %1").arg(radioType);
    }
}

QString timeStamp(const QDateTime& when)
{
    // Qt's ISO format writes an offset only for a time that carries a fixed one; a plain local
    // time would print without it. The instant stays the same, as in 12:00:00.250+02:00.
    return when.toOffsetFromUtc(when.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// An invalid frame gets a reason and still lists what could be read. The order of the inserts does
// not matter, as QJsonObject sorts its keys.
QJsonObject decodedMrf(const QByteArray& rxForm)
{
    const Ieee802154Frame f = Ieee802154Frame::fromRXBytes(rxForm);
    QJsonObject d;
    d.insert(Key::Valid, f.valid);
    if (!f.valid)
        d.insert(Key::Reason, f.reason);
    if (f.hasFrameControl)
        insertFrameControl(d, f);
    insertFields(d, f);
    if (f.hasFcs) {
        d.insert(Key::Fcs, hex16(f.fcs));
        d.insert(Key::FcsOk, f.fcsOk);
    }
    // Signal values are reported together or not at all: the raw RSSI and its conversion to dBm,
    // next to the LQI.
    if (f.lqi && f.rssi) {
        d.insert(Key::Lqi, int(*f.lqi));
        d.insert(Key::Rssi, int(*f.rssi));
        d.insert(Key::RssiDbm, Ieee802154Frame::rssiToDbm(*f.rssi));
    }
    return d;
}

QJsonObject decodedLora(const QByteArray& frame)
{
    const LoRaWirelessPacket packet = LoRaWirelessPacket::fromBytes(frame);
    QJsonObject d;
    d.insert(Key::Valid, packet.isValid());
    // Unlike the MRF path, an invalid LoRa frame ends here with only valid and reason; no
    // addresses are shown.
    if (!packet.isValid()) {
        d.insert(Key::Reason, QStringLiteral("%1 byte(s): a LoRa frame has 2 bytes of source, 2 of destination "
                                             "and a payload")
                                  .arg(frame.size()));
        return d;
    }
    d.insert(Key::Src, hex(packet.srcMac));
    d.insert(Key::Dest, hex(packet.destMac));
    insertPayload(d, packet.payload);
    return d;
}

QJsonObject decoded(int radioType, const QByteArray& bytes)
{
    switch (radioType) {
    case Radio::MRF: return decodedMrf(bytes);
    case Radio::LoRa: return decodedLora(bytes);
    default: return QJsonObject();
    }
}

QJsonObject report(const QDateTime& when, int radioType, const QByteArray& bytes)
{
    QJsonObject o;
    o.insert(Key::Time, timeStamp(when));
    o.insert(Key::Radio, radioName(radioType));
    o.insert(Key::Type, radioType);
    o.insert(Key::Bytes, hex(bytes));
    // Other types get no decoded key at all, rather than the empty object decoded would return. A
    // new radio type has to be added both here and in that switch.
    if (radioType == Radio::MRF || radioType == Radio::LoRa)
        o.insert(Key::Decoded, decoded(radioType, bytes));
    return o;
}

QLatin1String radioKey(int radioType)
{
    switch (radioType) {
    case Radio::MRF: return QLatin1String("mrf", 3);
    case Radio::LoRa: return QLatin1String("lora", 4);
    default: return QLatin1String();
    }
}

QString utcTime(const QDateTime& when)
{
    return when.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject received(const QString& time, const QString& gateway, int radioType, const QByteArray& bytes, int rssi)
{
    QJsonObject o;
    o.insert(Key::Time, time);
    o.insert(Key::Gateway, gateway);
    o.insert(Key::Radio, radioKey(radioType));
    o.insert(Key::Bytes, hex(bytes));
    o.insert(Key::Rssi, rssi);
    o.insert(Key::Decoded, decoded(radioType, bytes));
    return o;
}

} // namespace FrameJson
