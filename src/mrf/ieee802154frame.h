#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

// Any IEEE 802.15.4 MAC frame (frame versions 0 to 2; beacon, data, acknowledgement
// and MAC command), decoded field by field for people and tools that inspect traffic.
// WirelessPacket knows only the two data frame layouts the gateway's own nodes use;
// this record takes whatever the radio heard. Decoding never fails and never reads
// past the bytes given: a frame it cannot take apart is invalid and says why, with
// the fields read up to that point still filled in.
struct Ieee802154Frame
{
    enum FrameType : uint8_t {
        Beacon = 0,
        Data = 1,
        Ack = 2,
        Command = 3,
        ReservedType = 4,
        Multipurpose = 5,
        Fragment = 6,
        Extended = 7,
    };
    enum AddressMode : uint8_t { NoAddress = 0, ReservedMode = 1, ShortAddress = 2, ExtendedAddress = 3 };

    // The auxiliary security header of frame versions 1 and 2.
    struct AuxSecurity
    {
        uint8_t level = 0;
        uint8_t keyIdMode = 0;
        bool frameCounterSuppressed = false;
        bool asnInNonce = false;
        std::optional<uint32_t> frameCounter;
        QByteArray keySource; // 0, 4 or 8 bytes as they stand in the frame
        std::optional<uint8_t> keyIndex;
        int micLength = 0;
    };

    // The fixed fields of a beacon of frame version 0 or 1.
    struct BeaconFields
    {
        uint8_t beaconOrder = 0;
        uint8_t superframeOrder = 0;
        uint8_t finalCapSlot = 0;
        bool batteryLifeExtension = false;
        bool panCoordinator = false;
        bool associationPermit = false;
        bool gtsPermit = false;
        int gtsCount = 0;
        QList<QByteArray> pendingShort;    // 2 bytes each, frame byte order
        QList<QByteArray> pendingExtended; // 8 bytes each, frame byte order
    };

    bool valid = false;
    QString reason; // why the frame is not valid; empty when it is

    // Frame control; meaningful once `hasFrameControl` is set.
    bool hasFrameControl = false;
    uint16_t frameControl = 0;
    FrameType type = Data;
    uint8_t frameVersion = 0;
    bool security = false;
    bool framePending = false;
    bool ackRequest = false;
    bool panIdCompression = false;
    bool seqSuppressed = false;
    bool iePresent = false;
    AddressMode destMode = NoAddress;
    AddressMode srcMode = NoAddress;

    std::optional<uint8_t> seq;
    // Present only when the frame carries them; bytes in frame order (least significant first).
    QByteArray destPan;
    QByteArray destAddr;
    QByteArray srcPan;
    QByteArray srcAddr;
    std::optional<AuxSecurity> auxSecurity;
    // Element IDs of the header IEs and group IDs of the payload IEs, in frame order,
    // terminations included. Payload IEs of secured frames stay in the payload.
    QList<int> headerIes;
    QList<int> payloadIes;
    std::optional<BeaconFields> beacon;
    std::optional<uint8_t> command;
    QByteArray payload; // MAC payload after the fields above, without MIC
    QByteArray mic;

    // Frame check sequence (CRC-16/KERMIT over everything before it).
    bool hasFcs = false;
    uint16_t fcs = 0;
    bool fcsOk = false;

    // Link data of the dongle's receive form, when it carried them.
    std::optional<uint8_t> lqi;
    std::optional<uint8_t> rssi;

    // A whole frame as it went over the air: MAC header, payload, 2-byte FCS.
    static Ieee802154Frame fromFrame(const QByteArray& frame);
    // The dongle's receive form: length byte L, L frame bytes (FCS included), then
    // optionally link quality and signal strength.
    static Ieee802154Frame fromRXBytes(const QByteArray& rxForm);
    // The frame bytes of a receive form (FCS included), or empty when its length
    // byte is 0 or larger than what follows.
    static QByteArray frameOfRxForm(const QByteArray& rxForm);

    // The dongle's signal-strength byte in dBm: 0.2 dB steps from -88 dBm.
    static double rssiToDbm(uint8_t rssi);

    static QString frameTypeName(FrameType type);
    static QString addressModeName(AddressMode mode);
    // The name of a MAC command, empty for identifiers this decoder does not name.
    static QString commandName(uint8_t id);
};
