#include "lora/loraradioconfig.h"

#include <QRegularExpression>
#include <QString>
#include <QVariantMap>

#include <cmath>

namespace {

// Upper bound of a time on air: one day. No LoRa transmission comes near it, and it keeps
// callers that add margins or narrow the value to int clear of overflow.
constexpr double kMaxTimeOnAirMs = 24.0 * 60 * 60 * 1000;

} // namespace

bool LoRaRadioConfig::isValid() const
{
    return frequency != 0
            && PowerRange.contains(power)
            && BandwidthRange.contains(bandwidth)
            && SpreadingFactorRange.contains(spreadingFactor)
            && CodingRateRange.contains(codingRate)
            && PreambleLengthRange.contains(preambleLength);
}

int64_t LoRaRadioConfig::bandwidthInHz() const
{
    switch (bandwidth) {
    case 6: return 62500;
    case 7: return 125000;
    case 8: return 250000;
    case 9: return 500000;
    default: return 0;
    }
}

int64_t LoRaRadioConfig::transmissionTime(uint64_t payloadLength) const
{
    const double bw = static_cast<double>(bandwidthInHz());
    // Without a known bandwidth there is no meaningful time on air; callers add their margins.
    if (bw <= 0)
        return 0;

    const double sf = spreadingFactor;
    // Same value as 1000 / (bw / 2^sf), but without dividing by a quotient that can underflow to 0.
    const double symbolMs = 1000.0 * std::pow(2.0, sf) / bw;
    const double preambleMs = (preambleLength + 4.25) * symbolMs;
    const double de = symbolMs > 16.0 ? 1.0 : 0.0;

    double payloadSymbols = 8;
    const double bitsPerSymbol = sf - 2 * de;
    // A symbol that carries no bits would divide by zero; count the fixed 8 symbols only.
    if (bitsPerSymbol > 0) {
        const double x = (8.0 * static_cast<double>(payloadLength) - 4 * sf + 28 + 16) / (4 * bitsPerSymbol);
        const double n = std::ceil(x) * (codingRate + 4.0);
        if (n > 0)
            payloadSymbols = n + 8;
    }

    const double total = std::ceil(preambleMs + payloadSymbols * symbolMs);
    // Also catches NaN and infinity from absurd spreading factors.
    if (!(total < kMaxTimeOnAirMs))
        return static_cast<int64_t>(kMaxTimeOnAirMs);
    return total > 0 ? static_cast<int64_t>(total) : 0;
}

int64_t LoRaRadioConfig::timeOnAirMs(uint64_t frameBytes) const
{
    return isValid() ? transmissionTime(frameBytes) : 0;
}

QByteArray LoRaRadioConfig::toWriteable() const
{
    return QString("SETRF FREQ=%1;PWR=%2;BW=%3;SF=%4;CR=%5;PRL=%6;MODE=N;ADDR=EMPTY;\r\n")
            .arg(QString::number(frequency), QString::number(power), QString::number(bandwidth),
                 QString::number(spreadingFactor), QString::number(codingRate),
                 QString::number(preambleLength))
            .toLatin1();
}

LoRaRadioConfig LoRaRadioConfig::parseConfig(const QByteArray& reply)
{
    static const QRegularExpression pattern(
            QStringLiteral("GETRF\\s+(?=.*FREQ=(\\d+))(?=.*PWR=(\\d+))(?=.*BW=(\\d+))"
                           "(?=.*SF=(\\d+))(?=.*CR=(\\d+))(?=.*PRL=(\\d+))"));

    const int length = static_cast<int>(qstrnlen(reply.constData(), static_cast<uint>(reply.size())));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(reply.constData(), length));

    LoRaRadioConfig config;
    if (!match.hasMatch())
        return config;

    // Digits that overflow the field give 0 (the conversion fails and returns 0).
    config.frequency = match.captured(1).toULongLong(nullptr, 10);
    config.power = match.captured(2).toUInt(nullptr, 10);
    config.bandwidth = match.captured(3).toUInt(nullptr, 10);
    config.spreadingFactor = match.captured(4).toUInt(nullptr, 10);
    config.codingRate = match.captured(5).toUInt(nullptr, 10);
    config.preambleLength = match.captured(6).toUInt(nullptr, 10);
    return config;
}

LoRaRadioConfig LoRaRadioConfig::fromVariant(const QVariant& value)
{
    const QVariantMap map = value.toMap();
    LoRaRadioConfig config;
    config.frequency = map.value("frequency").toULongLong();
    config.power = map.value("power").toUInt();
    config.bandwidth = map.value("bandwidth").toUInt();
    config.spreadingFactor = map.value("spreadingFactor").toUInt();
    config.codingRate = map.value("codingRate").toUInt();
    config.preambleLength = map.value("preambleLength").toUInt();
    config.address = QByteArray::fromHex(map.value("address").toString().toLatin1());
    return config;
}

QVariant LoRaRadioConfig::toVariant() const
{
    QVariantMap map;
    map.insert("frequency", static_cast<qulonglong>(frequency));
    map.insert("power", static_cast<uint>(power));
    map.insert("bandwidth", static_cast<uint>(bandwidth));
    map.insert("spreadingFactor", static_cast<uint>(spreadingFactor));
    map.insert("codingRate", static_cast<uint>(codingRate));
    map.insert("preambleLength", static_cast<uint>(preambleLength));
    map.insert("address", QString::fromLatin1(address.toHex()));
    return map;
}
