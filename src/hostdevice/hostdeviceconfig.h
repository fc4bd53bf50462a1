#pragma once

#include "lora/loraradioconfig.h"
#include "mrf/mrfradioconfig.h"

#include <QString>
#include <QVariant>

// The radio configuration every host device holds: MRF and LoRa settings side by side.
// Its variant and JSON form is {"lora": {...}, "mrf": {...}}.
struct HostDeviceConfig
{
    MRFRadioConfig mrf;
    LoRaRadioConfig lora;

    static HostDeviceConfig invalidConfig();
    bool isValid() const;

    static HostDeviceConfig fromVariant(const QVariant& variant);
    // Reads the JSON text of a configuration as Qt's parser reads it: where an object repeats a
    // member name, the last value wins. Text that is not JSON gives what fromVariant makes of
    // an invalid variant; `error`, when given, then says why (and so it does for JSON that is
    // not an object), else is cleared.
    static HostDeviceConfig fromJson(const QByteArray& text, QString* error = nullptr);
    QVariant toVariant() const;
    // Compact one-line JSON, for log lines.
    QString toPrintable() const;
};
