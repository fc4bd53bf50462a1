// WirelessPacket::fromTXBytes: a frame a client hands over for transmission.
#include "fuzzsupport.h"

#include "mrf/wirelesspacket.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz::rawBytes(data, size);
    const WirelessPacket packet = WirelessPacket::fromTXBytes(input);
    (void)packet.toVariant();
    const QByteArray tx = packet.toTXBytes();

    if (input.size() < 2) {
        FUZZ_CHECK(!packet.isValid() && !packet.crcOk);
        return 0;
    }

    // The checksum is computed here, so it matches whenever the frame-length byte agrees
    // with the bytes that follow it (and leaves room for the checksum in one length byte).
    const int frameLength = uint8_t(input.at(1));
    const bool lengthAgrees = frameLength == input.size() - 2 && frameLength <= 253;
    // Bytes beyond the frame length would be read as link quality and signal strength.
    if (lengthAgrees)
        FUZZ_CHECK(packet.crcOk && packet.rssi == 0 && packet.lqi == 0);

    // A whole frame of at most 128 bytes encodes back to the input; the header-length
    // byte is not read, so it is regenerated rather than kept.
    if (lengthAgrees && fuzz::hasAllAddresses(packet) && input.size() <= 128)
        FUZZ_CHECK(tx.mid(1) == input.mid(1));
    return 0;
}
