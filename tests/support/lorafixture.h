#pragma once

// What the serial LoRa device's tests share: simulated modules on pseudo-terminals in a
// temporary directory, the list of ports the device may probe, and a recorder of its signals.

#include "hostdevice/abstracthostdevice.h"
#include "loramodulesimulator.h"

#include <QObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

constexpr int kLong = 20000; // discovery pauses 5 s between passes

inline QByteArray hex(const char* digits)
{
    return QByteArray::fromHex(digits);
}

inline HostDeviceConfig configWithAddress(const QByteArray& address)
{
    HostDeviceConfig config;
    config.lora = LoRaModuleSimulator::defaultSettings();
    config.lora.address = address;
    return config;
}

inline QByteArray frame(const QByteArray& src, const QByteArray& dest, const QByteArray& payload)
{
    return src + dest + payload;
}

// Records the device's signals on the test's thread, as the manager would receive them.
struct Recorder : QObject
{
    explicit Recorder(AbstractHostDevice* device)
    {
        connect(device, &AbstractHostDevice::deviceAttached, this, [this] { ++attached; }, Qt::QueuedConnection);
        connect(device, &AbstractHostDevice::deviceDetached, this, [this] { ++detached; }, Qt::QueuedConnection);
        connect(device, &AbstractHostDevice::packetReceived, this,
                [this](const AbstractHostDevice::WirelessData& packet) { packets.append(packet); },
                Qt::QueuedConnection);
    }

    QList<QByteArray> frames() const
    {
        QList<QByteArray> result;
        for (const AbstractHostDevice::WirelessData& packet : packets)
            result.append(packet.data);
        return result;
    }

    int attached = 0;
    int detached = 0;
    QList<AbstractHostDevice::WirelessData> packets;
};

// Base of the device's test classes: call setUpModules from init and tearDownModules from cleanup.
class LoRaDeviceTest : public QObject
{
protected:
    std::unique_ptr<QTemporaryDir> dir;
    std::vector<std::unique_ptr<LoRaModuleSimulator>> modules;

    LoRaModuleSimulator& addModule(const QString& name, LoRaModuleSimulator::Options options = {})
    {
        options.linkPath = dir->filePath(name);
        modules.push_back(std::make_unique<LoRaModuleSimulator>(options));
        if (!modules.back()->start())
            qFatal("simulator: %s", qPrintable(modules.back()->errorString()));
        return *modules.back();
    }

    static void listPorts(const QStringList& ports) { qputenv("TOVIRA_LORA_PORTS", ports.join(',').toLocal8Bit()); }

    void setUpModules()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // Never probe the machine's own serial ports.
        listPorts({dir->filePath("none")});
        qunsetenv("TOVIRA_LORA_DEBUG");
    }

    void tearDownModules()
    {
        modules.clear();
        dir.reset();
        qunsetenv("TOVIRA_LORA_PORTS");
        qunsetenv("TOVIRA_LORA_DEBUG");
    }
};
