#pragma once

#include <QJsonObject>

class HostDevice;

// What the radios are doing now, as programs read it (JSON clients, the MQTT state):
// {"open", "promiscuous", "radios": {"mrf": {"attached", "config", "queue"},
//  "lora": {"attached", "port", "config", "queue"}}}. A radio's config has the keys of its
// section of a ConfigWrite document, null while it was never configured; queue is the number
// of frames waiting in its transmit queue. Read on the manager's thread.
namespace GatewayState {

QJsonObject read(const HostDevice& manager);

} // namespace GatewayState
