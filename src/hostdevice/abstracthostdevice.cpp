#include "hostdevice/abstracthostdevice.h"

#include <QMutexLocker>

AbstractHostDevice::AbstractHostDevice(QObject* parent)
    : QObject(parent)
{
}

HostDeviceConfig AbstractHostDevice::getConfig() const
{
    QMutexLocker locker(&configMutex);
    return currentConfig;
}

void AbstractHostDevice::setConfig(const HostDeviceConfig& config)
{
    {
        QMutexLocker locker(&configMutex);
        currentConfig = config;
    }
    onCurrentConfigChanged();
}

void AbstractHostDevice::queueCommand(const AbstractHostDevice::WirelessData& data)
{
    sendCommand(data);
}

bool AbstractHostDevice::hasTransmitRoom() const
{
    return true;
}

void AbstractHostDevice::registerMetaTypes()
{
    qRegisterMetaType<AbstractHostDevice::WirelessData>("AbstractHostDevice::WirelessData");
    qRegisterMetaType<Radio::RadioType>("Radio::RadioType");
    qRegisterMetaType<AbstractHostDevice::DropReason>("AbstractHostDevice::DropReason");
}
