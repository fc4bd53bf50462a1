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
    ++givenConfigs;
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

int AbstractHostDevice::queuedFrames() const
{
    return 0;
}

void AbstractHostDevice::finishTransmit(Radio::RadioType radio, quint64 ticket, TransmitResult result)
{
    if (ticket != 0)
        emit transmitFinished(radio, ticket, result);
}

quint64 AbstractHostDevice::configGeneration() const
{
    return givenConfigs;
}

void AbstractHostDevice::settleConfig(Radio::RadioType radio, quint64 generation, bool applied)
{
    if (generation <= settledConfigs)
        return;
    settledConfigs = generation;
    emit configSettled(radio, applied);
}

void AbstractHostDevice::registerMetaTypes()
{
    qRegisterMetaType<AbstractHostDevice::WirelessData>("AbstractHostDevice::WirelessData");
    qRegisterMetaType<Radio::RadioType>("Radio::RadioType");
    qRegisterMetaType<AbstractHostDevice::DropReason>("AbstractHostDevice::DropReason");
    qRegisterMetaType<AbstractHostDevice::TransmitResult>("AbstractHostDevice::TransmitResult");
}
