#include "hostdevice/hostdevice.h"

#include "devices/debughostdevice.h"
#include "devices/networkedhostdevice.h"
#include "hostdevice/byteutils.h"
#include "lora/lorawirelesspacket.h"
#include "lora/seriallorahostdevice.h"
#include "mrf/gpiohostdevice_stub.h"
#include "mrf/usbhostdevice.h"
#include "mrf/wirelesspacket.h"

#include <QDebug>
#include <QReadLocker>
#include <QWriteLocker>

#include <algorithm>
#include <cstddef>

namespace {

// The index is compared at its full 64 bits before it is narrowed, so an oversized value gives
// null instead of wrapping onto a real entry.
template <typename Device>
AbstractHostDevice* entryOrNull(const std::vector<std::unique_ptr<Device>>& devices, uint64_t index)
{
    return index < devices.size() ? devices[std::size_t(index)].get() : nullptr;
}

template <typename Device>
bool contains(const std::vector<std::unique_ptr<Device>>& devices, const AbstractHostDevice* device)
{
    for (const auto& owned : devices) {
        if (owned.get() == device)
            return true;
    }
    return false;
}

void reconfigureUrl(NetworkedHostDevice& device, const HostDevice::NetworkHostConfig& config)
{
    device.setUrl(config.url);
}

} // namespace

HostDevice::HostDevice(QObject* parent)
    : QObject(parent)
    , debugDevice(std::make_unique<DebugHostDevice>())
{
    // Queued signals can carry these types only once they are registered, so this comes before any
    // connection is made.
    AbstractHostDevice::registerMetaTypes();
    qRegisterMetaType<HostDevice::DeviceType>("HostDevice::DeviceType");
    // The debug device lives on this thread: its notifications are handled at once.
    connect(debugDevice.get(), &AbstractHostDevice::deviceAttached, this, &HostDevice::deviceAttachedHandler);
    connect(debugDevice.get(), &AbstractHostDevice::deviceDetached, this, &HostDevice::deviceDetachedHandler);
    // A direct connection runs the lambda on whichever thread emits the packet. The index is fixed
    // at 0 because there is a single debug device.
    connect(debugDevice.get(), &AbstractHostDevice::packetReceived, debugDevice.get(),
            [this](const AbstractHostDevice::WirelessData& packet) { emit packetReceived(packet, DeviceType::Debug, 0); },
            Qt::DirectConnection);
    connect(debugDevice.get(), &AbstractHostDevice::packetSent, debugDevice.get(),
            [this](const AbstractHostDevice::WirelessData& packet) { emit packetSent(packet, DeviceType::Debug, 0); },
            Qt::DirectConnection);
    chooseMRFDevice();
}

HostDevice::~HostDevice()
{
    // The radio devices go here, with the manager whole and out of its lists, rather than as its
    // members: they tell the frames they still held as detached, and whoever hears that may
    // still ask the manager.
    std::unique_ptr<USBHostDevice> usb;
    std::unique_ptr<GPIOHostDevice> gpio;
    std::vector<std::unique_ptr<SerialLoRaHostDevice>> lora;
    QWriteLocker locker(&lock);
    currentMrfDevice = nullptr;
    usb = std::move(usbDevice);
    gpio = std::move(gpioDevice);
    lora.swap(loraDevices);
    locker.unlock();
}

void HostDevice::adoptDevice(AbstractHostDevice* device, const HostDeviceConfig& config, DeviceType kind, int index)
{
    // Devices notify from their own threads; the handlers must run on ours.
    connect(device, &AbstractHostDevice::deviceAttached, this, &HostDevice::deviceAttachedHandler,
            Qt::QueuedConnection);
    connect(device, &AbstractHostDevice::deviceDetached, this, &HostDevice::deviceDetachedHandler,
            Qt::QueuedConnection);
    connect(device, &AbstractHostDevice::packetReceived, device,
            [this, kind, index](const AbstractHostDevice::WirelessData& packet) { emit packetReceived(packet, kind, index); },
            Qt::DirectConnection);
    connect(device, &AbstractHostDevice::packetSent, device,
            [this, kind, index](const AbstractHostDevice::WirelessData& packet) { emit packetSent(packet, kind, index); },
            Qt::DirectConnection);
    connect(device, &AbstractHostDevice::frameTransmitted, this, &HostDevice::frameTransmitted, Qt::DirectConnection);
    connect(device, &AbstractHostDevice::frameDropped, this, &HostDevice::frameDropped, Qt::DirectConnection);
    connect(device, &AbstractHostDevice::transmitQueueChanged, this, &HostDevice::transmitQueueChanged,
            Qt::DirectConnection);
    connect(device, &AbstractHostDevice::transmitFinished, this, &HostDevice::transmitFinished,
            Qt::DirectConnection);
    connect(device, &AbstractHostDevice::configSettled, this, &HostDevice::configSettled, Qt::DirectConnection);
    device->setConfig(config);
    device->setPromiscuous(promiscuous);
}

// Must run before a device is destroyed. It stops further attach and detach notices and clears
// currentMrfDevice if that points to the device, since the borrowed pointer would otherwise
// dangle. Destroying the device is left to the caller.
void HostDevice::releaseDevice(AbstractHostDevice* device)
{
    disconnect(device, &AbstractHostDevice::deviceAttached, this, &HostDevice::deviceAttachedHandler);
    disconnect(device, &AbstractHostDevice::deviceDetached, this, &HostDevice::deviceDetachedHandler);
    if (currentMrfDevice == device)
        currentMrfDevice = nullptr;
}

std::unique_ptr<NetworkedHostDevice> HostDevice::createNetworkDevice(const NetworkHostConfig& config, DeviceType kind,
                                                                     int index)
{
    auto device = std::make_unique<NetworkedHostDevice>(config.url);
    adoptDevice(device.get(), config.config, kind, index);
    return device;
}

void HostDevice::createNetworkMRFDevice(const NetworkHostConfig& config)
{
    // The size before the push is the position the device is about to take: with two devices
    // present, the new one gets index 2.
    const int index = int(networkMrfDevices.size());
    networkMrfDevices.push_back(createNetworkDevice(config, DeviceType::NetworkMrf, index));
}

void HostDevice::createNetworkLoraDevice(const NetworkHostConfig& config)
{
    const int index = int(networkLoraDevices.size());
    networkLoraDevices.push_back(createNetworkDevice(config, DeviceType::NetworkLora, index));
}

void HostDevice::createLoraDevice(const LoraHostConfig& config)
{
    auto device = std::make_unique<SerialLoRaHostDevice>(config.port);
    adoptDevice(device.get(), config.config, DeviceType::Lora, int(loraDevices.size()));
    loraDevices.push_back(std::move(device));
}

void HostDevice::createMRFUSBDevice(const MRFHostConfig& config)
{
    auto device = std::make_unique<USBHostDevice>();
    // The assignment below destroys any previous device, so it has to be released first.
    if (usbDevice)
        releaseDevice(usbDevice.get());
    usbDevice = std::move(device);
    adoptDevice(usbDevice.get(), config.config, DeviceType::Mrf, 0);
}

void HostDevice::createMRFGPIODevice(const MRFHostConfig& config)
{
    // Without GPIO support nothing is created and gpioDevice stays as it is. setMRFConfigs() makes
    // the same check, so it does not announce a device that was never made.
    if (!GPIOHostDevice::available())
        return;
    auto device = std::make_unique<GPIOHostDevice>(nullptr);
    if (gpioDevice)
        releaseDevice(gpioDevice.get());
    gpioDevice = std::move(device);
    adoptDevice(gpioDevice.get(), config.config, DeviceType::Mrf, 0);
}

void HostDevice::setMRFConfigs(const QList<MRFHostConfig>& configs)
{
    bool devicesChanged = false;
    std::unique_ptr<USBHostDevice> retiredUsb;
    std::unique_ptr<GPIOHostDevice> retiredGpio;
    {
        QWriteLocker locker(&lock);
        mrfConfigs = configs;
        if (configs.isEmpty()) {
            if (usbDevice) {
                releaseDevice(usbDevice.get());
                retiredUsb = std::move(usbDevice);
                devicesChanged = true;
            }
            if (gpioDevice) {
                releaseDevice(gpioDevice.get());
                retiredGpio = std::move(gpioDevice);
                devicesChanged = true;
            }
        } else {
            const MRFHostConfig& first = configs.first();
            if (usbDevice) {
                usbDevice->setConfig(first.config);
            } else {
                createMRFUSBDevice(first);
                devicesChanged = true;
            }
            if (GPIOHostDevice::available()) {
                if (gpioDevice) {
                    gpioDevice->setConfig(first.config);
                } else {
                    createMRFGPIODevice(first);
                    devicesChanged = true;
                }
            }
        }
    }
    // Destroyed with the lock free, as in applyConfigs.
    retiredUsb.reset();
    retiredGpio.reset();
    chooseMRFDevice();
    if (devicesChanged)
        emit configuredDevicesChanged();
}

void HostDevice::setLoraConfigs(const QList<LoraHostConfig>& configs)
{
    // With an unchanged number of entries each serial device is kept and given its new port;
    // otherwise createLoraDevice() makes them all anew.
    applyConfigs(
            loraConfigs, loraDevices, configs,
            [](SerialLoRaHostDevice& device, const LoraHostConfig& config) { device.setPort(config.port); },
            [this](const LoraHostConfig& config) { createLoraDevice(config); });
}

void HostDevice::setMRFNetworkConfigs(const QList<NetworkHostConfig>& configs)
{
    applyConfigs(networkMrfConfigs, networkMrfDevices, configs, reconfigureUrl,
                 [this](const NetworkHostConfig& config) { createNetworkMRFDevice(config); });
}

void HostDevice::setLoraNetworkConfigs(const QList<NetworkHostConfig>& configs)
{
    applyConfigs(networkLoraConfigs, networkLoraDevices, configs, reconfigureUrl,
                 [this](const NetworkHostConfig& config) { createNetworkLoraDevice(config); });
}

template <typename Device, typename Config, typename Reconfigure, typename Create>
void HostDevice::applyConfigs(QList<Config>& stored, std::vector<std::unique_ptr<Device>>& devices,
                              const QList<Config>& configs, Reconfigure reconfigure, Create create)
{
    std::vector<std::unique_ptr<Device>> retired;
    {
        QWriteLocker locker(&lock);
        stored = configs;
        if (devices.size() == std::size_t(configs.size())) {
            for (int i = 0; i < configs.size(); ++i) {
                devices[std::size_t(i)]->setConfig(configs[i].config);
                reconfigure(*devices[std::size_t(i)], configs[i]);
            }
            return;
        }
        for (const auto& device : devices)
            releaseDevice(device.get());
        retired.swap(devices);
    }
    // The old devices are gone before the new ones look for their hardware, and go with the lock
    // free: they tell the frames they still held as detached, and whoever hears that may ask the
    // manager.
    retired.clear();
    {
        QWriteLocker locker(&lock);
        for (const Config& config : configs)
            create(config);
    }
    emit configuredDevicesChanged();
}

QList<HostDevice::MRFHostConfig> HostDevice::getMRFConfigs() const
{
    // The returned copy is made while the lock is held, so the caller can keep it while a setter
    // replaces the list. The three getters below work the same way.
    QReadLocker locker(&lock);
    return mrfConfigs;
}

QList<HostDevice::LoraHostConfig> HostDevice::getLoraConfigs() const
{
    QReadLocker locker(&lock);
    return loraConfigs;
}

QList<HostDevice::NetworkHostConfig> HostDevice::getNetworkMRFConfigs() const
{
    QReadLocker locker(&lock);
    return networkMrfConfigs;
}

QList<HostDevice::NetworkHostConfig> HostDevice::getNetworkLoraConfigs() const
{
    QReadLocker locker(&lock);
    return networkLoraConfigs;
}

// Picks the MRF device that untargeted sends use. It takes the write lock, so no caller may hold
// the lock already.
void HostDevice::chooseMRFDevice()
{
    QWriteLocker locker(&lock);
    qDebug() << "Choosing new MRF host device";
    // Cleared first, so that the pointer ends up null when neither candidate is open.
    currentMrfDevice = nullptr;
    AbstractHostDevice* const candidates[] = {usbDevice.get(), gpioDevice.get()};
    for (AbstractHostDevice* candidate : candidates) {
        // The loop runs on after a match, so the GPIO device takes precedence when both are open.
        if (candidate && candidate->isOpen()) {
            currentMrfDevice = candidate;
            qDebug() << "New host device:" << candidate->deviceName();
        }
    }
    if (!currentMrfDevice)
        qDebug() << "No available working MRF host devices found";
}

// Compares addresses without following the pointer, so it can be asked about a device that no
// longer exists. Null must be ruled out beforehand: it would match an empty usbDevice or
// gpioDevice. The caller holds the lock.
bool HostDevice::ownsDevice(const AbstractHostDevice* device) const
{
    return device == debugDevice.get() || device == usbDevice.get() || device == gpioDevice.get()
        || contains(loraDevices, device) || contains(networkMrfDevices, device)
        || contains(networkLoraDevices, device);
}

void HostDevice::deviceAttachedHandler(AbstractHostDevice* device)
{
    if (!device) {
        qWarning() << "Null device attached";
        return;
    }
    // The result is carried out of the locked block in a flag, because chooseMRFDevice() needs the
    // write lock and cannot be called under the read lock.
    bool isMrfDevice = false;
    {
        QReadLocker locker(&lock);
        // A queued notice may name a device that a list replacement has destroyed since.
        if (ownsDevice(device)) {
            qDebug() << "Device attached" << device->deviceName();
            isMrfDevice = device == usbDevice.get() || device == gpioDevice.get();
        } else {
            qDebug() << "Device attached" << "(already removed)";
        }
    }
    if (isMrfDevice)
        chooseMRFDevice();
    // Sent for a device already removed as well, since listeners may still show its old state.
    emit deviceStateChanged();
}

void HostDevice::deviceDetachedHandler(AbstractHostDevice* device)
{
    // Only the loss of the device in use calls for a new choice; any other detach leaves the
    // current MRF device alone. The comparison is made under the lock, and the choice after it.
    bool wasCurrent = false;
    {
        QReadLocker locker(&lock);
        if (device && ownsDevice(device)) {
            qDebug() << "Device detached" << device->deviceName();
            wasCurrent = device == currentMrfDevice;
        } else if (device) {
            qDebug() << "Device detached" << "(already removed)";
        }
    }
    if (wasCurrent)
        chooseMRFDevice();
    emit deviceStateChanged();
}

AbstractHostDevice* HostDevice::deviceByType(DeviceType type, uint64_t index)
{
    // Casting away const is sound because this overload is called on a non-const object, whose
    // devices are not const either.
    return const_cast<AbstractHostDevice*>(static_cast<const HostDevice*>(this)->deviceByType(type, index));
}

// Maps a kind and index to a device, or to null if there is none. The index counts only for the
// list kinds; Mrf gives the currently chosen device and Debug the single debug device, whatever
// the index. It takes no lock, so callers must hold it for as long as they use the result.
const AbstractHostDevice* HostDevice::deviceByType(DeviceType type, uint64_t index) const
{
    switch (type) {
    case DeviceType::Mrf: return currentMrfDevice;
    case DeviceType::NetworkMrf: return entryOrNull(networkMrfDevices, index);
    case DeviceType::Lora: return entryOrNull(loraDevices, index);
    case DeviceType::NetworkLora: return entryOrNull(networkLoraDevices, index);
    case DeviceType::Debug: return debugDevice.get();
    case DeviceType::None: break;
    }
    return nullptr;
}

std::vector<AbstractHostDevice*> HostDevice::transmitTargets(const AbstractHostDevice::WirelessData& data,
                                                             bool& radioFound) const
{
    std::vector<AbstractHostDevice*> targets;
    switch (data.type) {
    case Radio::MRF:
        if (currentMrfDevice && !mrfConfigs.isEmpty() && mrfConfigs.first().transmit)
            targets.push_back(currentMrfDevice);
        break;
    case Radio::LoRa:
        for (int i = 0; i < loraConfigs.size() && std::size_t(i) < loraDevices.size(); ++i) {
            if (loraConfigs[i].transmit)
                targets.push_back(loraDevices[std::size_t(i)].get());
        }
        break;
    default:
        break;
    }
    radioFound = !targets.empty();
    for (int i = 0; i < networkMrfConfigs.size() && std::size_t(i) < networkMrfDevices.size(); ++i) {
        if (networkMrfConfigs[i].transmit)
            targets.push_back(networkMrfDevices[std::size_t(i)].get());
    }
    targets.push_back(debugDevice.get());
    return targets;
}

void HostDevice::countMissingRadio(const AbstractHostDevice::WirelessData& data, bool radioFound)
{
    if (!radioFound && (data.type == Radio::MRF || data.type == Radio::LoRa))
        emit frameDropped(data.type, AbstractHostDevice::DropReason::NoRadio);
}

// Several devices may transmit one frame (networked ones, the debug device, more than one LoRa
// device); one alone tells its outcome: the first, its radio, gets the ticket and the others get
// the frame without it. A frame without a ticket is handed out as it is, uncopied.
void HostDevice::handOut(const std::vector<AbstractHostDevice*>& targets, bool radioFirst,
                         const AbstractHostDevice::WirelessData& data,
                         void (AbstractHostDevice::*hand)(const AbstractHostDevice::WirelessData&))
{
    if (data.ticket == 0) {
        for (AbstractHostDevice* device : targets)
            (device->*hand)(data);
        return;
    }
    AbstractHostDevice::WirelessData untracked = data;
    untracked.ticket = 0;
    for (std::size_t i = 0; i < targets.size(); ++i)
        (targets[i]->*hand)(i == 0 && radioFirst ? data : untracked);
}

bool HostDevice::isRadioDevice(const AbstractHostDevice* device, Radio::RadioType radio) const
{
    switch (radio) {
    case Radio::MRF: return device && (device == usbDevice.get() || device == gpioDevice.get());
    case Radio::LoRa: return device && contains(loraDevices, device);
    default: return false;
    }
}

void HostDevice::finishTransmit(const AbstractHostDevice::WirelessData& data, AbstractHostDevice::TransmitResult result)
{
    if (data.ticket != 0)
        emit transmitFinished(data.type, data.ticket, result);
}

void HostDevice::sendCommand(const AbstractHostDevice::WirelessData& data)
{
    bool radioFound = false;
    {
        QReadLocker locker(&lock);
        const std::vector<AbstractHostDevice*> targets = transmitTargets(data, radioFound);
        countMissingRadio(data, radioFound);
        handOut(targets, radioFound, data, &AbstractHostDevice::sendCommand);
    }
    if (!radioFound)
        finishTransmit(data, AbstractHostDevice::TransmitResult::RadioClosed);
}

bool HostDevice::queueCommand(const AbstractHostDevice::WirelessData& data)
{
    bool radioFound = false;
    {
        QReadLocker locker(&lock);
        const std::vector<AbstractHostDevice*> targets = transmitTargets(data, radioFound);
        // Frames are queued from this thread only, so room seen now is room when the frame comes.
        if (!std::all_of(targets.begin(), targets.end(), [](const AbstractHostDevice* device) {
                return device->hasTransmitRoom();
            }))
            return false;
        countMissingRadio(data, radioFound);
        handOut(targets, radioFound, data, &AbstractHostDevice::queueCommand);
    }
    if (!radioFound)
        finishTransmit(data, AbstractHostDevice::TransmitResult::RadioClosed);
    return true;
}

void HostDevice::refuseCommand(const AbstractHostDevice::WirelessData& data)
{
    if (data.type == Radio::MRF || data.type == Radio::LoRa)
        emit frameDropped(data.type, AbstractHostDevice::DropReason::QueueFull);
    finishTransmit(data, AbstractHostDevice::TransmitResult::QueueFull);
}

// A device addressed that is no radio of the frame's type (a networked device, the debug device,
// another radio's device) tells no outcome: the manager tells RadioClosed.
void HostDevice::sendCommand(const AbstractHostDevice::WirelessData& data, DeviceType type, uint64_t index)
{
    bool radioFound = false;
    {
        QReadLocker locker(&lock);
        std::vector<AbstractHostDevice*> targets;
        if (AbstractHostDevice* device = deviceByType(type, index)) {
            targets.push_back(device);
            radioFound = isRadioDevice(device, data.type);
        }
        targets.push_back(debugDevice.get());
        handOut(targets, radioFound, data, &AbstractHostDevice::sendCommand);
    }
    if (!radioFound)
        finishTransmit(data, AbstractHostDevice::TransmitResult::RadioClosed);
}

int HostDevice::transmitQueueDepth(Radio::RadioType radio) const
{
    QReadLocker locker(&lock);
    const AbstractHostDevice* device = nullptr;
    if (radio == Radio::MRF)
        device = currentMrfDevice;
    else if (radio == Radio::LoRa && !loraDevices.empty())
        device = loraDevices.front().get();
    return device ? device->queuedFrames() : 0;
}

bool HostDevice::isOpen() const
{
    QReadLocker locker(&lock);
    for (const auto& device : networkMrfDevices) {
        if (device->isOpen())
            return true;
    }
    for (const auto& device : loraDevices) {
        if (device->isOpen())
            return true;
    }
    return debugDevice->isOpen() || (currentMrfDevice && currentMrfDevice->isOpen());
}

bool HostDevice::isOpen(DeviceType type, uint64_t index) const
{
    QReadLocker locker(&lock);
    const AbstractHostDevice* device = deviceByType(type, index);
    // An unknown index or a missing device reads as closed.
    return device && device->isOpen();
}

// Lists the targets enabled in the configs, without asking whether their devices are open. Each
// index is a config position: if only the second of two LoRa configs transmits, the result holds
// Lora with index 1. The pairs fit the targeted sendCommand().
QList<QPair<HostDevice::DeviceType, uint64_t>> HostDevice::transmitters() const
{
    QReadLocker locker(&lock);
    QList<QPair<DeviceType, uint64_t>> result;
    if (!mrfConfigs.isEmpty() && mrfConfigs.first().transmit)
        result.append({DeviceType::Mrf, 0});
    for (int i = 0; i < loraConfigs.size(); ++i) {
        if (loraConfigs[i].transmit)
            result.append({DeviceType::Lora, uint64_t(i)});
    }
    for (int i = 0; i < networkMrfConfigs.size(); ++i) {
        if (networkMrfConfigs[i].transmit)
            result.append({DeviceType::NetworkMrf, uint64_t(i)});
    }
    return result;
}

QList<HostDevice::DeviceStatus> HostDevice::getStatus() const
{
    QReadLocker locker(&lock);
    QList<DeviceStatus> result;
    for (std::size_t i = 0; i < networkMrfDevices.size(); ++i)
        result.append({DeviceType::NetworkMrf, int32_t(i), networkMrfDevices[i]->isOpen()});
    for (std::size_t i = 0; i < networkLoraDevices.size(); ++i)
        result.append({DeviceType::NetworkLora, int32_t(i), networkLoraDevices[i]->isOpen()});
    for (std::size_t i = 0; i < loraDevices.size(); ++i)
        result.append({DeviceType::Lora, int32_t(i), loraDevices[i]->isOpen()});
    // The MRF entry is added even when no device is chosen, and then reads as closed, so the list
    // is never empty.
    result.append({DeviceType::Mrf, 0, currentMrfDevice && currentMrfDevice->isOpen()});
    return result;
}

QString HostDevice::deviceName() const
{
    QReadLocker locker(&lock);
    QStringList names;
    const auto addIfOpen = [&names](const AbstractHostDevice* device) {
        if (device && device->isOpen())
            names.append(device->deviceName());
    };
    // The order of these calls is the order in the text. Closed devices are left out, and two open
    // ones are joined as "first; second".
    addIfOpen(currentMrfDevice);
    for (const auto& device : loraDevices)
        addIfOpen(device.get());
    for (const auto& device : networkMrfDevices)
        addIfOpen(device.get());
    addIfOpen(debugDevice.get());
    if (names.isEmpty())
        names.append(QStringLiteral("None"));
    return names.join(QStringLiteral("; "));
}

// Fills in the sender's side of a packet from the device's configuration. The packet's type must
// be set beforehand, as it decides which address is used. With no such device it returns false and
// leaves the packet untouched.
bool HostDevice::fillPacketTemplate(WirelessPacket& packet, DeviceType type, uint64_t index) const
{
    QReadLocker locker(&lock);
    const AbstractHostDevice* device = deviceByType(type, index);
    if (!device)
        return false;
    const MRFRadioConfig mrf = device->getConfig().mrf;
    // Least significant byte first: a PAN of 0x1234 becomes 34 12. Source and destination share
    // it, so the packet stays within the device's own network.
    const QByteArray pan = ByteUtils::fromUnsigned(mrf.pan, 2);
    packet.destPan = pan;
    packet.srcPan = pan;
    // The short address is a number and is converted to two bytes, while the long one is copied as
    // stored. For any other type srcMac keeps its value.
    if (packet.type == WirelessPacket::ShortAddress)
        packet.srcMac = ByteUtils::fromUnsigned(mrf.address, 2);
    else if (packet.type == WirelessPacket::LongAddress)
        packet.srcMac = mrf.mac;
    return true;
}

bool HostDevice::fillPacketTemplate(LoRaWirelessPacket& packet, DeviceType type, uint64_t index) const
{
    QReadLocker locker(&lock);
    const AbstractHostDevice* device = deviceByType(type, index);
    if (!device)
        return false;
    // Only the source address comes from the device; the other fields are left to the caller.
    packet.srcMac = device->getConfig().lora.address;
    return true;
}

void HostDevice::setPromiscuous(bool on)
{
    QWriteLocker locker(&lock);
    // Kept for adoptDevice(), which applies it to devices created afterwards. Writing it is why
    // this method takes the write lock.
    promiscuous = on;
    for (const auto& device : networkMrfDevices)
        device->setPromiscuous(on);
    if (gpioDevice)
        gpioDevice->setPromiscuous(on);
    if (usbDevice)
        usbDevice->setPromiscuous(on);
    for (const auto& device : loraDevices)
        device->setPromiscuous(on);
}

QStringList HostDevice::getAvailableSerialPorts()
{
    return SerialLoRaHostDevice::enumeratedPorts();
}
