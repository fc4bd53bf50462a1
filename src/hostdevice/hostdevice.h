#pragma once

#include "hostdevice/abstracthostdevice.h"
#include "hostdevice/hostdeviceconfig.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

class USBHostDevice;
class GPIOHostDevice;
class SerialLoRaHostDevice;
class NetworkedHostDevice;
class DebugHostDevice;
struct WirelessPacket;
struct LoRaWirelessPacket;

// Owns every host device, creates and reconfigures them from settings lists, picks the
// current MRF device and re-emits every device's frames tagged with its kind and index.
class HostDevice : public QObject
{
    Q_OBJECT
public:
    enum class DeviceType { None = 0, Mrf = 1, NetworkMrf = 2, Lora = 3, NetworkLora = 4, Debug = 5 };
    Q_ENUM(DeviceType)

    struct MRFHostConfig
    {
        bool transmit = false;
        HostDeviceConfig config;
    };

    struct LoraHostConfig
    {
        QString port;
        bool transmit = false;
        HostDeviceConfig config;
    };

    struct NetworkHostConfig
    {
        QString url;
        bool transmit = false;
        HostDeviceConfig config;
    };

    struct DeviceStatus
    {
        DeviceType type = DeviceType::None;
        int32_t index = 0;
        bool open = false;
    };

    explicit HostDevice(QObject* parent = nullptr);
    ~HostDevice() override;

    void setMRFConfigs(const QList<MRFHostConfig>& configs);
    void setLoraConfigs(const QList<LoraHostConfig>& configs);
    void setMRFNetworkConfigs(const QList<NetworkHostConfig>& configs);
    void setLoraNetworkConfigs(const QList<NetworkHostConfig>& configs);

    QList<MRFHostConfig> getMRFConfigs() const;
    QList<LoraHostConfig> getLoraConfigs() const;
    QList<NetworkHostConfig> getNetworkMRFConfigs() const;
    QList<NetworkHostConfig> getNetworkLoraConfigs() const;

    // Takes no lock. A pointer handed out stays valid only until the next list replacement.
    AbstractHostDevice* deviceByType(DeviceType type, uint64_t index);
    const AbstractHostDevice* deviceByType(DeviceType type, uint64_t index) const;

    // A ticketed frame's outcome comes from the first radio device of the frame's type that it
    // is handed to, or from the manager when there is none (RadioClosed): one outcome, whatever
    // else transmits the frame.
    void sendCommand(const AbstractHostDevice::WirelessData& data);
    void sendCommand(const AbstractHostDevice::WirelessData& data, DeviceType type, uint64_t index);
    // As sendCommand(data), but nothing waits: the frame goes to the devices' transmit queues.
    // False, with the frame handed to no device and no outcome told, while one it would go to
    // has no room: the caller offers it again later or refuses it.
    bool queueCommand(const AbstractHostDevice::WirelessData& data);
    // Counts a frame turned away for want of room in its radio's transmit queue as dropped, and
    // tells a ticketed one's outcome (QueueFull).
    void refuseCommand(const AbstractHostDevice::WirelessData& data);
    // Frames waiting in the transmit queue of the radio's current device (MRF: the current MRF
    // device; LoRa: the first serial LoRa device), 0 when there is none. Waits for no radio.
    int transmitQueueDepth(Radio::RadioType radio) const;

    bool isOpen() const;
    bool isOpen(DeviceType type, uint64_t index) const;
    QList<QPair<DeviceType, uint64_t>> transmitters() const;
    QList<DeviceStatus> getStatus() const;
    QString deviceName() const;

    bool fillPacketTemplate(WirelessPacket& packet, DeviceType type, uint64_t index) const;
    bool fillPacketTemplate(LoRaWirelessPacket& packet, DeviceType type, uint64_t index) const;

    void setPromiscuous(bool on);
    // What setPromiscuous was last told.
    bool isPromiscuous() const { return promiscuous; }

    static QStringList getAvailableSerialPorts();

signals:
    void packetReceived(AbstractHostDevice::WirelessData packet, HostDevice::DeviceType device, int deviceIndex);
    void packetSent(AbstractHostDevice::WirelessData packet, HostDevice::DeviceType device, int deviceIndex);
    void deviceStateChanged();
    // Every device's frameTransmitted and frameDropped, on its thread; and frames that found no
    // radio to go to.
    void frameTransmitted(Radio::RadioType radio);
    void frameDropped(Radio::RadioType radio, AbstractHostDevice::DropReason reason);
    // Every device's transmitQueueChanged, on its thread.
    void transmitQueueChanged(Radio::RadioType radio, int depth);
    // Every device's transmitFinished, on its thread, and the outcomes the manager tells itself.
    // Outcomes told at once come on the caller's thread, some while the manager holds its lock
    // for reading: a receiver may ask the manager, but must not change its configuration.
    void transmitFinished(Radio::RadioType radio, quint64 ticket, AbstractHostDevice::TransmitResult result);
    // Every device's configSettled, on its thread.
    void configSettled(Radio::RadioType radio, bool applied);
    void configuredDevicesChanged();

private slots:
    void deviceAttachedHandler(AbstractHostDevice* device);
    void deviceDetachedHandler(AbstractHostDevice* device);
    void createNetworkMRFDevice(const NetworkHostConfig& config);
    void createNetworkLoraDevice(const NetworkHostConfig& config);
    void createLoraDevice(const LoraHostConfig& config);
    void createMRFUSBDevice(const MRFHostConfig& config);
    void createMRFGPIODevice(const MRFHostConfig& config);
    void chooseMRFDevice();

private:
    std::unique_ptr<NetworkedHostDevice> createNetworkDevice(const NetworkHostConfig& config, DeviceType kind,
                                                             int index);
    // Wires a new device's signals to the manager and applies the settings new devices get.
    void adoptDevice(AbstractHostDevice* device, const HostDeviceConfig& config, DeviceType kind, int index);
    void releaseDevice(AbstractHostDevice* device);
    // Keeps the list as `stored` and makes the devices follow it: reconfigures them in place
    // when the list keeps its length, else destroys them all, with the lock free, and creates
    // one per entry under it; says when devices were created or destroyed.
    template <typename Device, typename Config, typename Reconfigure, typename Create>
    void applyConfigs(QList<Config>& stored, std::vector<std::unique_ptr<Device>>& devices,
                      const QList<Config>& configs, Reconfigure reconfigure, Create create);
    // The devices a frame goes to, in the order sendCommand hands it to them, the debug device
    // last. `radioFound` tells whether a radio of the frame's type is among them. Under the lock.
    std::vector<AbstractHostDevice*> transmitTargets(const AbstractHostDevice::WirelessData& data,
                                                     bool& radioFound) const;
    void countMissingRadio(const AbstractHostDevice::WirelessData& data, bool radioFound);
    // Gives the frame to every target; only the first keeps its ticket, and only when it is a
    // radio of the frame's type (`radioFirst`).
    void handOut(const std::vector<AbstractHostDevice*>& targets, bool radioFirst,
                 const AbstractHostDevice::WirelessData& data,
                 void (AbstractHostDevice::*hand)(const AbstractHostDevice::WirelessData&));
    // Whether the device is one of the manager's radio devices of that radio. Under the lock.
    bool isRadioDevice(const AbstractHostDevice* device, Radio::RadioType radio) const;
    // Tells a ticketed frame's outcome where no device does.
    void finishTransmit(const AbstractHostDevice::WirelessData& data, AbstractHostDevice::TransmitResult result);
    // Whether the pointer still names a device the manager owns; compares pointers only.
    bool ownsDevice(const AbstractHostDevice* device) const;

    mutable QReadWriteLock lock;
    QList<NetworkHostConfig> networkMrfConfigs;
    QList<NetworkHostConfig> networkLoraConfigs;
    QList<LoraHostConfig> loraConfigs;
    QList<MRFHostConfig> mrfConfigs;
    std::vector<std::unique_ptr<NetworkedHostDevice>> networkMrfDevices;
    std::vector<std::unique_ptr<NetworkedHostDevice>> networkLoraDevices;
    std::unique_ptr<USBHostDevice> usbDevice;
    std::unique_ptr<GPIOHostDevice> gpioDevice;
    AbstractHostDevice* currentMrfDevice = nullptr;
    std::vector<std::unique_ptr<SerialLoRaHostDevice>> loraDevices;
    std::unique_ptr<DebugHostDevice> debugDevice;
    bool promiscuous = false;
};
