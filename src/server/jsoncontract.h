#pragma once

#include "sniffer/framejson.h"

#include <QLatin1String>

// What programs that speak JSON to the gateway rely on: the subprotocol they offer, the
// messages both ways, their keys and the error codes. Defined here only; the client, the
// tests and the console read them from here.
// Texts carry their length: QLatin1String's length-counting constructor is not a constant
// expression for every compiler.
namespace JsonContract {

// Offered in Sec-WebSocket-Protocol; echoed by the gateway, which then speaks JSON to that client.
constexpr QLatin1String Subprotocol("tovira.json.v1", 14);

namespace Key {
constexpr QLatin1String Type("type", 4);
constexpr QLatin1String Op("op", 2);
constexpr QLatin1String Id("id", 2);
// hello
constexpr QLatin1String Protocol("protocol", 8);
constexpr QLatin1String Gateway = FrameJson::Key::Gateway;
constexpr QLatin1String Version("version", 7);
constexpr QLatin1String State("state", 5);
constexpr QLatin1String Recent("recent", 6);
// frame: a received frame's object (FrameJson::received) and its number
constexpr QLatin1String Seq("seq", 3);
constexpr QLatin1String Time = FrameJson::Key::Time;
constexpr QLatin1String Radio = FrameJson::Key::Radio;
constexpr QLatin1String Bytes = FrameJson::Key::Bytes;
constexpr QLatin1String Rssi = FrameJson::Key::Rssi;
constexpr QLatin1String Decoded = FrameJson::Key::Decoded;
// state
constexpr QLatin1String Open("open", 4);
constexpr QLatin1String Promiscuous("promiscuous", 11);
constexpr QLatin1String Radios("radios", 6);
constexpr QLatin1String Attached("attached", 8);
constexpr QLatin1String Port("port", 4);
constexpr QLatin1String Config("config", 6);
constexpr QLatin1String Queue("queue", 5);
// reply
constexpr QLatin1String Ok("ok", 2);
constexpr QLatin1String Error("error", 5);
constexpr QLatin1String Message("message", 7);
// tx
constexpr QLatin1String Status("status", 6);
constexpr QLatin1String Position("position", 8);
constexpr QLatin1String AirtimeMs("airtimeMs", 9);
// promiscuous request
constexpr QLatin1String On("on", 2);
} // namespace Key

// Values of "type", gateway to client.
namespace Type {
constexpr QLatin1String Hello("hello", 5);
constexpr QLatin1String Frame("frame", 5);
constexpr QLatin1String State("state", 5);
constexpr QLatin1String Reply("reply", 5);
constexpr QLatin1String Tx("tx", 2);
} // namespace Type

// Values of "op", client to gateway.
namespace Op {
constexpr QLatin1String Send("send", 4);
constexpr QLatin1String Config("config", 6);
constexpr QLatin1String Promiscuous("promiscuous", 11);
constexpr QLatin1String State("state", 5);
} // namespace Op

// Values of "status" of a tx message.
namespace TxStatus {
constexpr QLatin1String Queued("queued", 6);
constexpr QLatin1String Sent("sent", 4);
constexpr QLatin1String Failed("failed", 6);
} // namespace TxStatus

// Radio names, as in MQTT topics and received frames.
constexpr QLatin1String Mrf("mrf", 3);
constexpr QLatin1String Lora("lora", 4);

// Values of "error".
namespace Error {
constexpr QLatin1String BadRequest("BAD_REQUEST", 11);
constexpr QLatin1String RadioClosed("RADIO_CLOSED", 12);
constexpr QLatin1String QueueFull("QUEUE_FULL", 10);
constexpr QLatin1String TooLarge("TOO_LARGE", 9);
constexpr QLatin1String NoAnswer("NO_ANSWER", 9);
constexpr QLatin1String RadioError("RADIO_ERROR", 11);
constexpr QLatin1String WriteFailed("WRITE_FAILED", 12);
constexpr QLatin1String Detached("DETACHED", 8);
constexpr QLatin1String ConfigInvalid("CONFIG_INVALID", 14);
} // namespace Error

// How long a configuration may take to settle before the radios still not there count as
// failed: long enough for a round of probing every serial port for a LoRa module.
constexpr int ConfigSettleMs = 30000;

} // namespace JsonContract
