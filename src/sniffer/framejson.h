#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QLatin1String>
#include <QString>

// A received frame as a JSON object, for programs that show or pass on what the
// radios hear (tovira-client watch --json, and bridges to other systems). Every
// frame is decoded as far as it goes: IEEE 802.15.4 frames of any type from the
// dongle's receive form, LoRa frames as source, destination and payload.
//
// The keys are a contract other programs read; they are defined here only.
namespace FrameJson {

namespace Key {
// A key from its literal, without strlen (which not every compiler evaluates at compile time).
template <int N>
constexpr QLatin1String key(const char (&text)[N])
{
    return QLatin1String(text, N - 1);
}

// The report around a frame.
constexpr QLatin1String Time = key("time");
constexpr QLatin1String Radio = key("radio");
constexpr QLatin1String Type = key("type");
constexpr QLatin1String Bytes = key("bytes");
constexpr QLatin1String Decoded = key("decoded");
constexpr QLatin1String Gateway = key("gateway");

// Decoded fields shared by both radios.
constexpr QLatin1String Valid = key("valid");
constexpr QLatin1String Reason = key("reason");
constexpr QLatin1String Payload = key("payload");
constexpr QLatin1String Text = key("text");

// IEEE 802.15.4.
constexpr QLatin1String FrameControl = key("frameControl");
constexpr QLatin1String FrameType = key("frameType");
constexpr QLatin1String FrameVersion = key("frameVersion");
constexpr QLatin1String Security = key("security");
constexpr QLatin1String FramePending = key("framePending");
constexpr QLatin1String AckRequest = key("ackRequest");
constexpr QLatin1String PanIdCompression = key("panIdCompression");
constexpr QLatin1String SeqSuppressed = key("seqSuppressed");
constexpr QLatin1String IePresent = key("iePresent");
constexpr QLatin1String DestAddrMode = key("destAddrMode");
constexpr QLatin1String SrcAddrMode = key("srcAddrMode");
constexpr QLatin1String Seq = key("seq");
constexpr QLatin1String DestPan = key("destPan");
constexpr QLatin1String DestAddr = key("destAddr");
constexpr QLatin1String SrcPan = key("srcPan");
constexpr QLatin1String SrcAddr = key("srcAddr");
constexpr QLatin1String AuxSecurity = key("auxSecurity");
constexpr QLatin1String SecurityLevel = key("securityLevel");
constexpr QLatin1String KeyIdMode = key("keyIdMode");
constexpr QLatin1String FrameCounterSuppressed = key("frameCounterSuppressed");
constexpr QLatin1String AsnInNonce = key("asnInNonce");
constexpr QLatin1String FrameCounter = key("frameCounter");
constexpr QLatin1String KeySource = key("keySource");
constexpr QLatin1String KeyIndex = key("keyIndex");
constexpr QLatin1String MicLength = key("micLength");
constexpr QLatin1String HeaderIes = key("headerIes");
constexpr QLatin1String PayloadIes = key("payloadIes");
constexpr QLatin1String Beacon = key("beacon");
constexpr QLatin1String BeaconOrder = key("beaconOrder");
constexpr QLatin1String SuperframeOrder = key("superframeOrder");
constexpr QLatin1String FinalCapSlot = key("finalCapSlot");
constexpr QLatin1String BatteryLifeExtension = key("batteryLifeExtension");
constexpr QLatin1String PanCoordinator = key("panCoordinator");
constexpr QLatin1String AssociationPermit = key("associationPermit");
constexpr QLatin1String GtsPermit = key("gtsPermit");
constexpr QLatin1String GtsCount = key("gtsCount");
constexpr QLatin1String PendingShort = key("pendingShort");
constexpr QLatin1String PendingExtended = key("pendingExtended");
constexpr QLatin1String Command = key("command");
constexpr QLatin1String CommandName = key("commandName");
constexpr QLatin1String Mic = key("mic");
constexpr QLatin1String Fcs = key("fcs");
constexpr QLatin1String FcsOk = key("fcsOk");
constexpr QLatin1String Lqi = key("lqi");
constexpr QLatin1String Rssi = key("rssi");
constexpr QLatin1String RssiDbm = key("rssiDbm");

// LoRa.
constexpr QLatin1String Src = key("src");
constexpr QLatin1String Dest = key("dest");
} // namespace Key

// "MRF", "LoRa", "None", or "type N" for anything else.
QString radioName(int radioType);
// Local time with its UTC offset, to the millisecond.
QString timeStamp(const QDateTime& when);

// The decoded fields of a frame in the form its radio delivers it: an MRF frame in
// the dongle's receive form, a LoRa frame as the module reports it. Empty for other
// radio types.
QJsonObject decoded(int radioType, const QByteArray& bytes);
QJsonObject decodedMrf(const QByteArray& rxForm);
QJsonObject decodedLora(const QByteArray& frame);

// time, radio, type, bytes (hex) and decoded.
QJsonObject report(const QDateTime& when, int radioType, const QByteArray& bytes);

// "mrf" or "lora", as topics and the objects below name a radio; empty for other radio types.
QLatin1String radioKey(int radioType);
// The moment, in UTC, to the millisecond.
QString utcTime(const QDateTime& when);
// A received frame for programs that follow a gateway (MQTT rx/..., JSON clients): time,
// gateway, radio (radioKey), bytes (hex), rssi (dBm) and decoded.
QJsonObject received(const QString& time, const QString& gateway, int radioType, const QByteArray& bytes,
                     int rssi);

} // namespace FrameJson
