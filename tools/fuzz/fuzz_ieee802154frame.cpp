// Ieee802154Frame and the JSON of a received frame: whatever the radio heard.
#include "fuzzsupport.h"

#include "mrf/ieee802154frame.h"
#include "sniffer/framejson.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz::rawBytes(data, size);
    const Ieee802154Frame frame = Ieee802154Frame::fromFrame(input);
    // Invalid exactly when there is a reason, and never more fields than bytes.
    FUZZ_CHECK(frame.valid == frame.reason.isEmpty());
    if (frame.valid) {
        FUZZ_CHECK(frame.hasFcs && frame.payload.size() + frame.mic.size() + 4 <= input.size());
        FUZZ_CHECK(frame.destAddr.size() + frame.srcAddr.size() + frame.destPan.size() + frame.srcPan.size()
                   <= input.size());
    }

    // The same bytes as the dongle's receive form: a length byte, the frame, link data.
    const Ieee802154Frame received = Ieee802154Frame::fromRXBytes(input);
    FUZZ_CHECK(received.valid == received.reason.isEmpty());
    const QByteArray inner = Ieee802154Frame::frameOfRxForm(input);
    if (!inner.isEmpty()) {
        const Ieee802154Frame direct = Ieee802154Frame::fromFrame(inner);
        FUZZ_CHECK(direct.valid == received.valid && direct.payload == received.payload && direct.fcs == received.fcs);
        FUZZ_CHECK(received.lqi.has_value() == (input.size() >= inner.size() + 3));
    } else {
        FUZZ_CHECK(!received.valid);
    }
    (void)FrameJson::decodedMrf(input);
    (void)FrameJson::decodedLora(input);
    return 0;
}
