#include "hostdevice/hostdeviceconfig.h"

#include <QJsonDocument>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <vector>

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Decodes the JSON string whose opening quote stands at `open` into `decoded`. Returns the
// index of the closing quote, or -1 when the string does not end.
int readJsonString(const QByteArray& text, int open, QString& decoded)
{
    const int size = text.size();
    int run = open + 1; // start of the bytes not yet decoded
    for (int i = open + 1; i < size; ++i) {
        const char c = text.at(i);
        if (c == '"') {
            decoded += QString::fromUtf8(text.constData() + run, i - run);
            return i;
        }
        if (c != '\\')
            continue;
        decoded += QString::fromUtf8(text.constData() + run, i - run);
        if (++i >= size)
            return -1;
        switch (text.at(i)) {
        case 'b': decoded += QChar('\b'); break;
        case 'f': decoded += QChar('\f'); break;
        case 'n': decoded += QChar('\n'); break;
        case 'r': decoded += QChar('\r'); break;
        case 't': decoded += QChar('\t'); break;
        case 'u': {
            bool ok = false;
            const ushort unit = text.mid(i + 1, 4).toUShort(&ok, 16);
            if (!ok || i + 4 >= size)
                return -1;
            decoded += QChar(unit);
            i += 4;
            break;
        }
        default: decoded += QChar::fromLatin1(text.at(i)); break; // \" \\ \/ and the malformed rest
        }
        run = i + 1;
    }
    return -1;
}

// Qt 5's JSON parser loses track of the earlier value of a member name that an object
// repeats: when that value is an object or an array its memory is never freed. Such text
// must not reach it, or a peer could make the gateway grow without bound. Malformed text is
// scanned as far as it goes; the parser rejects it anyway.
bool repeatsMemberName(const QByteArray& text)
{
    std::vector<QSet<QString>> objects; // member names of each open object
    std::vector<bool> isObject;         // kind of each open level
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const char c = text.at(i);
        if (c == '"') {
            QString name;
            const int close = readJsonString(text, i, name);
            if (close < 0)
                return false;
            int next = close + 1;
            while (next < size && isJsonSpace(text.at(next)))
                ++next;
            const bool isName = !isObject.empty() && isObject.back() && next < size && text.at(next) == ':';
            if (isName) {
                QSet<QString>& names = objects.back();
                if (names.contains(name))
                    return true;
                names.insert(name);
            }
            i = close;
        } else if (c == '{' || c == '[') {
            isObject.push_back(c == '{');
            objects.emplace_back();
        } else if (c == '}' || c == ']') {
            if (isObject.empty())
                return false;
            isObject.pop_back();
            objects.pop_back();
        }
    }
    return false;
}

} // namespace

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

HostDeviceConfig HostDeviceConfig::fromJson(const QByteArray& text)
{
    if (repeatsMemberName(text))
        return fromVariant(QVariant());
    return fromVariant(QJsonDocument::fromJson(text).toVariant());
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
