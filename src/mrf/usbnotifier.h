#pragma once

#include <QObject>
#include <QThread>

#include <atomic>

// Process-wide watcher of USB hot-plug events. Runs the USB library's event
// handling on a thread of its own once start() has been called.
class UsbNotifier : public QObject
{
    Q_OBJECT
public:
    static UsbNotifier* instance();
    // Starts the watch once and announces the dongle (0x1234, 0x0001).
    static void start();

    void emitAttachedSignal(ushort vendorId, ushort productId);
    void emitDetachedSignal(ushort vendorId, ushort productId);

signals:
    void usbDeviceAttached(ushort vendorID, ushort productID);
    void usbDeviceDetached(ushort vendorID, ushort productID);

private slots:
    void process();

private:
    UsbNotifier();
    ~UsbNotifier() override;

    QThread thread;
    std::atomic<bool> started{false};
};
