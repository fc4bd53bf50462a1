#pragma once

#include "hostdevice/abstracthostdevice.h"
#include "lora/lorawirelesspacket.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <boost/optional.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

// A LoRa radio module on a serial port, driven by its text protocol. A work thread finds the
// module, writes the settings, then alternates between sending one queued frame and listening
// for reception reports; whenever its loop ends the thread is started again, until destruction.
class SerialLoRaHostDevice : public AbstractHostDevice
{
    Q_OBJECT
public:
    explicit SerialLoRaHostDevice(const QString& portName, QObject* parent = nullptr);
    ~SerialLoRaHostDevice() override;

    QString deviceName() const override;
    bool isOpen() const override;
    // Queues the frame (at most 16 wait) and blocks for about two times on air at most.
    void sendCommand(const AbstractHostDevice::WirelessData& data) override;
    void setPromiscuous(bool on) override;

    // Uses this port from the next cycle on; an empty name means discovery.
    void setPort(const QString& name);

    static bool writeBytesToPort(QSerialPort& port, const QByteArray& bytes);
    // Writes the bytes (nothing when empty) and collects the reply; none when nothing came.
    static boost::optional<QByteArray> command(QSerialPort& port, const QByteArray& bytes, int timeoutMs);
    // True when the opened port answers the GETRF probe like a module.
    static bool testSerialPort(QSerialPort& port);
    // Diagnostic: the longest pause in ms between chunks of the module's probe reply.
    static int32_t testPortForBreaks(QSerialPort& port);

    // The name of the module's port (as QSerialPort::setPortName takes it), empty when none
    // answered. A name rather than a QSerialPortInfo: ports listed in TOVIRA_LORA_PORTS, such
    // as pseudo-terminals, are not enumerated and so have no port description.
    QString findLoRaPort() const;
    // The ports discovery probes, in order: TOVIRA_LORA_PORTS when set, else every enumerated port.
    static QStringList candidatePorts();

    // One transmission exchange: TX[frame] answered by READY.
    bool send(QSerialPort& port, const LoRaWirelessPacket& frame);

    // One reception window may hold several reports; each comes back whole.
    static QList<QByteArray> splitReports(const QByteArray& window);

protected:
    void onCurrentConfigChanged() override;

private slots:
    void workLoop();
    void startThread();

private:
    LoRaRadioConfig loraConfig() const;
    // Time on air that the waits are derived from; 0 while the settings are not usable.
    int64_t airTime(uint64_t length) const;
    QString requestedPort() const;
    QString openedPort() const;
    bool stopRequested() const;
    void handleReception(const QByteArray& report);

    // Shared with the pool tasks of onCurrentConfigChanged, which may outlive the device.
    struct ThreadControl
    {
        QMutex mutex;
        bool stopped = false;
        QThread* thread = nullptr;
    };

    mutable QMutex portNameMutex; // guards openedPortName and requestedPortName
    QString openedPortName;
    QString requestedPortName;

    // Runs workLoop from its started signal and then ends: no event loop after it.
    class WorkThread : public QThread
    {
    protected:
        void run() override {}
    };

    WorkThread workThread;
    QMutex queueMutex;
    std::deque<LoRaWirelessPacket> sendQueue;
    QWaitCondition sendCondition;

    std::atomic<bool> promiscuous{false};
    std::atomic<bool> open{false};
    const bool verboseLog;

    // Set once by the destructor: the thread's waits end early and it is not started again.
    std::atomic<bool> stopping{false};
    std::shared_ptr<ThreadControl> threadControl;
};
