// HostDeviceConfig from the JSON text of a ConfigWrite message, as the server reads it.
#include "fuzzsupport.h"

#include "hostdevice/hostdeviceconfig.h"

#include <QJsonDocument>
#include <QVariantMap>

namespace {

bool sameConfig(const HostDeviceConfig& a, const HostDeviceConfig& b)
{
    return a.mrf.mac == b.mrf.mac && a.mrf.pan == b.mrf.pan && a.mrf.address == b.mrf.address
            && a.mrf.channel == b.mrf.channel && a.mrf.receptionMode == b.mrf.receptionMode
            && a.mrf.frameControlFilter == b.mrf.frameControlFilter
            && a.lora.frequency == b.lora.frequency && a.lora.power == b.lora.power
            && a.lora.bandwidth == b.lora.bandwidth && a.lora.spreadingFactor == b.lora.spreadingFactor
            && a.lora.codingRate == b.lora.codingRate && a.lora.preambleLength == b.lora.preambleLength
            && a.lora.address == b.lora.address;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const HostDeviceConfig config = HostDeviceConfig::fromJson(fuzz::rawBytes(data, size));
    (void)config.isValid();

    const QVariantMap variant = config.toVariant().toMap();
    FUZZ_CHECK(variant.size() == 2 && variant.contains("lora") && variant.contains("mrf"));
    FUZZ_CHECK(sameConfig(HostDeviceConfig::fromVariant(variant), config));

    // The log form is one line of JSON, and what a networked device sends on reads back
    // the same, as long as the frequency survives JSON's doubles.
    const QString printable = config.toPrintable();
    FUZZ_CHECK(printable.startsWith("{\"lora\":") && !printable.contains('\n'));
    if (config.lora.frequency < (uint64_t(1) << 53)) {
        const QJsonDocument sent = QJsonDocument::fromVariant(config.toVariant());
        const HostDeviceConfig received = HostDeviceConfig::fromVariant(
                QJsonDocument::fromJson(sent.toJson(QJsonDocument::Indented)).toVariant());
        FUZZ_CHECK(sameConfig(received, config));
    }
    return 0;
}
