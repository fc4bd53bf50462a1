#include "hostdevice/hostdeviceconfig.h"

#include <QJsonDocument>
#include <QHash>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <algorithm>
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

// A member name token: the indexes of its opening and closing quotes.
struct Token
{
    int open;
    int close;
};

// Qt 5's JSON parser keeps the last value of a member name that an object repeats, but loses
// track of the earlier one: when that is an object or an array its memory is never freed, so a
// peer could make the gateway grow without bound. Finds the name tokens of such earlier
// members, so that they can be renamed before the parser sees the text. Malformed text is
// scanned as far as it goes; the parser rejects it anyway.
std::vector<Token> repeatedMemberNames(const QByteArray& text, QSet<QString>& names)
{
    std::vector<QHash<QString, Token>> objects; // latest token of each member name, per open level
    std::vector<bool> isObject;                 // kind of each open level
    std::vector<Token> earlier;
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const char c = text.at(i);
        if (c == '"') {
            QString name;
            const int close = readJsonString(text, i, name);
            if (close < 0)
                break;
            int next = close + 1;
            while (next < size && isJsonSpace(text.at(next)))
                ++next;
            const bool isName = !isObject.empty() && isObject.back() && next < size && text.at(next) == ':';
            if (isName) {
                QHash<QString, Token>& latest = objects.back();
                const auto found = latest.constFind(name);
                if (found != latest.constEnd())
                    earlier.push_back(found.value());
                latest.insert(name, Token{i, close});
                names.insert(name);
            }
            i = close;
        } else if (c == '{' || c == '[') {
            isObject.push_back(c == '{');
            objects.emplace_back();
        } else if (c == '}' || c == ']') {
            if (isObject.empty())
                break;
            isObject.pop_back();
            objects.pop_back();
        }
    }
    std::sort(earlier.begin(), earlier.end(), [](const Token& a, const Token& b) { return a.open < b.open; });
    return earlier;
}

// Reads the text as Qt's parser reads it (the last value of a repeated member wins) without
// letting it see a repeat: each earlier member of a repeated name gets a name no object of the
// text uses, which the configuration readers ignore like any other unknown key. Only name
// tokens change, so text the parser rejects stays rejected.
QVariant parseJson(const QByteArray& text)
{
    QSet<QString> names;
    const std::vector<Token> earlier = repeatedMemberNames(text, names);
    if (earlier.empty())
        return QJsonDocument::fromJson(text).toVariant();
    QByteArray renamed;
    renamed.reserve(text.size() + int(earlier.size()) * 16);
    int copied = 0;
    int serial = 0;
    for (const Token& token : earlier) {
        // A name the parser would refuse makes it refuse the whole text; renaming it must not
        // turn that text into one it takes.
        if (QJsonDocument::fromJson('[' + text.mid(token.open, token.close + 1 - token.open) + ']').isNull())
            return QVariant();
        QString unused;
        do
            unused = QChar(0) + QString::number(serial++);
        while (names.contains(unused));
        renamed += text.mid(copied, token.open - copied);
        renamed += "\"\\u0000" + QByteArray::number(serial - 1) + '"';
        copied = token.close + 1;
    }
    renamed += text.mid(copied);
    return QJsonDocument::fromJson(renamed).toVariant();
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

HostDeviceConfig HostDeviceConfig::fromJson(const QByteArray& text, QString* error)
{
    const QVariant parsed = parseJson(text);
    if (error) {
        if (!parsed.isValid())
            *error = QStringLiteral("not JSON");
        else if (parsed.type() != QVariant::Map)
            *error = QStringLiteral("not a JSON object");
        else
            error->clear();
    }
    return fromVariant(parsed);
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
