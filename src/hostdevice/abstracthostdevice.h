#pragma once

#include "hostdevice/common_enums.h"
#include "hostdevice/hostdeviceconfig.h"

#include <QByteArray>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

// Base of every way of reaching a radio. Devices belong to the manager and have no parent.
class AbstractHostDevice : public QObject
{
    Q_OBJECT
public:
    // One radio frame in transit.
    struct WirelessData
    {
        WirelessData() = default;
        WirelessData(Radio::RadioType type, const QByteArray& data, int32_t rssi)
            : type(type), data(data), rssi(rssi) {}

        Radio::RadioType type = Radio::None;
        QByteArray data;
        int32_t rssi = 0; // dBm; 0 when not measured
        // Who waits to hear what became of a frame to transmit; 0: nobody. Never on any wire.
        quint64 ticket = 0;
    };

    // Why a frame went no further, on its way to a radio or from one.
    enum class DropReason { NotOpen, NoRadio, QueueFull, TooLong, WriteFailed, BadChecksum, Filtered };
    Q_ENUM(DropReason)

    // What became of a frame to transmit, told once to whoever holds its ticket.
    enum class TransmitResult { Sent, RadioClosed, QueueFull, TooLarge, NoAnswer, RadioError, WriteFailed, Detached };
    Q_ENUM(TransmitResult)

    explicit AbstractHostDevice(QObject* parent = nullptr);

    virtual QString deviceName() const = 0;
    virtual bool isOpen() const = 0;
    virtual void sendCommand(const AbstractHostDevice::WirelessData& data) = 0;
    // Hands the frame to the device's transmit queue and returns at once. A frame that finds
    // no room is dropped, so callers that must not lose it ask hasTransmitRoom() first. Devices
    // without a queue of their own carry the frame out with sendCommand, which then must not wait.
    virtual void queueCommand(const AbstractHostDevice::WirelessData& data);
    // Whether queueCommand would find room for one more frame now.
    virtual bool hasTransmitRoom() const;
    // Frames waiting in the transmit queue now; 0 for devices without one.
    virtual int queuedFrames() const;
    virtual HostDeviceConfig getConfig() const;
    // Stores the record and calls onCurrentConfigChanged() with the mutex free.
    virtual void setConfig(const HostDeviceConfig& config);
    virtual void setPromiscuous(bool on) = 0;

    // Registers the frame record with the meta-type system; safe to call repeatedly.
    static void registerMetaTypes();

signals:
    void deviceDetached(AbstractHostDevice* device);
    void deviceAttached(AbstractHostDevice* device);
    void configChanged(AbstractHostDevice* device);
    void deviceError(const AbstractHostDevice* device);
    void packetReceived(AbstractHostDevice::WirelessData packet);
    void packetSent(AbstractHostDevice::WirelessData packet);
    // For counting, on the thread that did it: a frame handed to the radio hardware, and a
    // frame given up.
    void frameTransmitted(Radio::RadioType radio);
    void frameDropped(Radio::RadioType radio, AbstractHostDevice::DropReason reason);
    // The number of frames waiting in the transmit queue changed (a frame queued, taken or
    // dropped), on the thread that changed it.
    void transmitQueueChanged(Radio::RadioType radio, int depth);
    // What became of a frame with a non-zero ticket handed to queueCommand or sendCommand, once
    // for each such frame and never for ticket 0: on the caller's thread when the frame is
    // refused at once (RadioClosed, QueueFull), else on the device's work thread. Only radio
    // devices tell it, of frames of their own radio; networked and debug devices never do.
    void transmitFinished(Radio::RadioType radio, quint64 ticket, AbstractHostDevice::TransmitResult result);
    // Once after every setConfig of a radio device, on its work thread: true once the settings
    // are written to the hardware and the device is attached, false when the current round of
    // looking found no hardware or the settings could not be written. A configuration given
    // before the one before it has settled may settle with it, in one signal for the newer one.
    void configSettled(Radio::RadioType radio, bool applied);

protected:
    virtual void onCurrentConfigChanged() = 0;
    // Tells the frame's ticket holder, if there is one, what became of it.
    void finishTransmit(Radio::RadioType radio, quint64 ticket, TransmitResult result);
    // How many configurations setConfig has been given; read it before reading the settings that
    // are then applied.
    quint64 configGeneration() const;
    // Settles every configuration up to `generation` that has not settled yet. Called on one
    // thread only, the device's work thread.
    void settleConfig(Radio::RadioType radio, quint64 generation, bool applied);

    mutable QMutex configMutex;
    HostDeviceConfig currentConfig;

private:
    std::atomic<quint64> givenConfigs{0};
    quint64 settledConfigs = 0;
};

Q_DECLARE_METATYPE(AbstractHostDevice::WirelessData)
