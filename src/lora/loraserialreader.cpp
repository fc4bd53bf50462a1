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

// Whether the text in bytes [from, to), a line of its own, could be the end of a report: a "]"
// that stands last or is followed by a strength item.
bool mayEndReport(const QByteArray& bytes, int from, int to)
{
    const int close = bytes.lastIndexOf(']', to - 1);
    int32_t rssi = 0;
    return close >= from && (close == to - 1 || readStrength(bytes, close + 1, to, rssi));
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
    while (parseOne(false)) {
    }
}

bool LoRaSerialReader::parseOne(bool atSilence)
{
    // Line ends between items carry nothing; a report's own line end is left for here.
    int skip = 0;
    while (skip < buffer.size() && isLineEnd(buffer.at(skip)))
        ++skip;
    buffer.remove(0, skip);
    if (buffer.isEmpty())
        return false;
    if (buffer.startsWith(kReportStart))
        return parseReport(atSilence);
    if (mayStartReport(buffer))
        return false;
    return parseLine(atSilence);
}

bool LoRaSerialReader::parseReport(bool atSilence)
{
    const int size = buffer.size();
    // At the silence every "]" and line end is looked at again: what waited for more bytes is
    // decided on those that came.
    int at = atSilence ? kReportStart.size() : std::max(scanned, kReportStart.size());
    for (; at < size; ++at) {
        if (!isLineEnd(buffer.at(at)))
            continue;
        const int close = buffer.lastIndexOf(']', at - 1);
        if (close < kReportStart.size())
            continue;
        int32_t rssi = 0;
        if (readStrength(buffer, close + 1, at, rssi)) {
            strength = Strength::Present;
            finishReport(close, at, rssi);
            return true;
        }
        if (close == at - 1 && endsWithoutStrength(at, atSilence)) {
            if (strength == Strength::Unknown)
                strength = Strength::Absent;
            finishReport(close, at, 0);
            return true;
        }
    }
    scanned = at;
    if (size > kMaxItem) {
        push(Item::Cut, buffer);
        buffer.clear();
        scanned = 0;
    }
    return false;
}

// Whether the report ends at the "]" and line end before `at`, without a strength item: where
// the next report's "RX[" follows, once the module has shown that it sends none; or, when the
// line has gone quiet, where a line follows that could not end this report itself ("READY", a
// banner). A line that could, with "]" at its end or "]" and a strength item, is more of the
// frame; so is anything while more bytes may still come.
bool LoRaSerialReader::endsWithoutStrength(int at, bool atSilence) const
{
    const int size = buffer.size();
    int next = at;
    while (next < size && isLineEnd(buffer.at(next)))
        ++next;
    if (next == size)
        return false; // nothing after it: the silence ends it as it stands (expire)
    if (buffer.mid(next, kReportStart.size()) == kReportStart)
        return strength == Strength::Absent;
    if (!atSilence)
        return false;
    const auto lineEnd = std::find_if(buffer.constBegin() + next, buffer.constEnd(), isLineEnd);
    return !mayEndReport(buffer, next, static_cast<int>(lineEnd - buffer.constBegin()));
}

bool LoRaSerialReader::parseLine(bool atSilence)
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
    if (end >= 0 || atSilence) {
        finishLine(end >= 0 ? end : buffer.size());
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
    pushReport(buffer, frameEnd, rssi);
    buffer.remove(0, consumed);
    scanned = 0;
}

// The report in `bytes` (from "RX[" to the "]" at `close`). One whose frame is longer than a
// radio carries began later: noise ran into it. The noise is cut off at the last "RX[" that
// leaves a frame short enough.
void LoRaSerialReader::pushReport(const QByteArray& bytes, int close, int32_t rssi)
{
    int start = 0;
    while (close - start - kReportStart.size() > kMaxFrame) {
        start = bytes.indexOf(kReportStart, start + 1);
        if (start < 0 || start >= close) {
            push(Item::Cut, bytes.left(close + 1));
            return;
        }
    }
    if (start > 0)
        push(Item::Cut, bytes.left(start));
    const int frameStart = start + kReportStart.size();
    push(Item::Report, bytes.mid(frameStart, close - frameStart), rssi);
}

// The line end itself stays: it is skipped before the next item.
void LoRaSerialReader::finishLine(int end)
{
    push(Item::Line, heldLine + buffer.left(end));
    heldLine.clear();
    buffer.remove(0, end);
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
    // What waited to see the next line decides on what has come.
    while (parseOne(true)) {
    }
    if (buffer.startsWith(kReportStart)) {
        // Until the module has shown whether it sends strength items, reports that came back
        // to back without them are only told apart now: at each "]", line end and "RX[".
        int from = 0;
        if (strength != Strength::Present) {
            for (int close = buffer.indexOf(']'); close >= 0; close = buffer.indexOf(']', close + 1)) {
                int next = close + 1;
                while (next < buffer.size() && isLineEnd(buffer.at(next)))
                    ++next;
                if (next > close + 1 && buffer.mid(next, kReportStart.size()) == kReportStart) {
                    finishSilentReport(buffer.mid(from, next - from));
                    from = next;
                }
            }
        }
        finishSilentReport(buffer.mid(from));
        buffer.clear();
    }
    if (!buffer.isEmpty() || !heldLine.isEmpty())
        push(Item::Line, heldLine + buffer);
    buffer.clear();
    heldLine.clear();
    scanned = 0;
}

// How a report as it stands ends after its last "]".
LoRaSerialReader::Ending LoRaSerialReader::ending(const QByteArray& report)
{
    const int close = report.lastIndexOf(']');
    if (close < kReportStart.size())
        return Ending::Open;
    int32_t rssi = 0;
    if (readStrength(report, close + 1, report.size(), rssi))
        return Ending::Strength;
    return onlyLineEnds(report, close + 1) ? Ending::Bare : Ending::Other;
}

// A report may be whole as it stands when it has its "]" and after it a strength item, or, from
// a module that has not shown that it sends them, nothing but line ends.
bool LoRaSerialReader::mayBeWhole(const QByteArray& report) const
{
    const Ending end = ending(report);
    return end == Ending::Strength || (end == Ending::Bare && strength != Strength::Present);
}

// A report the line's silence ended: whole when it has its "]" and nothing after it but a
// strength item or line ends (a report without strength item has strength 0), else stopped in
// the middle.
void LoRaSerialReader::finishSilentReport(const QByteArray& bytes)
{
    const Ending end = ending(bytes);
    if (end != Ending::Strength && end != Ending::Bare) {
        push(Item::Cut, bytes);
        return;
    }
    const int close = bytes.lastIndexOf(']');
    int32_t rssi = 0;
    readStrength(bytes, close + 1, bytes.size(), rssi);
    if (strength == Strength::Unknown)
        strength = end == Ending::Strength ? Strength::Present : Strength::Absent;
    pushReport(bytes, close, rssi);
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
    if (buffer.isEmpty() && heldLine.isEmpty())
        return -1;
    const bool stalled = buffer.startsWith(kReportStart) && !mayBeWhole(buffer);
    return lastByteMs + (stalled ? kStallMs : kSilenceMs);
}

void LoRaSerialReader::clear()
{
    buffer.clear();
    heldLine.clear();
    scanned = 0;
    items.clear();
}
