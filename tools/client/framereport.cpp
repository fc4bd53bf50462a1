/*
 * Builds one line of text per frame and keeps no state between calls. textLine writes the time,
 * radio name and raw bytes in hex; for the two radio types it knows, it then has FrameJson decode
 * the frame and passes the resulting JSON object to mrfFields or loraFields. Those gather words in
 * a string list and join them with blanks, so a skipped part leaves no gap. What appears depends
 * mostly on which keys the decoder put in the object.
 */
#include "framereport.h"

#include "hostdevice/common_enums.h"
#include "sniffer/framejson.h"

#include <QJsonArray>
#include <QStringList>

namespace FrameReport {

namespace Key = FrameJson::Key;

namespace {

QString text(const QJsonObject& o, QLatin1String key)
{
    return o.value(key).toString();
}

// "PAN/address" of one end of a frame; "-" stands for a field the frame leaves out.
QString endpoint(const QJsonObject& d, QLatin1String panKey, QLatin1String addressKey)
{
    const QString pan = text(d, panKey);
    const QString address = text(d, addressKey);
    // With pan "1234" and address "0001" the result is "1234/0001"; without the address it is
    // "1234/-", and without the PAN just "0001". An empty result tells mrfFields to leave the
    // whole end out.
    if (pan.isEmpty() && address.isEmpty())
        return QString();
    if (pan.isEmpty())
        return address;
    return pan + QLatin1Char('/') + (address.isEmpty() ? QStringLiteral("-") : address);
}

// Ids are written in hex without padding and joined by commas, so 10 and 126 give "0xa,0x7e".
QString idList(const QJsonArray& ids)
{
    QStringList parts;
    for (const QJsonValue& id : ids)
        parts << QStringLiteral("0x%1").arg(id.toInt(), 0, 16);
    return parts.join(QLatin1Char(','));
}

QString frameControlPart(const QJsonObject& d)
{
    QStringList parts{QStringLiteral("fc=0x%1").arg(text(d, Key::FrameControl)), text(d, Key::FrameType)};
    // Version 0, which is also what a missing key reads as, is not shown.
    if (const int version = d.value(Key::FrameVersion).toInt())
        parts << QStringLiteral("v%1").arg(version);
    // The table order is the order of the words on the line. A flag that is false or missing adds
    // nothing.
    static const std::pair<QLatin1String, const char*> flags[] = {
        {Key::Security, "sec"},           {Key::FramePending, "pending"},
        {Key::AckRequest, "ack-req"},     {Key::PanIdCompression, "panid-comp"},
        {Key::SeqSuppressed, "no-seq"},   {Key::IePresent, "ie"},
    };
    for (const auto& [key, word] : flags) {
        if (d.value(key).toBool())
            parts << QLatin1String(word);
    }
    // Tested by presence rather than value, because 0 is a valid sequence number and must still be
    // printed.
    if (d.contains(Key::Seq))
        parts << QStringLiteral("seq=%1").arg(d.value(Key::Seq).toInt());
    return parts.join(QLatin1Char(' '));
}

QString auxSecurityPart(const QJsonObject& a)
{
    QStringList parts{QStringLiteral("sec-level=%1 key-id-mode=%2")
                          .arg(a.value(Key::SecurityLevel).toInt())
                          .arg(a.value(Key::KeyIdMode).toInt())};
    // Read as a double because toInt() falls back to 0 for numbers beyond the int range: a counter
    // of 4294967295 would be shown as 0. A double holds any 32-bit value exactly.
    if (a.contains(Key::FrameCounter))
        parts << QStringLiteral("frame-counter=%1").arg(qint64(a.value(Key::FrameCounter).toDouble()));
    if (a.contains(Key::KeySource))
        parts << QStringLiteral("key-source=%1").arg(text(a, Key::KeySource));
    if (a.contains(Key::KeyIndex))
        parts << QStringLiteral("key-index=%1").arg(a.value(Key::KeyIndex).toInt());
    return parts.join(QLatin1Char(' '));
}

QString beaconPart(const QJsonObject& b)
{
    QStringList parts{QStringLiteral("bo=%1 so=%2 final-cap=%3")
                          .arg(b.value(Key::BeaconOrder).toInt())
                          .arg(b.value(Key::SuperframeOrder).toInt())
                          .arg(b.value(Key::FinalCapSlot).toInt())};
    static const std::pair<QLatin1String, const char*> flags[] = {
        {Key::BatteryLifeExtension, "ble"},
        {Key::PanCoordinator, "pan-coord"},
        {Key::AssociationPermit, "assoc-permit"},
        {Key::GtsPermit, "gts-permit"},
    };
    for (const auto& [key, word] : flags) {
        if (b.value(key).toBool())
            parts << QLatin1String(word);
    }
    if (const int gts = b.value(Key::GtsCount).toInt())
        parts << QStringLiteral("gts=%1").arg(gts);
    QStringList pending;
    // Short addresses come before extended ones, merged into a single pending= list; a missing key
    // reads as an empty array and adds nothing.
    for (const QLatin1String key : {Key::PendingShort, Key::PendingExtended}) {
        for (const QJsonValue& address : b.value(key).toArray())
            pending << address.toString();
    }
    if (!pending.isEmpty())
        parts << QStringLiteral("pending=%1").arg(pending.join(QLatin1Char(',')));
    return parts.join(QLatin1Char(' '));
}

// Adds to the caller's list instead of returning a string, since it yields zero, one or two parts.
// The quoted text appears only after a payload, never alone.
void appendPayload(QStringList& parts, const QJsonObject& d)
{
    if (!d.contains(Key::Payload))
        return;
    parts << QStringLiteral("payload=%1").arg(text(d, Key::Payload));
    if (d.contains(Key::Text))
        parts << QStringLiteral("\"%1\"").arg(text(d, Key::Text));
}

QString strength(int dBm)
{
    return QStringLiteral("rssi=%1dBm").arg(dBm);
}

// The order of the checks fixes the order on the line. Each part depends on its own key, so a
// frame marked invalid still shows whatever could be decoded before the reason.
QString mrfFields(const QJsonObject& d, std::optional<int> rssiDbm)
{
    QStringList parts;
    if (d.contains(Key::FrameControl))
        parts << frameControlPart(d);
    const QString destination = endpoint(d, Key::DestPan, Key::DestAddr);
    if (!destination.isEmpty())
        parts << QStringLiteral("dst=") + destination;
    const QString source = endpoint(d, Key::SrcPan, Key::SrcAddr);
    if (!source.isEmpty())
        parts << QStringLiteral("src=") + source;
    if (d.contains(Key::AuxSecurity))
        parts << auxSecurityPart(d.value(Key::AuxSecurity).toObject());
    if (d.contains(Key::HeaderIes))
        parts << QStringLiteral("header-ies=") + idList(d.value(Key::HeaderIes).toArray());
    // Tested for content, so an empty array prints nothing, whereas header-ies= above needs only
    // its key to be present.
    if (!d.value(Key::PayloadIes).toArray().isEmpty())
        parts << QStringLiteral("payload-ies=") + idList(d.value(Key::PayloadIes).toArray());
    if (d.contains(Key::Beacon))
        parts << beaconPart(d.value(Key::Beacon).toObject());
    if (d.contains(Key::Command)) {
        const QString name = text(d, Key::CommandName);
        // Padded to two hex digits: command 4 gives "cmd=0x04", followed by the name in
        // parentheses if the decoder supplied one.
        parts << QStringLiteral("cmd=0x%1").arg(d.value(Key::Command).toInt(), 2, 16, QLatin1Char('0'))
                     + (name.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(name));
    }
    appendPayload(parts, d);
    if (d.contains(Key::Mic))
        parts << QStringLiteral("mic=%1").arg(text(d, Key::Mic));
    if (!d.value(Key::Valid).toBool())
        parts << QStringLiteral("(invalid: %1)").arg(text(d, Key::Reason));
    // Only a receive form with the link bytes carries a strength.
    if (d.contains(Key::Lqi)) {
        parts << QStringLiteral("lqi=%1").arg(d.value(Key::Lqi).toInt());
        if (rssiDbm)
            parts << strength(*rssiDbm);
    }
    if (d.contains(Key::FcsOk))
        parts << (d.value(Key::FcsOk).toBool() ? QStringLiteral("fcs=ok") : QStringLiteral("fcs=BAD"));
    return parts.join(QLatin1Char(' '));
}

// Unlike mrfFields, an invalid frame shows only the reason and no addresses or payload. The
// strength follows in both cases, whenever the caller has one.
QString loraFields(const QJsonObject& d, std::optional<int> rssiDbm)
{
    QStringList parts;
    if (!d.value(Key::Valid).toBool()) {
        parts << QStringLiteral("(invalid: %1)").arg(text(d, Key::Reason));
    } else {
        // Both values go into one arg() call, which substitutes them in a single pass, so a
        // percent sign in the first cannot be taken for a placeholder.
        parts << QStringLiteral("src=%1 dst=%2").arg(text(d, Key::Src), text(d, Key::Dest));
        appendPayload(parts, d);
    }
    if (rssiDbm)
        parts << strength(*rssiDbm);
    return parts.join(QLatin1Char(' '));
}

} // namespace

QString textLine(const QDateTime& when, int type, const QByteArray& frame, std::optional<int> rssiDbm)
{
    // An empty frame is written as "-", so the line keeps three leading columns for scripts that
    // split on blanks. Bytes 01 ff appear as "01ff".
    QString line = QStringLiteral("%1 %2 %3").arg(FrameJson::timeStamp(when), FrameJson::radioName(type),
                                                   frame.isEmpty() ? QStringLiteral("-")
                                                                   : QString::fromLatin1(frame.toHex()));
    // Other radio types end after the hex column, with no " | " and no strength, even if rssiDbm
    // is set.
    if (type == Radio::MRF)
        line += QStringLiteral(" | ") + mrfFields(FrameJson::decodedMrf(frame), rssiDbm);
    else if (type == Radio::LoRa)
        line += QStringLiteral(" | ") + loraFields(FrameJson::decodedLora(frame), rssiDbm);
    return line;
}

} // namespace FrameReport
