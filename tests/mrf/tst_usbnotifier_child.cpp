// Starts the hot-plug watch and leaves at once, so that the parent test sees
// the process exit through the notifier's stop on a machine with or without USB.
#include "mrf/usbnotifier.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QObject::connect(UsbNotifier::instance(), &UsbNotifier::usbDeviceAttached,
                     [](ushort vendor, ushort product) { std::printf("attached %04x %04x\n", vendor, product); });
    UsbNotifier::start();
    QThread::msleep(300); // let the watch thread get into its loop
    std::fflush(stdout);
    return 0;
}
