/*
 * Decodes IEEE 802.15.4 frames into their fields, either bare or in the receive form with a length
 * byte in front and LQI and RSSI behind. fromRXBytes cuts the frame out and passes it to
 * fromFrame, which runs decode: frame control, FCS, addressing, then the body. One Reader moves
 * through the bytes, so the read functions must run in the order of the fields on the air. The
 * first step that fails records a reason and returns false, and what was decoded before it stays
 * in the frame. A wrong FCS is only noted in fcsOk and does not make the frame invalid.
 */
#include "mrf/ieee802154frame.h"

#include "hostdevice/byteutils.h"

namespace {

constexpr int kFcsSize = 2;
constexpr int kHeaderTermination1 = 0x7e; // payload IEs follow
constexpr int kHeaderTermination2 = 0x7f; // the payload follows
constexpr int kPayloadTermination = 0xf;

// A bounds-checked cursor over [0, end) of a byte array the caller keeps alive. Reads
// that do not fit fail without moving; nothing is ever read past `end`.
class Reader
{
public:
    Reader(const QByteArray& bytes, int end) : bytes(bytes), end(end) {}

    int left() const { return end - pos; }
    // A count of 0 succeeds with an empty result, which lets callers ask for absent fields without
    // a special case. A refused read leaves both pos and out as they were.
    bool take(int count, QByteArray& out)
    {
        if (count < 0 || count > left())
            return false;
        out = bytes.mid(pos, count);
        pos += count;
        return true;
    }
    // Unsigned little-endian number of `count` bytes (at most 4).
    bool number(int count, uint32_t& out)
    {
        QByteArray raw;
        if (!take(count, raw))
            return false;
        out = uint32_t(ByteUtils::toUnsigned(raw));
        return true;
    }
    QByteArray rest()
    {
        QByteArray out;
        take(left(), out);
        return out;
    }
    // Keeps the last `count` bytes out of reach (the MIC at the end of a secured frame).
    bool holdBack(int count, QByteArray& held)
    {
        if (count > left())
            return false;
        // Moving end back shrinks left(), so later reads and rest() stop before the held bytes.
        held = bytes.mid(end - count, count);
        end -= count;
        return true;
    }

private:
    const QByteArray& bytes;
    int end;
    int pos = 0;
};

// Always returns false, so a caller can record the reason and give up in one return statement.
bool fail(Ieee802154Frame& frame, const QString& reason)
{
    frame.reason = reason;
    return false;
}

// Reads `count` bytes of `what`; a frame too short for them is truncated.
bool need(Ieee802154Frame& frame, Reader& reader, int count, const char* what, QByteArray& out)
{
    if (reader.take(count, out))
        return true;
    // The failed take did not move the cursor, so left() still tells how many bytes there were for
    // this field.
    return fail(frame, QStringLiteral("truncated: %1 needs %2 byte(s), %3 left")
                           .arg(QLatin1String(what))
                           .arg(count)
                           .arg(reader.left()));
}

// The result is 32 bits wide, so count may be at most 4; on failure out is left alone.
bool needNumber(Ieee802154Frame& frame, Reader& reader, int count, const char* what, uint32_t& out)
{
    QByteArray raw;
    if (!need(frame, reader, count, what, raw))
        return false;
    out = uint32_t(ByteUtils::toUnsigned(raw));
    return true;
}

// A mode without an address gives 0, and the reader then takes nothing. The reserved mode would
// also give 0, but checkFrameControl has refused it before any address is read.
int addressSize(Ieee802154Frame::AddressMode mode)
{
    switch (mode) {
    case Ieee802154Frame::ShortAddress: return 2;
    case Ieee802154Frame::ExtendedAddress: return 8;
    default: return 0;
    }
}

// Only splits the bits and judges nothing, so a frame refused later still shows them. Example:
// 0x8841 is type 1 (data) with PAN ID compression, version 0, and mode 2 (short) for both
// destination and source.
void readFrameControl(Ieee802154Frame& frame, uint16_t fc)
{
    frame.hasFrameControl = true;
    frame.frameControl = fc;
    frame.type = Ieee802154Frame::FrameType(fc & 0x7);
    frame.security = fc & (1u << 3);
    frame.framePending = fc & (1u << 4);
    frame.ackRequest = fc & (1u << 5);
    frame.panIdCompression = fc & (1u << 6);
    frame.seqSuppressed = fc & (1u << 8);
    frame.iePresent = fc & (1u << 9);
    frame.destMode = Ieee802154Frame::AddressMode((fc >> 10) & 0x3);
    frame.frameVersion = uint8_t((fc >> 12) & 0x3);
    frame.srcMode = Ieee802154Frame::AddressMode((fc >> 14) & 0x3);
}

// Narrows what the later steps have to handle: types 0 to 3, versions 0 to 2, and addresses that
// are absent, short or extended.
bool checkFrameControl(Ieee802154Frame& frame)
{
    if (frame.type >= Ieee802154Frame::ReservedType) {
        const QString what = frame.type == Ieee802154Frame::ReservedType
                                 ? QStringLiteral("reserved frame type 4")
                                 : QStringLiteral("%1 frames (type %2) are not decoded")
                                       .arg(Ieee802154Frame::frameTypeName(frame.type))
                                       .arg(int(frame.type));
        return fail(frame, what);
    }
    if (frame.frameVersion == 3)
        return fail(frame, QStringLiteral("reserved frame version 3"));
    if (frame.destMode == Ieee802154Frame::ReservedMode)
        return fail(frame, QStringLiteral("reserved destination addressing mode 1"));
    if (frame.srcMode == Ieee802154Frame::ReservedMode)
        return fail(frame, QStringLiteral("reserved source addressing mode 1"));
    return true;
}

// Which PAN identifiers the frame carries, from its addressing modes and PAN ID
// compression: the 2003/2006 rule for versions 0 and 1, the table of the 2015
// revision for version 2.
bool panPresence(Ieee802154Frame& frame, bool& destPan, bool& srcPan)
{
    const bool dest = frame.destMode != Ieee802154Frame::NoAddress;
    const bool src = frame.srcMode != Ieee802154Frame::NoAddress;
    const bool compressed = frame.panIdCompression;
    if (frame.frameVersion < 2) {
        if (compressed && !(dest && src))
            return fail(frame, QStringLiteral("PAN ID compression set without both addresses present"));
        // Each address brings its PAN, except that compression leaves out the source's, which is
        // then the same as the destination's. Two addresses with compression give a destination
        // PAN only.
        destPan = dest;
        srcPan = src && !compressed;
        return true;
    }
    if (!dest || !src) {
        // With one address, its PAN is there unless compression is set; with none,
        // compression alone brings in the destination PAN.
        destPan = dest ? !compressed : (!src && compressed);
        srcPan = src && !dest && !compressed;
        return true;
    }
    // Two extended addresses never carry a source PAN, and compression removes the destination's
    // too. Any other pair always has the destination PAN, and the source PAN only without
    // compression.
    const bool bothExtended = frame.destMode == Ieee802154Frame::ExtendedAddress
                              && frame.srcMode == Ieee802154Frame::ExtendedAddress;
    destPan = bothExtended ? !compressed : true;
    srcPan = !bothExtended && !compressed;
    return true;
}

bool readAddressing(Ieee802154Frame& frame, Reader& reader)
{
    bool destPan = false;
    bool srcPan = false;
    if (!panPresence(frame, destPan, srcPan))
        return false;
    // The chain follows the order on the air and stops at the first part that does not fit. For
    // 0x8841 it reads 2 bytes of destination PAN, 2 of destination and 2 of source, 6 in all. The
    // bytes are stored in the order received, not reversed.
    return (!destPan || need(frame, reader, 2, "the destination PAN", frame.destPan))
           && need(frame, reader, addressSize(frame.destMode), "the destination address", frame.destAddr)
           && (!srcPan || need(frame, reader, 2, "the source PAN", frame.srcPan))
           && need(frame, reader, addressSize(frame.srcMode), "the source address", frame.srcAddr);
}

// Length depends on the control byte: 0x0d means level 5 and key mode 1, so 1 control byte, 4 of
// frame counter, no key source and 1 of key index make 6 bytes.
bool readAuxSecurity(Ieee802154Frame& frame, Reader& reader)
{
    uint32_t control = 0;
    if (!needNumber(frame, reader, 1, "the security control field", control))
        return false;
    Ieee802154Frame::AuxSecurity aux;
    aux.level = uint8_t(control & 0x7);
    aux.keyIdMode = uint8_t((control >> 3) & 0x3);
    aux.frameCounterSuppressed = control & (1u << 5);
    aux.asnInNonce = control & (1u << 6);
    // The low two bits of the level set the MIC size: 0 gives none, 1 gives 2 << 1 = 4 bytes, 2
    // gives 8 and 3 gives 16. Level 5 has low bits 1 and so 4 bytes.
    aux.micLength = (aux.level & 0x3) == 0 ? 0 : 2 << (aux.level & 0x3);
    if (!aux.frameCounterSuppressed) {
        uint32_t counter = 0;
        if (!needNumber(frame, reader, 4, "the frame counter", counter))
            return false;
        aux.frameCounter = counter;
    }
    // Indexed by the key mode, which was masked to two bits and so stays within the four entries.
    static const int keySourceSize[] = {0, 0, 4, 8};
    if (!need(frame, reader, keySourceSize[aux.keyIdMode], "the key source", aux.keySource))
        return false;
    if (aux.keyIdMode != 0) {
        uint32_t index = 0;
        if (!needNumber(frame, reader, 1, "the key index", index))
            return false;
        aux.keyIndex = uint8_t(index);
    }
    // Stored only when complete: a header cut short leaves auxSecurity unset.
    frame.auxSecurity = aux;
    return true;
}

// Each pass takes at least the 2 descriptor bytes, so the loop ends. Only the ids are kept; the
// contents are read to step over them and to check that they fit. Running out of bytes without a
// termination IE is accepted, and no payload is left then.
bool readHeaderIes(Ieee802154Frame& frame, Reader& reader, bool& payloadIesFollow)
{
    payloadIesFollow = false;
    while (reader.left() > 0) {
        uint32_t descriptor = 0;
        if (!needNumber(frame, reader, 2, "a header IE descriptor", descriptor))
            return false;
        if (descriptor & 0x8000)
            return fail(frame, QStringLiteral("a payload IE stands among the header IEs"));
        // Bits 7 to 14 are the id and bits 0 to 6 the length: 0x3f00 gives id 0x7e with length 0,
        // the termination that announces payload IEs.
        const int id = int((descriptor >> 7) & 0xff);
        QByteArray content;
        if (!need(frame, reader, int(descriptor & 0x7f), "a header IE", content))
            return false;
        frame.headerIes.append(id);
        if (id == kHeaderTermination1) {
            payloadIesFollow = true;
            return true;
        }
        if (id == kHeaderTermination2)
            return true;
    }
    return true;
}

// Works like readHeaderIes with another descriptor layout: bit 15 must be set, then come 4 bits of
// group and 11 of length. 0xf800 is group 0xf with length 0 and ends the list.
bool readPayloadIes(Ieee802154Frame& frame, Reader& reader)
{
    while (reader.left() > 0) {
        uint32_t descriptor = 0;
        if (!needNumber(frame, reader, 2, "a payload IE descriptor", descriptor))
            return false;
        if (!(descriptor & 0x8000))
            return fail(frame, QStringLiteral("a header IE stands among the payload IEs"));
        const int group = int((descriptor >> 11) & 0xf);
        QByteArray content;
        if (!need(frame, reader, int(descriptor & 0x7ff), "a payload IE", content))
            return false;
        frame.payloadIes.append(group);
        if (group == kPayloadTermination)
            return true;
    }
    return true;
}

bool readBeaconFields(Ieee802154Frame& frame, Reader& reader)
{
    Ieee802154Frame::BeaconFields beacon;
    uint32_t superframe = 0;
    uint32_t gts = 0;
    if (!needNumber(frame, reader, 2, "the superframe field", superframe)
        || !needNumber(frame, reader, 1, "the GTS field", gts))
        return false;
    // Example: 0xcfff gives 15 for both orders and for the final slot, no battery life extension,
    // and both the coordinator and association bits set.
    beacon.beaconOrder = uint8_t(superframe & 0xf);
    beacon.superframeOrder = uint8_t((superframe >> 4) & 0xf);
    beacon.finalCapSlot = uint8_t((superframe >> 8) & 0xf);
    beacon.batteryLifeExtension = superframe & (1u << 12);
    beacon.panCoordinator = superframe & (1u << 14);
    beacon.associationPermit = superframe & (1u << 15);
    beacon.gtsCount = int(gts & 0x7);
    beacon.gtsPermit = gts & 0x80;
    QByteArray skipped;
    // One byte of directions and 3 bytes per descriptor, so a count of 2 skips 7 bytes; with a
    // count of 0 the directions byte is missing as well.
    if (beacon.gtsCount > 0 && !need(frame, reader, 1 + 3 * beacon.gtsCount, "the GTS list", skipped))
        return false;
    uint32_t pending = 0;
    if (!needNumber(frame, reader, 1, "the pending address field", pending))
        return false;
    // One byte holds both counts, and all short addresses come before the extended ones. 0x21
    // means one short and two extended addresses, 2 + 16 = 18 bytes.
    for (int i = 0; i < int(pending & 0x7); ++i) {
        QByteArray address;
        if (!need(frame, reader, 2, "a pending short address", address))
            return false;
        beacon.pendingShort.append(address);
    }
    for (int i = 0; i < int((pending >> 4) & 0x7); ++i) {
        QByteArray address;
        if (!need(frame, reader, 8, "a pending extended address", address))
            return false;
        beacon.pendingExtended.append(address);
    }
    frame.beacon = beacon;
    return true;
}

// Everything after the addresses: security header, IEs, the fixed fields of beacons
// and commands, payload and MIC.
bool readBody(Ieee802154Frame& frame, Reader& reader)
{
    // Frame version 0 secures frames the 2003 way, inside the payload, which is left as it is.
    const bool auxHeader = frame.security && frame.frameVersion >= 1;
    if (auxHeader && !readAuxSecurity(frame, reader))
        return false;
    // Without a security header the length is 0 and holdBack cannot fail, so the error text below
    // reads auxSecurity only when it is set.
    const int micLength = frame.auxSecurity ? frame.auxSecurity->micLength : 0;
    // Must come before the IEs and the payload are read, or they would run on into the MIC.
    if (!reader.holdBack(micLength, frame.mic))
        return fail(frame, QStringLiteral("truncated: security level %1 needs a %2-byte MIC, %3 byte(s) left")
                               .arg(frame.auxSecurity->level)
                               .arg(micLength)
                               .arg(reader.left()));
    // The IE bit counts for version 2 only; in older frames it is ignored.
    if (frame.iePresent && frame.frameVersion == 2) {
        bool payloadIesFollow = false;
        if (!readHeaderIes(frame, reader, payloadIesFollow))
            return false;
        // Payload IEs of a secured frame are part of its private payload.
        if (payloadIesFollow && !frame.security && !readPayloadIes(frame, reader))
            return false;
    }
    // A version 2 beacon skips this step, so whatever follows its IEs ends up in the payload.
    if (frame.type == Ieee802154Frame::Beacon && frame.frameVersion < 2 && !readBeaconFields(frame, reader))
        return false;
    // The command identifier stands in the clear, except under the 2003 scheme.
    if (frame.type == Ieee802154Frame::Command && (auxHeader || !frame.security)) {
        uint32_t id = 0;
        if (!needNumber(frame, reader, 1, "the command identifier", id))
            return false;
        frame.command = uint8_t(id);
    }
    // Takes whatever the steps above left, possibly nothing. Nothing is decrypted: a secured
    // payload is stored as received.
    frame.payload = reader.rest();
    return true;
}

bool decode(Ieee802154Frame& frame, const QByteArray& bytes)
{
    const int size = bytes.size();
    if (size < 2)
        return fail(frame, QStringLiteral("%1 byte(s): too short for a frame control field").arg(size));
    // Done before the next length check, so that a frame of 2 or 3 bytes still shows its frame
    // control field.
    readFrameControl(frame, uint16_t(ByteUtils::toUnsigned(bytes.left(2))));
    if (size < 2 + kFcsSize)
        return fail(frame, QStringLiteral("%1 bytes: too short for a frame control field and an FCS").arg(size));
    // From here on the FCS is out of reach. In a 5-byte acknowledgement end is 3: two bytes of
    // frame control, one of sequence number, and an empty payload.
    const int end = size - kFcsSize;
    frame.hasFcs = true;
    frame.fcs = uint16_t(ByteUtils::toUnsigned(bytes.mid(end, kFcsSize)));
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    // Covers everything before the FCS, header included. It is computed before checkFrameControl
    // so that frames refused there still report whether they arrived intact.
    frame.fcsOk = ByteUtils::kermit_CRC16(data, data + end) == frame.fcs;
    if (!checkFrameControl(frame))
        return false;

    Reader reader(bytes, end);
    QByteArray skipped;
    // Steps over the frame control field, which was parsed above. It cannot fail: size is at least
    // 4 here, so end is at least 2.
    reader.take(2, skipped);
    if (!frame.seqSuppressed) {
        uint32_t seq = 0;
        if (!needNumber(frame, reader, 1, "the sequence number", seq))
            return false;
        frame.seq = uint8_t(seq);
    }
    return readAddressing(frame, reader) && readBody(frame, reader);
}

} // namespace

Ieee802154Frame Ieee802154Frame::fromFrame(const QByteArray& frame)
{
    Ieee802154Frame decoded;
    // False means that decoding stopped early, with reason saying where; the fields filled up to
    // then remain readable.
    decoded.valid = decode(decoded, frame);
    return decoded;
}

// Returns an empty array for a malformed form. The length byte counts the frame with its FCS but
// not itself, so a length of 5 needs at least 6 bytes and gives bytes 1 to 5.
QByteArray Ieee802154Frame::frameOfRxForm(const QByteArray& rxForm)
{
    if (rxForm.isEmpty())
        return QByteArray();
    // Read as unsigned, since a plain char above 127 could turn into a negative length.
    const int length = uint8_t(rxForm.at(0));
    if (length == 0 || length + 1 > rxForm.size())
        return QByteArray();
    return rxForm.mid(1, length);
}

Ieee802154Frame Ieee802154Frame::fromRXBytes(const QByteArray& rxForm)
{
    const QByteArray frame = frameOfRxForm(rxForm);
    if (frame.isEmpty()) {
        Ieee802154Frame malformed;
        malformed.reason = QStringLiteral("malformed receive form: length byte %1, %2 byte(s)")
                               .arg(rxForm.isEmpty() ? 0 : int(uint8_t(rxForm.at(0))))
                               .arg(rxForm.size());
        return malformed;
    }
    Ieee802154Frame decoded = fromFrame(frame);
    // The 3 are the length byte, LQI and RSSI. A 5-byte frame needs 8 bytes in all, with LQI at
    // index 6 and RSSI at 7; with fewer, neither is set. Both are also filled in when decoding the
    // frame failed.
    if (rxForm.size() >= frame.size() + 3) {
        decoded.lqi = uint8_t(rxForm.at(frame.size() + 1));
        decoded.rssi = uint8_t(rxForm.at(frame.size() + 2));
    }
    return decoded;
}

double Ieee802154Frame::rssiToDbm(uint8_t rssi)
{
    // Linear in steps of 0.2 dB: 0 gives -88 dBm, 100 gives -68 and 255 gives -37.
    return rssi * 0.2 - 88;
}

QString Ieee802154Frame::frameTypeName(FrameType type)
{
    static const char* const names[] = {"beacon",       "data",     "ack",     "command",
                                        "reserved",     "multipurpose", "fragment", "extended"};
    // The mask keeps the index within the eight names whatever value was cast to the type.
    return QLatin1String(names[type & 0x7]);
}

QString Ieee802154Frame::addressModeName(AddressMode mode)
{
    static const char* const names[] = {"none", "reserved", "short", "extended"};
    return QLatin1String(names[mode & 0x3]);
}

QString Ieee802154Frame::commandName(uint8_t id)
{
    static const char* const names[] = {"association request",
                                        "association response",
                                        "disassociation notification",
                                        "data request",
                                        "PAN ID conflict notification",
                                        "orphan notification",
                                        "beacon request",
                                        "coordinator realignment",
                                        "GTS request"};
    // Identifiers start at 1 and the table at 0, so 4 gives "data request". 0 and anything above 9
    // have no name here and give an empty string.
    if (id == 0 || id > sizeof names / sizeof names[0])
        return QString();
    return QLatin1String(names[id - 1]);
}
