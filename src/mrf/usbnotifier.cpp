/*
 * Runs libusb hot-plug handling on a dedicated thread and turns arrivals and departures into Qt
 * signals carrying the vendor and product ids. start() launches the thread, whose started signal
 * enters process(); that registers the callbacks and pumps events until an interruption is
 * requested. The callbacks are plain C functions, so they reach the object through instance().
 */
#include "mrf/usbnotifier.h"

#include <libusb.h>

#include <QDebug>

namespace {

int LIBUSB_CALL deviceAttached(libusb_context*, libusb_device* device, libusb_hotplug_event, void*)
{
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS)
        UsbNotifier::instance()->emitAttachedSignal(descriptor.idVendor, descriptor.idProduct);
    return 0; // stay registered
}

int LIBUSB_CALL deviceDetached(libusb_context*, libusb_device* device, libusb_hotplug_event, void*)
{
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS)
        UsbNotifier::instance()->emitDetachedSignal(descriptor.idVendor, descriptor.idProduct);
    return 0;
}

// Registers both callbacks on the default context; false when this machine
// offers no hot-plug events (no USB, no udev, a failed library start-up).
bool registerHotplug()
{
    const int rc = libusb_init(nullptr);
    if (rc != LIBUSB_SUCCESS) {
        qWarning() << "USB hot-plug watch unavailable:" << libusb_error_name(rc);
        return false;
    }
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        qWarning() << "USB hot-plug watch unavailable: no hot-plug support";
        return false;
    }
    // Without the enumerate flag, libusb makes no arrival callback for devices that are already
    // plugged in; start() announces the dongle itself for that case.
    const int flags = LIBUSB_HOTPLUG_NO_FLAGS;
    const int any = LIBUSB_HOTPLUG_MATCH_ANY;
    const int arrived = libusb_hotplug_register_callback(nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                                         static_cast<libusb_hotplug_flag>(flags), any, any,
                                                         any, deviceAttached, nullptr, nullptr);
    const int left = libusb_hotplug_register_callback(nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                                      static_cast<libusb_hotplug_flag>(flags), any, any,
                                                      any, deviceDetached, nullptr, nullptr);
    if (arrived != LIBUSB_SUCCESS || left != LIBUSB_SUCCESS)
        qWarning() << "USB hot-plug registration failed:" << libusb_error_name(arrived != LIBUSB_SUCCESS ? arrived : left);
    return true;
}

} // namespace

UsbNotifier::UsbNotifier()
    : QObject(nullptr)
{
    moveToThread(&thread);
    // QThread emits started from the new thread, so the direct connection makes process() run
    // there, before the thread's event loop begins.
    connect(&thread, &QThread::started, this, &UsbNotifier::process, Qt::DirectConnection);
}

UsbNotifier::~UsbNotifier()
{
    thread.requestInterruption();
    // The loop sees the request after one event time-out (1 s) or one sleep (100 ms), so 1500 ms
    // covers a normal pass.
    thread.wait(1500);
}

UsbNotifier* UsbNotifier::instance()
{
    static UsbNotifier notifier;
    return &notifier;
}

void UsbNotifier::start()
{
    UsbNotifier* notifier = instance();
    // The atomic exchange lets exactly one caller through, even when several threads call at once.
    if (notifier->started.exchange(true))
        return;
    notifier->thread.start();
    // Emitted on the caller's thread whether or not the dongle is present, so receivers must be
    // connected before this call to get it.
    notifier->emitAttachedSignal(0x1234, 0x0001);
}

void UsbNotifier::emitAttachedSignal(ushort vendorId, ushort productId)
{
    emit usbDeviceAttached(vendorId, productId);
}

void UsbNotifier::emitDetachedSignal(ushort vendorId, ushort productId)
{
    emit usbDeviceDetached(vendorId, productId);
}

void UsbNotifier::process()
{
    const bool watching = registerHotplug();
    while (!thread.isInterruptionRequested()) {
        if (watching) {
            timeval timeout{1, 0};
            libusb_handle_events_timeout(nullptr, &timeout);
        } else {
            // Nothing to watch; stay responsive to the stop request.
            QThread::msleep(100);
        }
    }
    // The event loop has not begun yet; quit() makes it return at once, which ends the thread.
    thread.quit();
}
