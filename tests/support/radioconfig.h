#pragma once

// A configuration of both radios for the stand-ins: the dongle as 3000 on PAN 1234, channel 15;
// the LoRa module with the simulator's settings on `loraFrequency`, as node 0030.

#include "hostdevice/hostdeviceconfig.h"
#include "loramodulesimulator.h"

inline HostDeviceConfig bothRadiosConfig(uint64_t loraFrequency)
{
    HostDeviceConfig config;
    config.mrf.mac = QByteArray::fromHex("0102030405060708");
    config.mrf.pan = 0x1234;
    config.mrf.address = 0x3000;
    config.mrf.channel = 15;
    config.lora = LoRaModuleSimulator::defaultSettings();
    config.lora.frequency = loraFrequency;
    config.lora.address = QByteArray::fromHex("0030");
    return config;
}
