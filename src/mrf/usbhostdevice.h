#pragma once

#include "hostdevice/abstracthostdevice.h"

#include <hidapi/hidapi.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>
#include <deque>

// The MRF radio behind the USB HID dongle (vendor 0x1234, product 0x0001).
// All dongle I/O runs on workThread, one pass of workLoop() per thread start.
class USBHostDevice : public AbstractHostDevice
{
    Q_OBJECT
public:
    enum USBHostMode : uint8_t { MrfMode = 1 };

    static constexpr unsigned short VendorId = 0x1234;
    static constexpr unsigned short ProductId = 0x0001;
    // The longest frame, in its transmit form, that the dongle takes.
    static constexpr int MaxTxFrame = 128;

    explicit USBHostDevice(QObject* parent = nullptr);
    ~USBHostDevice() override;

    QString deviceName() const override;
    bool isOpen() const override;
    // Waits (5 s at most) for room in the queue and then until the work thread has taken the frame.
    void sendCommand(const AbstractHostDevice::WirelessData& data) override;
    // Queues the frame without waiting; the work thread takes it at the end of its read slice.
    void queueCommand(const AbstractHostDevice::WirelessData& data) override;
    bool hasTransmitRoom() const override;
    int queuedFrames() const override;
    void setPromiscuous(bool on) override;

    // A received message as the dongle splits it over input reports: byte 0 of
    // a report is the message's length (1..255) when it opens one, 0 when it
    // continues one; the bytes after it are message bytes. hidraw hands reports
    // over at their real length (1..64 bytes), so each report carries what it
    // holds, up to what the message still lacks.
    struct RXAssembly
    {
        enum Step { Incomplete, Complete, Stray };

        // Takes one report of `length` bytes. Complete: the message is done and
        // moved to `out`. Stray: a continuation with no message open; ignored.
        Step add(const uchar* report, int length, QByteArray& out);
        bool isOpen() const { return outstanding > 0; }
        // Open, and no report has come for it for longer than the dongle ever pauses.
        bool isStale() const;
        // Drops the message being gathered; logs it unless told otherwise.
        void abandon(bool quietly = false);

        QByteArray message;  // what has arrived of the message being gathered
        int outstanding = 0; // bytes it still lacks; 0 when none is open
        bool warned = false; // one warning until its owner sees sound data again
        QElapsedTimer lastReport;
    };

    // Reads one message. A report shorter than 64 bytes still counts; a message
    // begun but not complete when a read brings nothing (or `timeoutMs` has run
    // out while reports keep coming) stays in `assembly` for the next call. When
    // `readError` is given it tells whether the dongle failed the read (rather
    // than staying quiet until the time-out), which means it is gone.
    static bool readRXData(hid_device* handle, RXAssembly& assembly, QByteArray& out, int timeoutMs,
                           bool* readError = nullptr);
    // The same with an assembly of its own: what is incomplete at the end is lost.
    static bool readRXData(hid_device* handle, QByteArray& out, int timeoutMs, bool* readError = nullptr);
    // Sends one TX-form frame in 60-byte chunks, then the transmit report.
    static bool writeTXData(hid_device* handle, const QByteArray& frame);

protected:
    void onCurrentConfigChanged() override;

private slots:
    void deviceAttachedHandler(ushort vendorId, ushort productId);
    void deviceDetachedHandler(ushort vendorId, ushort productId);
    void workLoop();
    void startWorkThread();
    void disableHardwareFilters();
    void enableHardwareFilters();

private:
    bool initialize();
    void deinitialize();
    int readVersion();
    bool setMode(USBHostMode mode);
    bool writeShort(uchar reg, uchar value);
    bool writeHostConfig();

    void openDongle();
    void configureDongle();
    void runMainLoop();
    // A frame waiting for the work thread, and who waits to hear what became of it.
    struct PendingFrame
    {
        QByteArray bytes;
        quint64 ticket = 0;
    };

    bool acceptsForSending(const AbstractHostDevice::WirelessData& data);
    quint64 enqueue(const AbstractHostDevice::WirelessData& data);
    void dropForWantOfRoom(const AbstractHostDevice::WirelessData& data);
    bool framesWaiting() const;
    bool sendPendingFrames();
    bool takePendingFrame(PendingFrame& frame);
    // Empties the queue; the senders waiting for their frames are let go.
    std::deque<PendingFrame> takePendingQueue();
    void dropQueuedFrames();
    void receiveSlice();
    template <typename IsReply> bool awaitReply(IsReply isReply);
    bool continuesOrOpensMessage(const uchar* report, int length) const;
    void deliver(const QByteArray& rx);
    bool passesAddressFilter(const QByteArray& destMac, const QByteArray& destPan) const;
    int writeReport(const QByteArray& report);

    hid_device* handle = nullptr;
    QThread workThread;
    std::atomic<bool> promiscuous{false};
    qint64 idleMs = 0;
    std::atomic<bool> filtersDisabled{false};
    std::atomic<bool> sniffer{false}; // the configuration's sniffer switch, taken with each configuration write
    mutable QMutex txMutex;
    QWaitCondition txDone;
    // Frames waiting for the work thread, oldest first; the counts tell a
    // sender when its own frame has been taken.
    std::deque<PendingFrame> pendingTx;
    quint64 txQueued = 0;
    quint64 txTaken = 0;
    std::atomic<bool> open{false};

    // Work thread only: the message being gathered from the reports, and the
    // frames met while looking for a reply, delivered once attached.
    RXAssembly rxAssembly;
    QList<QByteArray> heldRx;
};
