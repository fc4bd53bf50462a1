#include "framereport.h"

#include "hostdevice/common_enums.h"
#include "lora/lorawirelesspacket.h"
#include "mrf/wirelesspacket.h"

#include <QStringList>

namespace FrameReport {

namespace {

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Payloads are often text; show them as text too when every byte is printable ASCII.
QString printable(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return QString();
    for (char c : bytes) {
        if (c < 0x20 || c > 0x7e)
            return QString();
    }
    return QString::fromLatin1(bytes);
}

QString mrfFields(const QJsonObject& d)
{
    if (d.contains(QLatin1String("error")))
        return d.value(QLatin1String("error")).toString();
    QStringList parts;
    parts << QStringLiteral("fc=0x%1").arg(d.value(QLatin1String("frameControl")).toString())
          << QStringLiteral("seq=%1").arg(d.value(QLatin1String("seq")).toInt());
    if (d.value(QLatin1String("valid")).toBool()) {
        parts << QStringLiteral("dst=%1/%2").arg(d.value(QLatin1String("destPan")).toString(),
                                                d.value(QLatin1String("destAddr")).toString())
              << QStringLiteral("src=%1/%2").arg(d.value(QLatin1String("srcPan")).toString(),
                                                d.value(QLatin1String("srcAddr")).toString())
              << QStringLiteral("payload=%1").arg(d.value(QLatin1String("payload")).toString());
        const QString text = d.value(QLatin1String("text")).toString();
        if (!text.isEmpty())
            parts << QStringLiteral("\"%1\"").arg(text);
    } else {
        parts << QStringLiteral("(not a data frame with short or extended addresses)");
    }
    if (d.contains(QLatin1String("lqi")))
        parts << QStringLiteral("lqi=%1 rssi=%2").arg(d.value(QLatin1String("lqi")).toInt())
                     .arg(d.value(QLatin1String("rssi")).toInt());
    parts << (d.value(QLatin1String("fcsOk")).toBool() ? QStringLiteral("fcs=ok") : QStringLiteral("fcs=BAD"));
    return parts.join(QLatin1Char(' '));
}

QString loraFields(const QJsonObject& d)
{
    if (!d.value(QLatin1String("valid")).toBool())
        return QStringLiteral("(too short for a LoRa frame)");
    QString line = QStringLiteral("src=%1 dst=%2 payload=%3")
                       .arg(d.value(QLatin1String("src")).toString(), d.value(QLatin1String("dest")).toString(),
                            d.value(QLatin1String("payload")).toString());
    const QString text = d.value(QLatin1String("text")).toString();
    if (!text.isEmpty())
        line += QStringLiteral(" \"%1\"").arg(text);
    return line;
}

} // namespace

QString radioName(int type)
{
    switch (type) {
    case Radio::None: return QStringLiteral("None");
    case Radio::MRF: return QStringLiteral("MRF");
    case Radio::LoRa: return QStringLiteral("LoRa");
    default: return QStringLiteral("type %1").arg(type);
    }
}

QString timeStamp(const QDateTime& when)
{
    return when.toOffsetFromUtc(when.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QJsonObject decodeMrf(const QByteArray& rxForm)
{
    QJsonObject d;
    const int length = rxForm.isEmpty() ? 0 : quint8(rxForm.at(0));
    // The same preconditions as the codec's: a length byte that fits, and a frame control.
    if (rxForm.size() <= 2 || length == 0 || length + 1 > rxForm.size()) {
        d.insert(QStringLiteral("valid"), false);
        d.insert(QStringLiteral("error"),
                 QStringLiteral("(malformed receive form: length byte %1, %2 bytes)").arg(length).arg(rxForm.size()));
        return d;
    }
    const WirelessPacket packet = WirelessPacket::fromRXBytes(rxForm);
    const quint16 frameControl = quint16(quint8(rxForm.at(1)) | (quint8(rxForm.at(2)) << 8));
    d.insert(QStringLiteral("valid"), packet.isValid());
    d.insert(QStringLiteral("frameControl"), QStringLiteral("%1").arg(frameControl, 4, 16, QLatin1Char('0')));
    d.insert(QStringLiteral("seq"), int(packet.seqNumber));
    if (packet.isValid()) {
        d.insert(QStringLiteral("destPan"), hex(packet.destPan));
        d.insert(QStringLiteral("destAddr"), hex(packet.destMac));
        d.insert(QStringLiteral("srcPan"), hex(packet.srcPan));
        d.insert(QStringLiteral("srcAddr"), hex(packet.srcMac));
        d.insert(QStringLiteral("payload"), hex(packet.payload));
        const QString text = printable(packet.payload);
        if (!text.isEmpty())
            d.insert(QStringLiteral("text"), text);
    }
    if (rxForm.size() >= length + 3) {
        d.insert(QStringLiteral("lqi"), int(packet.lqi));
        d.insert(QStringLiteral("rssi"), int(packet.rssi));
    }
    d.insert(QStringLiteral("fcsOk"), packet.crcOk);
    return d;
}

QJsonObject decodeLora(const QByteArray& frame)
{
    const LoRaWirelessPacket packet = LoRaWirelessPacket::fromBytes(frame);
    QJsonObject d;
    d.insert(QStringLiteral("valid"), packet.isValid());
    if (packet.isValid()) {
        d.insert(QStringLiteral("src"), hex(packet.srcMac));
        d.insert(QStringLiteral("dest"), hex(packet.destMac));
        d.insert(QStringLiteral("payload"), hex(packet.payload));
        const QString text = printable(packet.payload);
        if (!text.isEmpty())
            d.insert(QStringLiteral("text"), text);
    }
    return d;
}

QString textLine(const QDateTime& when, int type, const QByteArray& frame)
{
    QString line = QStringLiteral("%1 %2 %3").arg(timeStamp(when), radioName(type),
                                                   frame.isEmpty() ? QStringLiteral("-") : hex(frame));
    if (type == Radio::MRF)
        line += QStringLiteral(" | ") + mrfFields(decodeMrf(frame));
    else if (type == Radio::LoRa)
        line += QStringLiteral(" | ") + loraFields(decodeLora(frame));
    return line;
}

QJsonObject json(const QDateTime& when, int type, const QByteArray& frame)
{
    QJsonObject o;
    o.insert(QStringLiteral("time"), timeStamp(when));
    o.insert(QStringLiteral("radio"), radioName(type));
    o.insert(QStringLiteral("type"), type);
    o.insert(QStringLiteral("bytes"), hex(frame));
    if (type == Radio::MRF)
        o.insert(QStringLiteral("decoded"), decodeMrf(frame));
    else if (type == Radio::LoRa)
        o.insert(QStringLiteral("decoded"), decodeLora(frame));
    return o;
}

} // namespace FrameReport
