#pragma once

#include "hostdevice/abstracthostdevice.h"

#include <hidapi/hidapi.h>

#include <QByteArray>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>

// The MRF radio behind the USB HID dongle (vendor 0x1234, product 0x0001).
// All dongle I/O runs on workThread, one pass of workLoop() per thread start.
class USBHostDevice : public AbstractHostDevice
{
    Q_OBJECT
public:
    enum USBHostMode : uint8_t { MrfMode = 1 };

    static constexpr unsigned short VendorId = 0x1234;
    static constexpr unsigned short ProductId = 0x0001;

    explicit USBHostDevice(QObject* parent = nullptr);
    ~USBHostDevice() override;

    QString deviceName() const override;
    bool isOpen() const override;
    void sendCommand(const AbstractHostDevice::WirelessData& data) override;
    void setPromiscuous(bool on) override;

    // Reads one message the dongle splits over 64-byte reports. When `readError`
    // is given it tells whether the dongle failed the read (rather than staying
    // quiet until the time-out), which means it is gone.
    static bool readRXData(hid_device* handle, QByteArray& out, int timeoutMs,
                           bool* readError = nullptr);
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
    void receiveSlice();
    bool accepts(const QByteArray& rx, int& dBm) const;
    bool passesAddressFilter(const QByteArray& destMac, const QByteArray& destPan) const;
    int writeReport(const QByteArray& report);

    hid_device* handle = nullptr;
    QThread workThread;
    std::atomic<bool> promiscuous{false};
    qint64 idleMs = 0;
    std::atomic<bool> filtersDisabled{false};
    std::atomic<bool> sniffer{false}; // the configuration's sniffer switch, taken with each configuration write
    QMutex txMutex;
    QWaitCondition txDone;
    QByteArray pendingTx;
    std::atomic<bool> open{false};
};
