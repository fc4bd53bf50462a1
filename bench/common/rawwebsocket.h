// WebSocket frames made and read by hand over plain sockets: tests use them to send what a
// well-behaved client library never would, and the benchmark reads messages without paying
// for a client library per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace RawWebSocket {

enum Opcode : uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };
constexpr uint8_t Fin = 0x80;

// Any fixed key will do: the server only echoes a hash of it. With `subprotocol`, the
// request offers it.
inline std::string handshakeRequest(uint16_t port, const std::string& subprotocol = std::string())
{
    return "GET / HTTP/1.1\r\n"
           "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           + (subprotocol.empty() ? std::string() : "Sec-WebSocket-Protocol: " + subprotocol + "\r\n")
           + "Sec-WebSocket-Version: 13\r\n\r\n";
}

// Length of a complete handshake response including its blank line; 0 while incomplete,
// -1 when the server refused the upgrade.
inline long handshakeResponseLength(const char* data, size_t size)
{
    static const char end[] = "\r\n\r\n";
    const std::string text(data, size);
    const size_t found = text.find(end);
    if (found == std::string::npos)
        return 0;
    if (text.compare(0, 12, "HTTP/1.1 101") != 0)
        return -1;
    return long(found + 4);
}

// Whether a complete handshake response names `subprotocol` as the one the server chose.
// The header's name is matched in any case, its value exactly.
inline bool handshakeChose(const char* data, size_t size, const std::string& subprotocol)
{
    static const char name[] = "\r\nsec-websocket-protocol:";
    std::string lower(data, size);
    for (char& c : lower)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const size_t found = lower.find(name);
    if (found == std::string::npos)
        return false;
    size_t value = found + sizeof name - 1;
    while (value < size && data[value] == ' ')
        ++value;
    return std::string(data, size).compare(value, subprotocol.size() + 2, subprotocol + "\r\n") == 0;
}

// A client frame: `firstByte` is FIN and opcode as they go on the wire. Clients must mask;
// `masked` false makes the protocol violation of an unmasked client frame.
inline std::string clientFrame(uint8_t firstByte, const std::string& payload, bool masked = true)
{
    static const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string frame(1, char(firstByte));
    const uint8_t maskBit = masked ? 0x80 : 0x00;
    const uint64_t length = payload.size();
    if (length < 126) {
        frame += char(maskBit | uint8_t(length));
    } else if (length <= 0xffff) {
        frame += char(maskBit | 126);
        frame += char(length >> 8);
        frame += char(length & 0xff);
    } else {
        frame += char(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char((length >> shift) & 0xff);
    }
    if (!masked)
        return frame + payload;
    frame.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame += char(uint8_t(payload[i]) ^ key[i % 4]);
    return frame;
}

struct FrameHeader
{
    uint8_t firstByte = 0;
    uint64_t payloadLength = 0;
    size_t headerLength = 0;

    uint8_t opcode() const { return firstByte & 0x0f; }
    bool fin() const { return firstByte & Fin; }
};

// Reads the header of a server frame (servers never mask); false while bytes are missing.
inline bool parseHeader(const uint8_t* data, size_t size, FrameHeader& header)
{
    if (size < 2)
        return false;
    header.firstByte = data[0];
    const uint8_t shortLength = data[1] & 0x7f;
    const size_t maskLength = (data[1] & 0x80) ? 4 : 0;
    if (shortLength < 126) {
        header.payloadLength = shortLength;
        header.headerLength = 2 + maskLength;
    } else if (shortLength == 126) {
        if (size < 4)
            return false;
        header.payloadLength = (uint64_t(data[2]) << 8) | data[3];
        header.headerLength = 4 + maskLength;
    } else {
        if (size < 10)
            return false;
        header.payloadLength = 0;
        for (int i = 2; i < 10; ++i)
            header.payloadLength = (header.payloadLength << 8) | data[i];
        header.headerLength = 10 + maskLength;
    }
    return size >= header.headerLength;
}

} // namespace RawWebSocket
