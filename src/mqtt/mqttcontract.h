#pragma once

#include "server/jsoncontract.h"

#include <QLatin1String>

// What programs on the other side of the broker rely on: the settings, the topics under
// PREFIX/ID/ and the JSON keys of what the gateway publishes. Defined here only.
// Texts carry their length: QLatin1String's length-counting constructor is not a constant
// expression for every compiler.
namespace MqttContract {

namespace Variable {
constexpr char Url[] = "TOVIRA_MQTT_URL";
constexpr char GatewayId[] = "TOVIRA_GATEWAY_ID";
constexpr char Prefix[] = "TOVIRA_MQTT_PREFIX";
constexpr char Username[] = "TOVIRA_MQTT_USERNAME";
constexpr char PasswordFile[] = "TOVIRA_MQTT_PASSWORD_FILE";
constexpr char CaFile[] = "TOVIRA_MQTT_CA_FILE";
constexpr char CertFile[] = "TOVIRA_MQTT_CERT_FILE";
constexpr char KeyFile[] = "TOVIRA_MQTT_KEY_FILE";
constexpr char Qos[] = "TOVIRA_MQTT_QOS";
constexpr char Buffer[] = "TOVIRA_MQTT_BUFFER";
} // namespace Variable

constexpr QLatin1String PlainScheme("mqtt", 4);
constexpr QLatin1String TlsScheme("mqtts", 5);
constexpr int PlainPort = 1883;
constexpr int TlsPort = 8883;
constexpr QLatin1String DefaultPrefix("tovira", 6);
constexpr int DefaultBuffer = 10000;

namespace Topic {
constexpr QLatin1String State("state", 5);
constexpr QLatin1String RxMrf("rx/mrf", 6);
constexpr QLatin1String RxLora("rx/lora", 7);
constexpr QLatin1String TxMrf("tx/mrf", 6);
constexpr QLatin1String TxLora("tx/lora", 7);
constexpr QLatin1String Config("config", 6);
constexpr QLatin1String Promiscuous("promiscuous", 11);
constexpr QLatin1String Events("events", 6);
// The progress of a frame sent with an id: the tx objects of the JSON interface without "type".
constexpr QLatin1String TxAck("txack", 5);
} // namespace Topic

// Radio names in topics and in the "radio" of a received frame, as the JSON interface names them.
constexpr QLatin1String Mrf = JsonContract::Mrf;
constexpr QLatin1String Lora = JsonContract::Lora;

namespace Key {
// state (the rest of it is the JSON interface's state)
constexpr QLatin1String Online("online", 6);
// rx/...: a received frame's object, as JSON clients get it too
constexpr QLatin1String Time = JsonContract::Key::Time;
constexpr QLatin1String Gateway = JsonContract::Key::Gateway;
constexpr QLatin1String Radio = JsonContract::Key::Radio;
constexpr QLatin1String Bytes = JsonContract::Key::Bytes;
constexpr QLatin1String Rssi = JsonContract::Key::Rssi;
constexpr QLatin1String Decoded = JsonContract::Key::Decoded;
// tx/... with an acknowledgement
constexpr QLatin1String Id = JsonContract::Key::Id;
// events
constexpr QLatin1String Topic("topic", 5);
constexpr QLatin1String Error("error", 5);
} // namespace Key

// The will: what the broker keeps as the state once the gateway is gone.
constexpr char OfflineState[] = "{\"online\":false}";

// Commands larger than this are refused, as WebSocket messages are.
constexpr int MaxCommandSize = 64 * 1024;

} // namespace MqttContract
