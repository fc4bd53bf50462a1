#pragma once

#include "hostdevice/abstracthostdevice.h"
#include "lora/loraserialreader.h"
#include "lora/lorawirelesspacket.h"

#include <QByteArray>
#include <QDeadlineTimer>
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
#include <vector>

// A LoRa radio module on a serial port, driven by its text protocol. A work thread finds the
// module, writes the settings, then alternates between sending one queued frame and listening
// for reception reports; whenever its loop ends the thread is started again, until destruction.
class SerialLoRaHostDevice : public AbstractHostDevice
{
    Q_OBJECT
public:
    // The longest frame handed to the module: a LoRa radio carries at most 255 bytes a packet.
    static constexpr int kMaxFrame = LoRaSerialReader::kMaxFrame;
    // The shortest frame that goes on air: its two addresses and a byte of payload.
    static constexpr int kMinFrame = 5;
    // Frames that may wait for transmission.
    static constexpr std::size_t kQueueLimit = 16;

    explicit SerialLoRaHostDevice(const QString& portName, QObject* parent = nullptr);
    ~SerialLoRaHostDevice() override;

    QString deviceName() const override;
    bool isOpen() const override;
    // Queues the frame (at most 16 wait) and blocks for about two times on air at most.
    void sendCommand(const AbstractHostDevice::WirelessData& data) override;
    // Queues the frame without waiting; the work loop writes it as soon as the module's current
    // report is whole.
    void queueCommand(const AbstractHostDevice::WirelessData& data) override;
    bool hasTransmitRoom() const override;
    int queuedFrames() const override;
    void setPromiscuous(bool on) override;

    // The port the module answered on, empty while none has.
    QString openedPort() const;
    // Uses this port from the next cycle on; an empty name means discovery. The name the device
    // already uses changes nothing: the module is not looked for again.
    void setPort(const QString& name);

    static bool writeBytesToPort(QSerialPort& port, const QByteArray& bytes);
    // Writes the bytes (nothing when empty) and collects the reply up to its end (a line end,
    // the end of a reception report, or a silence); none when nothing came.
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
    // Every serial port the system enumerates, by name.
    static QStringList enumeratedPorts();

    // One transmission exchange: TX[frame] answered by READY (Sent); else WriteFailed, NoAnswer
    // or, for any other answer, RadioError.
    TransmitResult send(QSerialPort& port, const LoRaWirelessPacket& frame);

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
    bool stopRequested() const;
    QString discoverPort(std::vector<LoRaSerialReader::Item>* reports) const;
    bool openModule(QSerialPort& port, const QString& name);
    // Writes the SETRF command; `settingsWritten` tells whether it went through.
    void writeSettings(QSerialPort& port, const QByteArray& settings);
    void awaitSettingsAnswer(QSerialPort& port);
    boost::optional<QByteArray> awaitReply(QSerialPort& port, const QByteArray& request, int timeoutMs);

    // A frame waiting for the module, and who waits to hear what became of it.
    struct QueuedFrame
    {
        LoRaWirelessPacket packet;
        quint64 ticket = 0;
    };

    // Queues the frame, or counts and tells why not; false when it was refused.
    bool admit(const AbstractHostDevice::WirelessData& data);
    // Appends the frame and wakes the work loop; false, with nothing queued, when the queue is full.
    bool enqueue(const AbstractHostDevice::WirelessData& data);
    bool takeFrame(QueuedFrame& frame);
    std::deque<QueuedFrame> takeQueue();
    void dropQueuedFrames();
    bool sendQueuedFrame(QSerialPort& port);
    void receptionWindow(QSerialPort& port);
    void handleItem(const LoRaSerialReader::Item& item);
    void handleReception(const QByteArray& frame, int32_t rssi);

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
    mutable QMutex queueMutex;
    std::deque<QueuedFrame> sendQueue;
    QWaitCondition sendCondition;
    // Readable while a frame has been queued that the work loop has not yet seen: the loop
    // waits on it together with the module's descriptor.
    int wakeFd = -1;

    std::atomic<bool> promiscuous{false};
    std::atomic<bool> open{false};
    const bool verboseLog;

    // Used by the work thread alone.
    LoRaSerialReader reader;
    QByteArray writtenSettings;           // the SETRF command the module has now
    bool settingsWritten = false;         // its write went through
    bool settingsAnswerPending = false;   // what the module says to it is not a reply to a TX
    QDeadlineTimer settingsAnswerDue;
    std::vector<LoRaSerialReader::Item> heldReports; // heard before the device was attached
    bool cutReported = false;             // one warning for a run of broken input

    // Set once by the destructor: the thread's waits end early and it is not started again.
    std::atomic<bool> stopping{false};
    std::shared_ptr<ThreadControl> threadControl;
};
