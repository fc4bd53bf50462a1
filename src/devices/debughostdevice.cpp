/*
 * Decodes the frames it is given into log lines and hands them back through packetSent. initialize
 * and deinitialize flip the open flag, which sendCommand tests first, so a frame given to a closed
 * device vanishes without a log line or signal. The flags are atomic and can be read from another
 * thread without a lock.
 */
#include "devices/debughostdevice.h"

#include "lora/lorawirelesspacket.h"
#include "mrf/wirelesspacket.h"

#include <QDebug>
#include <QJsonDocument>

Q_LOGGING_CATEGORY(debugHostDevice, "debug_host_device")

namespace {

// The first two destination bytes as an unsigned 16-bit number, first byte least
// significant; bytes the frame does not have count as zero.
quint16 destinationNumber(const QByteArray& destMac)
{
    // Bytes 34 12 (hex) give 0x1234, which is logged as 4660.
    quint16 number = 0;
    for (int i = 0; i < 2 && i < destMac.size(); ++i)
        number |= quint16(quint8(destMac.at(i))) << (8 * i);
    return number;
}

} // namespace

DebugHostDevice::DebugHostDevice()
    : AbstractHostDevice(nullptr)
{
}

QString DebugHostDevice::deviceName() const
{
    return QStringLiteral("Debug device");
}

bool DebugHostDevice::isOpen() const
{
    return open;
}

void DebugHostDevice::sendCommand(const AbstractHostDevice::WirelessData& data)
{
    if (!open)
        return;

    switch (data.type) {
    case Radio::MRF: {
        const WirelessPacket packet = WirelessPacket::fromTXBytes(data.data);
        qCDebug(debugHostDevice) << "Sending MRF:"
                                 << QStringLiteral("[%1]").arg(destinationNumber(packet.destMac))
                                 << packet.payload.toHex();
        // The signal carries the caller's data, not the decoded packet, and goes out even when the
        // log category is switched off.
        emit packetSent(data);
        break;
    }
    case Radio::LoRa: {
        const LoRaWirelessPacket packet = LoRaWirelessPacket::fromBytes(data.data);
        qCDebug(debugHostDevice) << "Sending LoRa:" << packet.toBytes().toHex();
        emit packetSent(data);
        break;
    }
    case Radio::None:
        qWarning() << "TRYING TO SEND none TYPE PACKET";
        break;
    default:
        break;
    }
}

void DebugHostDevice::setPromiscuous(bool on)
{
    promiscuous = on;
}

bool DebugHostDevice::initialize()
{
    // Receivers of deviceAttached still see the device closed.
    emit deviceAttached(this);
    open = true;
    return true;
}

void DebugHostDevice::deinitialize()
{
    // Cleared before the signal, so that directly connected receivers of deviceDetached already
    // see the device closed.
    open = false;
    emit deviceDetached(this);
}

void DebugHostDevice::onCurrentConfigChanged()
{
    const QByteArray json = QJsonDocument::fromVariant(getConfig().toVariant()).toJson(QJsonDocument::Indented);
    // noquote keeps the line breaks of the indented JSON; quoted output would show them as
    // escapes.
    qCDebug(debugHostDevice).noquote() << "Changing current DEBUG config:" << json;
}
