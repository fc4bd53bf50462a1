// LoRaRadioConfig::parseConfig: the module's reply to GETRF.
#include "fuzzsupport.h"

#include "lora/loraradioconfig.h"

namespace {

bool sameNumbers(const LoRaRadioConfig& a, const LoRaRadioConfig& b)
{
    return a.frequency == b.frequency && a.power == b.power && a.bandwidth == b.bandwidth
            && a.spreadingFactor == b.spreadingFactor && a.codingRate == b.codingRate
            && a.preambleLength == b.preambleLength;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const LoRaRadioConfig config = LoRaRadioConfig::parseConfig(fuzz::rawBytes(data, size));
    FUZZ_CHECK(config.address == QByteArray("\x00\x30", 2));

    // Whatever the module claims, the time on air stays a usable number.
    for (uint64_t length : {uint64_t(0), uint64_t(1), uint64_t(64), uint64_t(size), ~uint64_t(0)})
        FUZZ_CHECK(config.transmissionTime(length) >= 0);

    // The settings command, answered back as a GETRF reply, reads as the same settings.
    const QByteArray command = config.toWriteable();
    FUZZ_CHECK(command.startsWith("SETRF ") && command.endsWith("\r\n"));
    FUZZ_CHECK(sameNumbers(LoRaRadioConfig::parseConfig("GETRF " + command.mid(6)), config));

    const LoRaRadioConfig fromVariant = LoRaRadioConfig::fromVariant(config.toVariant());
    FUZZ_CHECK(sameNumbers(fromVariant, config) && fromVariant.address == config.address);
    return 0;
}
