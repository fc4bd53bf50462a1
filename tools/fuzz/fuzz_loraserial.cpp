// LoRaSerialReader: what a LoRa module writes, in pieces and with pauses as a serial adapter
// hands it over. The first byte picks the mode:
//  - even: the rest is raw line input, cut by control bytes into pieces with pauses (some
//    longer than the reader's silence); nothing may crash, and no report or item may be longer
//    than the reader allows.
//  - odd: the rest describes reports (a length byte, the frame, a strength byte) followed by
//    control bytes that cut their stream into pieces with pauses shorter than the silence;
//    the reader must give back exactly those reports, in order.
#include "fuzzsupport.h"

#include "lora/loraserialreader.h"

#include <QList>

namespace {

using Item = LoRaSerialReader::Item;

struct Input
{
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool atEnd() const { return at >= size; }
    uint8_t next() { return atEnd() ? 0 : data[at++]; }
};

// Feeds `stream` in pieces whose sizes and pauses come from `control`; returns the items.
QList<Item> feed(const QByteArray& stream, Input& control, int longestPauseMs)
{
    LoRaSerialReader reader;
    QList<Item> items;
    int64_t now = 0;
    for (int at = 0; at < stream.size();) {
        const uint8_t byte = control.next();
        const int size = (byte & 0x3f) + 1;
        now += (byte >> 6) * longestPauseMs / 3;
        reader.expire(now);
        reader.append(stream.mid(at, size), now);
        at += size;
        while (reader.hasItem())
            items.append(reader.takeItem());
    }
    now += LoRaSerialReader::kStallMs;
    reader.expire(now);
    FUZZ_CHECK(reader.silenceDeadline() == -1);
    while (reader.hasItem())
        items.append(reader.takeItem());
    return items;
}

void rawInput(Input& input)
{
    const QByteArray stream = fuzz::rawBytes(input.data + input.at, input.size - input.at);
    Input control{input.data, input.size, input.at};
    for (const Item& item : feed(stream, control, LoRaSerialReader::kStallMs + 300)) {
        if (item.kind == Item::Report)
            FUZZ_CHECK(item.bytes.size() <= LoRaSerialReader::kMaxFrame);
        FUZZ_CHECK(item.bytes.size() <= LoRaSerialReader::kMaxItem + 64);
    }
}

void reportsRoundTrip(Input& input)
{
    QByteArray stream;
    QList<QByteArray> frames;
    QList<int> strengths;
    while (!input.atEnd() && frames.size() < 16) {
        const int length = input.next();
        if (length == 0)
            break;
        QByteArray frame;
        for (int i = 0; i < length; ++i)
            frame.append(char(input.next()));
        // Frame bytes are free, but a frame that spells a report's end is not a frame anyone
        // can tell apart.
        if (frame.contains("RSSI="))
            continue;
        const int rssi = int(int8_t(input.next()));
        frames.append(frame);
        strengths.append(rssi);
        stream += "RX[" + frame + "]RSSI=" + QByteArray::number(rssi) + "\r\n";
    }

    const QList<Item> items = feed(stream, input, LoRaSerialReader::kSilenceMs - 10);
    FUZZ_CHECK(items.size() == frames.size());
    for (int i = 0; i < items.size(); ++i) {
        FUZZ_CHECK(items[i].kind == Item::Report);
        FUZZ_CHECK(items[i].bytes == frames[i]);
        FUZZ_CHECK(items[i].rssi == strengths[i]);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input input{data, size};
    if (input.next() & 1)
        reportsRoundTrip(input);
    else
        rawInput(input);
    return 0;
}
