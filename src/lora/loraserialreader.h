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
// ends at the first line end whose text since the last "]" holds the strength item. A module
// that sends no strength item ends its reports with "]" alone: such a report ends where the
// next "RX[" follows "]" and a line end, or at a silence of the line.
//
// Pure bookkeeping: the caller feeds bytes with the time they came and asks for the items.
class LoRaSerialReader
{
public:
    // How long the line must stay quiet before an unfinished item counts as ended. USB serial
    // adapters hold bytes back for up to 16 ms (their latency timer) and modules pause up to
    // 20 ms inside a reply; 50 ms is well above both and short against any time on air.
    static constexpr int kSilenceMs = 50;
    // A frame is at most 255 bytes and a strength item a few dozen: anything longer is noise.
    static constexpr int kMaxItem = 1024;

    struct Item
    {
        enum Kind {
            Report, // a whole reception report: `bytes` is the frame
            Line,   // a line of text, with the line end it came with (if any)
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
    // The time at which the unfinished item ends by silence; -1 when nothing is unfinished.
    int64_t silenceDeadline() const;
    // Forgets everything: unfinished bytes and items not taken yet.
    void clear();

private:
    bool parseOne();
    bool parseReport();
    bool parseLine();
    void finishReport(int frameEnd, int consumed, int32_t rssi);
    void finishLine(int consumed);
    void push(Item::Kind kind, const QByteArray& bytes, int32_t rssi = 0);

    QByteArray buffer;   // bytes of the unfinished item
    QByteArray heldLine; // the start of a line that a report interrupted
    int scanned = 0;     // line ends before this offset of a report have been tried
    int64_t lastByteMs = 0;
    bool strengthSeen = false; // this module's reports carry a strength item
    std::deque<Item> items;
};
