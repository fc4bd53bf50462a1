#pragma once

#include "hostdevice/abstracthostdevice.h"

#include <QLoggingCategory>

#include <atomic>

// The category of the debug device's log lines, "debug_host_device".
Q_DECLARE_LOGGING_CATEGORY(debugHostDevice)

// A host device without hardware: it logs what it is given and, once initialized,
// reports every frame as sent.
class DebugHostDevice : public AbstractHostDevice
{
public:
    DebugHostDevice();

    QString deviceName() const override;
    bool isOpen() const override;
    void sendCommand(const AbstractHostDevice::WirelessData& data) override;
    void setPromiscuous(bool on) override;

    virtual bool initialize();
    virtual void deinitialize();

protected:
    void onCurrentConfigChanged() override;

private:
    std::atomic<bool> promiscuous{false};
    std::atomic<bool> open{false};
};
