#include "lora/loraserialreader.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cstring>

namespace {

const QByteArray kReportStart = QByteArrayLiteral("RX[");

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

const QRegularExpression& strengthPattern()
{
    static const QRegularExpression pattern(QStringLiteral("RSSI\\=(\\-?[0-9]+)"));
    return pattern;
}

// The strength item in bytes [from, to) after a frame's closing "]", read as text up to a zero byte.
bool readStrength(const QByteArray& bytes, int from, int to, int32_t& rssi)
{
    const char* text = bytes.constData() + from;
    const int length = static_cast<int>(qstrnlen(text, static_cast<uint>(to - from)));
    const QRegularExpressionMatch match = strengthPattern().match(QString::fromLatin1(text, length));
    if (!match.hasMatch())
        return false;
    rssi = match.captured(1).toInt();
    return true;
}

bool onlyLineEnds(const QByteArray& bytes, int from)
{
    return std::all_of(bytes.constBegin() + from, bytes.constEnd(), isLineEnd);
}

// True while `bytes` may still grow into "RX[" (it is empty or a beginning of it).
bool mayStartReport(const QByteArray& bytes)
{
    return kReportStart.startsWith(bytes);
}

} // namespace

void LoRaSerialReader::append(const QByteArray& bytes, int64_t nowMs)
{
    if (bytes.isEmpty())
        return;
    buffer += bytes;
    lastByteMs = nowMs;
    while (parseOne()) {
    }
}

bool LoRaSerialReader::parseOne()
{
    // Line ends between items carry nothing; a report's own line end is left for here.
    int skip = 0;
    while (skip < buffer.size() && isLineEnd(buffer.at(skip)))
        ++skip;
    buffer.remove(0, skip);
    if (buffer.isEmpty())
        return false;
    if (buffer.startsWith(kReportStart))
        return parseReport();
    if (mayStartReport(buffer))
        return false;
    return parseLine();
}

bool LoRaSerialReader::parseReport()
{
    const int size = buffer.size();
    int at = std::max(scanned, kReportStart.size());
    for (; at < size; ++at) {
        if (!isLineEnd(buffer.at(at)))
            continue;
        const int close = buffer.lastIndexOf(']', at - 1);
        if (close < kReportStart.size())
            continue;
        int32_t rssi = 0;
        if (readStrength(buffer, close + 1, at, rssi)) {
            strengthSeen = true;
            finishReport(close, at, rssi);
            return true;
        }
        if (strengthSeen || close != at - 1)
            continue;
        // A module without strength items: "]", a line end and the next report's "RX[".
        int next = at;
        while (next < size && isLineEnd(buffer.at(next)))
            ++next;
        const QByteArray following = buffer.mid(next, kReportStart.size());
        if (following == kReportStart) {
            finishReport(close, next, 0);
            return true;
        }
        if (mayStartReport(following))
            break; // decided once more bytes have come, or by silence
    }
    scanned = at;
    if (size > kMaxItem) {
        push(Item::Cut, buffer);
        buffer.clear();
        scanned = 0;
    }
    return false;
}

bool LoRaSerialReader::parseLine()
{
    const auto lineEnd = std::find_if(buffer.constBegin(), buffer.constEnd(), isLineEnd);
    const int end = lineEnd == buffer.constEnd() ? -1 : static_cast<int>(lineEnd - buffer.constBegin());
    // A report that starts inside a line is taken out of it; the line goes on after it.
    const int report = buffer.indexOf(kReportStart);
    if (report > 0 && (end < 0 || report < end)) {
        heldLine += buffer.left(report);
        buffer.remove(0, report);
        return true;
    }
    if (end >= 0) {
        int consumed = end + 1;
        if (buffer.at(end) == '\r' && consumed < buffer.size() && buffer.at(consumed) == '\n')
            ++consumed;
        finishLine(consumed);
        return true;
    }
    if (heldLine.size() + buffer.size() > kMaxItem) {
        push(Item::Cut, heldLine + buffer);
        heldLine.clear();
        buffer.clear();
    }
    return false;
}

void LoRaSerialReader::finishReport(int frameEnd, int consumed, int32_t rssi)
{
    push(Item::Report, buffer.mid(kReportStart.size(), frameEnd - kReportStart.size()), rssi);
    buffer.remove(0, consumed);
    scanned = 0;
}

void LoRaSerialReader::finishLine(int consumed)
{
    push(Item::Line, heldLine + buffer.left(consumed));
    heldLine.clear();
    buffer.remove(0, consumed);
}

void LoRaSerialReader::push(Item::Kind kind, const QByteArray& bytes, int32_t rssi)
{
    Item item;
    item.kind = kind;
    item.bytes = bytes;
    item.rssi = rssi;
    items.push_back(item);
}

void LoRaSerialReader::expire(int64_t nowMs)
{
    const int64_t deadline = silenceDeadline();
    if (deadline < 0 || nowMs < deadline)
        return;
    if (buffer.startsWith(kReportStart)) {
        // The line fell silent: a report is whole when it has its "]" and nothing but a
        // strength item or line ends after it; anything else stopped in the middle.
        const int close = buffer.lastIndexOf(']');
        int32_t rssi = 0;
        const bool closed = close >= kReportStart.size();
        const bool strength = closed && readStrength(buffer, close + 1, buffer.size(), rssi);
        if (closed && (strength || onlyLineEnds(buffer, close + 1))) {
            strengthSeen = strengthSeen || strength;
            push(Item::Report, buffer.mid(kReportStart.size(), close - kReportStart.size()), rssi);
        } else {
            push(Item::Cut, buffer);
        }
        buffer.clear();
    }
    if (!buffer.isEmpty() || !heldLine.isEmpty())
        push(Item::Line, heldLine + buffer);
    buffer.clear();
    heldLine.clear();
    scanned = 0;
}

bool LoRaSerialReader::hasItem() const
{
    return !items.empty();
}

LoRaSerialReader::Item LoRaSerialReader::takeItem()
{
    Item item = std::move(items.front());
    items.pop_front();
    return item;
}

int64_t LoRaSerialReader::silenceDeadline() const
{
    return buffer.isEmpty() && heldLine.isEmpty() ? -1 : lastByteMs + kSilenceMs;
}

void LoRaSerialReader::clear()
{
    buffer.clear();
    heldLine.clear();
    scanned = 0;
    items.clear();
}
