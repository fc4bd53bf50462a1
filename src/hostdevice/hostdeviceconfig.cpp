#include "hostdevice/hostdeviceconfig.h"

#include <QJsonDocument>
#include <QVariantMap>

HostDeviceConfig HostDeviceConfig::invalidConfig()
{
    HostDeviceConfig config;
    config.mrf = MRFRadioConfig::invalidConfig();
    config.lora = LoRaRadioConfig();
    return config;
}

bool HostDeviceConfig::isValid() const
{
    return mrf.isValid() && lora.isValid();
}

HostDeviceConfig HostDeviceConfig::fromVariant(const QVariant& variant)
{
    // A missing section is read from an empty variant, so it never keeps the defaults.
    const QVariantMap map = variant.toMap();
    HostDeviceConfig config;
    config.lora = LoRaRadioConfig::fromVariant(map.value("lora"));
    config.mrf = MRFRadioConfig::fromVariant(map.value("mrf"));
    return config;
}

QVariant HostDeviceConfig::toVariant() const
{
    QVariantMap map;
    map.insert("lora", lora.toVariant());
    map.insert("mrf", mrf.toVariant());
    return map;
}

QString HostDeviceConfig::toPrintable() const
{
    const QByteArray json = QJsonDocument::fromVariant(toVariant()).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.constData());
}
