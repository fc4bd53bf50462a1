// The bootloader decoders: MRF and LoRa payloads and the LoRa result, all on the same bytes.
#include "fuzzsupport.h"

#include "bootloader/bootloaderpayload.h"
#include "hostdevice/byteutils.h"

#include <QVariantMap>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz::rawBytes(data, size);

    const MRFBootloaderPayload mrf = MRFBootloaderPayload::fromBytes(input);
    FUZZ_CHECK(mrf.toVariant().toMap().size() == 6);
    // The data is taken from behind the 6-byte header, at most as many bytes as it announces.
    FUZZ_CHECK(mrf.data.size() <= (input.size() >= 6 ? uint8_t(input.at(5)) : 0));
    FUZZ_CHECK(mrf.data.isEmpty() || mrf.data == input.mid(6, mrf.data.size()));

    const LoRaBootloaderPayload lora = LoRaBootloaderPayload::fromBytes(input);
    FUZZ_CHECK(lora.toVariant().toMap().size() == 5);
    if (input.size() >= 5) {
        FUZZ_CHECK(lora.mac == input.left(4));
        FUZZ_CHECK(lora.data == input.mid(input.size() == 5 ? 5 : 6));
        FUZZ_CHECK(lora.reportedCRC == ByteUtils::toUnsigned(input.right(2)));
    } else {
        FUZZ_CHECK(lora.mac.isEmpty() && lora.data.isEmpty() && lora.realCRC == 0xFFFF);
    }

    const LoRaBootloaderResult result = LoRaBootloaderResult::fromBytes(input);
    FUZZ_CHECK(!result.ok || (input.size() >= 8 && input.mid(5, 3) == "OK "));
    return 0;
}
