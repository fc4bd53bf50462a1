#pragma once

#include <QByteArray>

#include <cstdint>
#include <deque>

// Cuts what a LoRa module writes on its serial line into what it means: reception reports
// ("RX[" frame "]" and a strength item "RSSI=n", ended by a line end) and text lines (replies
// such as "READY", the "GETRF" report, start-up banners). The bytes may come in any pieces and
// at any pace: an item is complete when its end has arrived, never when a read returns.
//
// Frames are raw bytes without a length, so "]" and line ends may stand inside them. A report
// ends at the first line end whose text since the last "]" holds the strength item. A report
// without strength item (strength 0) ends with "]" and a line end: once the module has shown
// that it sends none, where the next "RX[" follows; else at a silence of the line, which also
// tells it from a line behind it that could not end it ("READY", a banner) and is then read as
// the line it is.
//
// Pure bookkeeping: the caller feeds bytes with the time they came and asks for the items.
class LoRaSerialReader
{
public:
    // How long the line must stay quiet before an item that may be whole as it stands (a
    // line without its line end, a report of a module that sends no strength items) counts
    // as ended. USB serial adapters hold bytes back for up to 16 ms (their latency timer) and
    // modules pause up to 20 ms inside a reply; 100 ms is well above both and short against
    // any time on air.
    static constexpr int kSilenceMs = 100;
    // How long a report that is plainly not whole yet (no "]", or no strength item from a
    // module that sends them) is waited for before the silence ends it: stopped in the middle,
    // or, when it has its "]" and nothing after it but line ends, whole without strength item.
    static constexpr int kStallMs = 1000;
    // A LoRa radio carries at most 255 bytes a packet: a longer frame was never received as one.
    static constexpr int kMaxFrame = 255;
    // A frame and a strength item, or a line, longer than this is noise.
    static constexpr int kMaxItem = 1024;

    struct Item
    {
        enum Kind {
            Report, // a whole reception report: `bytes` is the frame
            Line,   // a line of text, without its line end
            Cut     // bytes that ended before they made a report or a line: dropped
        };
        Kind kind = Line;
        QByteArray bytes;
        int32_t rssi = 0;
    };

    // Takes bytes that arrived at `nowMs` (a monotonic clock in milliseconds).
    void append(const QByteArray& bytes, int64_t nowMs);
    // Ends the unfinished item when the line has been quiet since silenceDeadline().
    void expire(int64_t nowMs);
    bool hasItem() const;
    Item takeItem();
    // The time at which the unfinished item ends by silence (kSilenceMs after the last byte,
    // or kStallMs for a report that is plainly not whole); -1 when nothing is unfinished.
    int64_t silenceDeadline() const;
    // Forgets everything: unfinished bytes and items not taken yet.
    void clear();

private:
    enum class Ending { Open, Strength, Bare, Other };

    // `atSilence`: the line has gone quiet, so what has come is all there is.
    bool parseOne(bool atSilence);
    bool parseReport(bool atSilence);
    bool endsWithoutStrength(int at, bool atSilence) const;
    bool parseLine(bool atSilence);
    void finishReport(int frameEnd, int consumed, int32_t rssi);
    void pushReport(const QByteArray& bytes, int close, int32_t rssi);
    void finishLine(int end);
    void finishSilentReport(const QByteArray& bytes);
    static Ending ending(const QByteArray& report);
    bool mayBeWhole(const QByteArray& report) const;
    void push(Item::Kind kind, const QByteArray& bytes, int32_t rssi = 0);

    QByteArray buffer;   // bytes of the unfinished item
    QByteArray heldLine; // the start of a line that a report interrupted
    int scanned = 0;     // line ends before this offset of a report have been tried
    int64_t lastByteMs = 0;
    enum class Strength { Unknown, Present, Absent };
    Strength strength = Strength::Unknown; // whether this module's reports carry strength items
    std::deque<Item> items;
};
