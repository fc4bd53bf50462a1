#pragma once

#include "hostdevice/abstracthostdevice.h"

// Placeholder for an MRF radio wired to GPIO pins; this build has none.
class GPIOHostDevice : public AbstractHostDevice
{
    Q_OBJECT
public:
    explicit GPIOHostDevice(QObject* parent = nullptr);
    ~GPIOHostDevice() override;

    static bool available();

    QString deviceName() const override;
    bool isOpen() const override;
    void sendCommand(const AbstractHostDevice::WirelessData& data) override;
    void setPromiscuous(bool on) override;

protected:
    void onCurrentConfigChanged() override;
};
