#include "server/gatewaystate.h"

#include "hostdevice/hostdevice.h"
#include "lora/seriallorahostdevice.h"
#include "server/jsoncontract.h"

#include <QJsonValue>

namespace {

using namespace JsonContract;

// A radio's section of the configuration record, as ConfigWrite carries it; null while the
// radio was never configured.
template <typename Configs, typename Section>
QJsonValue section(const Configs& configs, Section section)
{
    if (configs.isEmpty())
        return QJsonValue::Null;
    return QJsonValue::fromVariant((configs.first().config.*section).toVariant());
}

} // namespace

namespace GatewayState {

QJsonObject read(const HostDevice& manager)
{
    bool mrfAttached = false;
    bool loraAttached = false;
    for (const HostDevice::DeviceStatus& status : manager.getStatus()) {
        if (status.type == HostDevice::DeviceType::Mrf)
            mrfAttached = mrfAttached || status.open;
        else if (status.type == HostDevice::DeviceType::Lora)
            loraAttached = loraAttached || status.open;
    }
    // Devices are only replaced on this thread, so the pointer holds for the call.
    QJsonValue port = QJsonValue::Null;
    const auto* lora = qobject_cast<const SerialLoRaHostDevice*>(manager.deviceByType(HostDevice::DeviceType::Lora, 0));
    if (loraAttached && lora && !lora->openedPort().isEmpty())
        port = lora->openedPort();

    QJsonObject mrf;
    mrf.insert(Key::Attached, mrfAttached);
    mrf.insert(Key::Config, section(manager.getMRFConfigs(), &HostDeviceConfig::mrf));
    mrf.insert(Key::Queue, manager.transmitQueueDepth(Radio::MRF));
    QJsonObject loraState;
    loraState.insert(Key::Attached, loraAttached);
    loraState.insert(Key::Port, port);
    loraState.insert(Key::Config, section(manager.getLoraConfigs(), &HostDeviceConfig::lora));
    loraState.insert(Key::Queue, manager.transmitQueueDepth(Radio::LoRa));
    QJsonObject radios;
    radios.insert(Mrf, mrf);
    radios.insert(Lora, loraState);
    QJsonObject state;
    state.insert(Key::Open, manager.isOpen());
    state.insert(Key::Promiscuous, manager.isPromiscuous());
    state.insert(Key::Radios, radios);
    return state;
}

} // namespace GatewayState
