// WirelessPacket::fromRXBytes: a frame as the dongle delivers it.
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
    const WirelessPacket packet = WirelessPacket::fromRXBytes(input);
    (void)packet.toVariant();
    const QByteArray tx = packet.toTXBytes();
    const QByteArray rx = packet.toRXBytes();

    if (!packet.isValid()) {
        FUZZ_CHECK(tx.isEmpty());
        FUZZ_CHECK(rx == QByteArray("\x02\x00\x00", 3));
        return 0;
    }
    FUZZ_CHECK(tx.size() <= 128);

    // A whole frame with a good checksum encodes back to exactly the bytes it came from
    // (without the trailing link-quality and signal bytes), and its TX form decodes to it.
    if (fuzz::hasAllAddresses(packet) && packet.crcOk && !tx.isEmpty()) {
        const int length = uint8_t(input.at(0));
        FUZZ_CHECK(rx == input.left(length + 1));

        const WirelessPacket again = WirelessPacket::fromTXBytes(tx);
        FUZZ_CHECK(again.type == packet.type && again.crcOk);
        FUZZ_CHECK(again.seqNumber == packet.seqNumber);
        FUZZ_CHECK(again.destPan == packet.destPan && again.destMac == packet.destMac);
        FUZZ_CHECK(again.srcPan == packet.srcPan && again.srcMac == packet.srcMac);
        FUZZ_CHECK(again.payload == packet.payload);
    }
    return 0;
}
