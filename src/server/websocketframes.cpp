#include "server/websocketframes.h"

#include <algorithm>

namespace {

// QWebSocket sends a longer message in several frames of this size.
constexpr int OutgoingFrameSize = 512 * 1024;

enum Opcode : char { Continuation = 0x0, Text = 0x1, Binary = 0x2 };

// A server's frame header: FIN and opcode, then the length in its shortest form. What a
// server sends is not masked.
void appendFrameHeader(QByteArray& out, Opcode opcode, bool last, quint64 length)
{
    out += char((last ? 0x80 : 0x00) | opcode);
    if (length <= 125) {
        out += char(length);
    } else if (length <= 0xFFFF) {
        out += char(126);
        out += char(length >> 8);
        out += char(length & 0xFF);
    } else {
        out += char(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += char((length >> shift) & 0xFF);
    }
}

QByteArray frames(Opcode opcode, const QByteArray& message)
{
    const int size = message.size();
    QByteArray frames;
    frames.reserve(size + 10 * (size / OutgoingFrameSize + 1));
    int offset = 0;
    do {
        const int length = std::min(OutgoingFrameSize, size - offset);
        appendFrameHeader(frames, offset == 0 ? opcode : Continuation, offset + length == size, quint64(length));
        frames.append(message.constData() + offset, length);
        offset += length;
    } while (offset < size);
    return frames;
}

} // namespace

namespace WebSocketFrames {

QByteArray binary(const QByteArray& message)
{
    return frames(Binary, message);
}

QByteArray text(const QByteArray& utf8)
{
    return frames(Text, utf8);
}

} // namespace WebSocketFrames
