#pragma once

#include <QLatin1String>

// What programs on the other side of the broker rely on: the settings, the topics under
// PREFIX/ID/ and the JSON keys of what the gateway publishes. Defined here only.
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

constexpr QLatin1String PlainScheme("mqtt");
constexpr QLatin1String TlsScheme("mqtts");
constexpr int PlainPort = 1883;
constexpr int TlsPort = 8883;
constexpr QLatin1String DefaultPrefix("tovira");
constexpr int DefaultBuffer = 10000;

namespace Topic {
constexpr QLatin1String State("state");
constexpr QLatin1String RxMrf("rx/mrf");
constexpr QLatin1String RxLora("rx/lora");
constexpr QLatin1String TxMrf("tx/mrf");
constexpr QLatin1String TxLora("tx/lora");
constexpr QLatin1String Config("config");
constexpr QLatin1String Promiscuous("promiscuous");
constexpr QLatin1String Events("events");
} // namespace Topic

// Radio names in topics and in the "radio" of a received frame.
constexpr QLatin1String Mrf("mrf");
constexpr QLatin1String Lora("lora");

namespace Key {
// state
constexpr QLatin1String Online("online");
constexpr QLatin1String Open("open");
constexpr QLatin1String Radios("radios");
constexpr QLatin1String Attached("attached");
constexpr QLatin1String Port("port");
// rx/...
constexpr QLatin1String Time("time");
constexpr QLatin1String Gateway("gateway");
constexpr QLatin1String Radio("radio");
constexpr QLatin1String Bytes("bytes");
constexpr QLatin1String Rssi("rssi");
constexpr QLatin1String Decoded("decoded");
// events
constexpr QLatin1String Topic("topic");
constexpr QLatin1String Error("error");
} // namespace Key

// The will: what the broker keeps as the state once the gateway is gone.
constexpr char OfflineState[] = "{\"online\":false}";

// Commands larger than this are refused, as WebSocket messages are.
constexpr int MaxCommandSize = 64 * 1024;

} // namespace MqttContract
