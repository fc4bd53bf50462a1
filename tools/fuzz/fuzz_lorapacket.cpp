// LoRaWirelessPacket::fromBytes: a frame the LoRa module reports or a client sends.
#include "fuzzsupport.h"

#include "lora/lorawirelesspacket.h"

#include <QVariantMap>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz::rawBytes(data, size);
    const LoRaWirelessPacket packet = LoRaWirelessPacket::fromBytes(input);
    const QVariantMap variant = packet.toVariant().toMap();

    // A frame is valid from 5 bytes up; with 4 or fewer, the addresses and the payload must all
    // stay empty, so no half-read field shows.
    FUZZ_CHECK(packet.isValid() == (input.size() > 4));
    if (packet.isValid()) {
        FUZZ_CHECK(packet.toBytes() == input);
        // The map holds srcMac as hex text: a frame that starts with 00 30 must give "0030".
        FUZZ_CHECK(variant.value("srcMac").toString() == QString::fromLatin1(input.left(2).toHex()));
    } else {
        FUZZ_CHECK(packet.srcMac.isEmpty() && packet.destMac.isEmpty() && packet.payload.isEmpty());
    }
    return 0;
}
