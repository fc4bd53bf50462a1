/*
 * A host device with no hardware behind it: it always reports itself unavailable and closed, and
 * commands, promiscuous mode and configuration changes have no effect.
 */
#include "mrf/gpiohostdevice_stub.h"

GPIOHostDevice::GPIOHostDevice(QObject* parent)
    : AbstractHostDevice(parent)
{
}

GPIOHostDevice::~GPIOHostDevice() = default;

bool GPIOHostDevice::available()
{
    return false;
}

QString GPIOHostDevice::deviceName() const
{
    return QStringLiteral("GPIO stub");
}

bool GPIOHostDevice::isOpen() const
{
    return false;
}

void GPIOHostDevice::sendCommand(const AbstractHostDevice::WirelessData&)
{
}

void GPIOHostDevice::setPromiscuous(bool)
{
}

void GPIOHostDevice::onCurrentConfigChanged()
{
}
