/*
 * Speaks WebSocket as a client over one blocking TCP connection to loopback, with poll supplying
 * the timeouts. Once open has completed the handshake, bytes flow from fill into a shared buffer,
 * and takeMessage cuts whole frames out of it for receive and drain. The handshake also fixes
 * which opcode counts as a message, so open must succeed before anything is received.
 */
#include "blockingwebsocket.h"

#include "benchframe.h"
#include "rawwebsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ws = RawWebSocket;

BlockingWebSocket::~BlockingWebSocket()
{
    close();
}

bool BlockingWebSocket::open(uint16_t port, int timeoutMs, const std::string& subprotocol)
{
    close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Small frames leave at once instead of waiting for earlier data to be acknowledged, which
    // would add to round trips.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = ws::handshakeRequest(port, subprotocol);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        close();
        return false;
    }
    const int64_t deadline = BenchFrame::monotonicNs() + int64_t(timeoutMs) * 1000000;
    // A positive length is a complete response, a negative one ends the attempt, and zero means
    // more bytes are needed.
    for (;;) {
        const long length = ws::handshakeResponseLength(buffer.data(), buffer.size());
        if (length > 0 && !subprotocol.empty() && !ws::handshakeChose(buffer.data(), size_t(length), subprotocol))
            break;
        if (length > 0) {
            messageOpcode = subprotocol.empty() ? ws::Binary : ws::Text;
            // Only the response is removed: frames that arrived in the same read stay buffered for
            // takeMessage.
            buffer.erase(0, size_t(length));
            return true;
        }
        const int64_t left = (deadline - BenchFrame::monotonicNs()) / 1000000;
        if (length < 0 || left <= 0 || !fill(int(left)))
            break;
    }
    close();
    return false;
}

void BlockingWebSocket::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    // Leftover bytes must not be parsed as part of the next connection's stream.
    buffer.clear();
}

bool BlockingWebSocket::sendBinary(const std::string& message)
{
    const std::string frame = ws::clientFrame(ws::Fin | ws::Binary, message);
    return fd >= 0 && ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}

bool BlockingWebSocket::sendText(const std::string& message)
{
    return sendRaw(ws::clientFrame(ws::Fin | ws::Text, message));
}

bool BlockingWebSocket::sendRaw(const std::string& bytes)
{
    // send may accept only part of the bytes, so the loop continues from the first unsent one.
    for (size_t sent = 0; fd >= 0 && sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return fd >= 0;
}

bool BlockingWebSocket::receive(std::string& message, int timeoutMs)
{
    const int64_t deadline = BenchFrame::monotonicNs() + int64_t(timeoutMs) * 1000000;
    while (!takeMessage(message)) {
        // Rounds down to whole milliseconds: 1.9 ms left polls for 1, and 0.9 ms counts as
        // expired. With a timeout of 0 only an already buffered message is returned.
        const int64_t left = (deadline - BenchFrame::monotonicNs()) / 1000000;
        if (left <= 0 || !fill(int(left)))
            return false;
    }
    return true;
}

void BlockingWebSocket::drain()
{
    std::string message;
    while (fd >= 0 && (takeMessage(message) || fill(0))) {
    }
}

// False means either a timeout, which leaves the connection open, or end of stream or a receive
// error, which closes it and empties the buffer.
bool BlockingWebSocket::fill(int timeoutMs)
{
    if (fd < 0)
        return false;
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, timeoutMs) != 1)
        return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
        close();
        return false;
    }
    buffer.append(chunk, size_t(got));
    return true;
}

bool BlockingWebSocket::takeMessage(std::string& message)
{
    for (;;) {
        ws::FrameHeader header;
        const auto* data = reinterpret_cast<const uint8_t*>(buffer.data());
        if (!ws::parseHeader(data, buffer.size(), header) || buffer.size() < header.headerLength + header.payloadLength)
            return false;
        const bool wanted = header.opcode() == messageOpcode;
        if (wanted)
            message.assign(buffer, header.headerLength, size_t(header.payloadLength));
        // Frames with another opcode are dropped here and the search goes on; an incomplete frame
        // stays until fill adds the rest.
        buffer.erase(0, size_t(header.headerLength + header.payloadLength));
        if (wanted)
            return true;
    }
}
