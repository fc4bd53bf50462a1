/*
 * Opens many loopback WebSocket connections from one thread, counts the benchmark frames that
 * reach them and prints the totals. run() connects in batches, then serves the sockets and
 * standard input from one epoll set until told to stop, and empties the sockets before it reports.
 * Both phases read through readOnce(), which finishes the handshake, cuts the byte stream into
 * WebSocket frames and passes payloads to handleMessage(). There the counters, the coverage array
 * and the histogram are updated without locks, since all of it runs on the calling thread.
 */
#include "fanoutclient.h"

#include "benchframe.h"
#include "devices/wireprotocol.h"
#include "jsonframe.h"
#include "rawwebsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ws = RawWebSocket;

namespace {

// Small batches keep the listen backlog and the server's limit of 30 pending handshakes out of
// the picture: this measures fan-out, not accepting.
constexpr size_t BatchSize = 12; // two processes stay below 30 together
constexpr int64_t BatchTimeoutNs = 60LL * 1000000000;
// Stands in the epoll user data where sockets carry their index in `connections`; all ones cannot
// collide with a real index.
constexpr uint64_t StdinTag = ~uint64_t(0);

const std::string Subprotocol(JsonContract::Subprotocol.data(), size_t(JsonContract::Subprotocol.size()));

void raiseFileLimit(rlim_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        // An unprivileged process may raise the soft limit only up to the hard one. If that is
        // still too low, socket() fails later and run() prints FAILED.
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

// `cover` gets one slot per expected sequence number, so it may be indexed only with sequences
// below `frames`.
FanOutClient::FanOutClient(uint16_t port, int connections, uint32_t frames, bool json)
    : port(port), connectionCount(connections), frames(frames), json(json), cover(frames, 0)
{
}

int FanOutClient::run()
{
    raiseFileLimit(rlim_t(connectionCount) + 64);
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    connections.resize(size_t(connectionCount));
    // One spare word covers the remainder of the division: 400 frames give 400 / 64 + 1 = 7 words,
    // or 448 bits.
    for (Connection& connection : connections)
        connection.seen.assign(frames / 64 + 1, 0);

    // The last batch takes what is left: 100 connections make eight batches of 12 and one of 4.
    for (size_t first = 0; first < connections.size(); first += BatchSize) {
        if (!connectBatch(first, std::min(BatchSize, connections.size() - first))) {
            std::printf("FAILED connecting: %s\n", std::strerror(errno));
            std::fflush(stdout);
            return 1;
        }
    }
    std::printf("READY %d\n", connectionCount);
    // Standard output is fully buffered when it is a pipe, so without the flush a reader would
    // wait for READY in vain.
    std::fflush(stdout);

    // Standard input joins the epoll set only now: connectBatch() uses the tag of any event as an
    // index into `connections`, and StdinTag would point far outside.
    epoll_event input{};
    input.events = EPOLLIN;
    input.data.u64 = StdinTag;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, STDIN_FILENO, &input);
    std::string command;
    bool stop = false;
    while (!stop) {
        epoll_event events[256];
        const int ready = ::epoll_wait(epoll, events, 256, 1000);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 == StdinTag) {
                char chunk[64];
                const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
                // End of input stops the run too, so closing the pipe is enough to end this
                // process.
                if (got <= 0)
                    stop = true;
                else
                    command.append(chunk, size_t(got));
                // The search covers all input so far, because "stop" may arrive split over two
                // reads.
                if (command.find("stop") != std::string::npos)
                    stop = true;
                continue;
            }
            Connection& connection = connections[events[i].data.u64];
            if (!handleReadable(connection)) {
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
                ::close(connection.fd);
                // Marks the slot as closed, so that the draining and closing loops below skip it.
                connection.fd = -1;
                ++closed;
            }
        }
    }
    // What is still in the sockets' buffers arrived before the stop and counts.
    for (Connection& connection : connections) {
        // Ends at 0, when the non-blocking socket is empty, or at -1, when the connection is over.
        while (connection.fd >= 0 && readOnce(connection) > 0) {
        }
    }
    report();
    for (Connection& connection : connections) {
        if (connection.fd >= 0)
            ::close(connection.fd);
    }
    return 0;
}

bool FanOutClient::connectBatch(size_t first, size_t count)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = ws::handshakeRequest(port, json ? Subprotocol : std::string());
    for (size_t i = first; i < first + count; ++i) {
        // Blocking connect and send: quick on loopback, and the handshake reply is read below.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return false;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        connections[i].fd = fd;
        epoll_event event{};
        event.events = EPOLLIN;
        // The index, not the descriptor, is the tag; run() looks connections up the same way after
        // the handshakes.
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
    // One deadline for the handshakes of the whole batch, not one per connection.
    const int64_t deadline = BenchFrame::monotonicNs() + BatchTimeoutNs;
    size_t upgraded = 0;
    while (upgraded < count) {
        if (BenchFrame::monotonicNs() > deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        epoll_event events[64];
        const int ready = ::epoll_wait(epoll, events, 64, 1000);
        for (int e = 0; e < ready; ++e) {
            Connection& connection = connections[events[e].data.u64];
            // Sockets of earlier batches are in the same epoll set and may be readable too, so
            // only a change from not upgraded to upgraded counts towards this batch.
            const bool was = connection.upgraded;
            if (!handleReadable(connection)) {
                // Set by hand because readOnce() also fails without a system error, for instance
                // on a refused subprotocol, and run() prints errno.
                errno = ECONNRESET;
                return false;
            }
            if (!was && connection.upgraded)
                ++upgraded;
        }
    }
    return true;
}

bool FanOutClient::handleReadable(Connection& connection)
{
    return readOnce(connection) >= 0;
}

int FanOutClient::readOnce(Connection& connection)
{
    uint8_t chunk[65536];
    const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (got == 0)
        return -1;
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    // Taken once, before parsing, so that the time spent on earlier messages of this chunk is not
    // added to the latency of later ones.
    const int64_t nowNs = BenchFrame::monotonicNs();
    std::vector<uint8_t>& pending = connection.pending;
    pending.insert(pending.end(), chunk, chunk + got);

    size_t offset = 0;
    if (!connection.upgraded) {
        const char* response = reinterpret_cast<const char*>(pending.data());
        const long length = ws::handshakeResponseLength(response, pending.size());
        if (length < 0)
            return -1;
        // The reply is still incomplete; its bytes stay in `pending` until the next read adds to
        // them.
        if (length == 0)
            return int(got);
        if (json && !ws::handshakeChose(response, size_t(length), Subprotocol))
            return -1;
        connection.upgraded = true;
        // Frames may follow the handshake reply in the same read, so parsing goes on right behind
        // it.
        offset = size_t(length);
    }
    ws::FrameHeader header;
    // A frame is handled only once it is complete: with a 4-byte header and a 300-byte payload,
    // 304 bytes must be there. A shorter rest is kept for the next call.
    while (ws::parseHeader(pending.data() + offset, pending.size() - offset, header)
           && pending.size() - offset >= header.headerLength + header.payloadLength) {
        if (header.opcode() == (json ? ws::Text : ws::Binary))
            handleMessage(connection, pending.data() + offset + header.headerLength, size_t(header.payloadLength), nowNs);
        else if (header.opcode() == ws::Close)
            return -1;
        offset += header.headerLength + size_t(header.payloadLength);
    }
    // Erasing once after the loop moves the remaining bytes a single time, however many frames
    // were handled.
    pending.erase(pending.begin(), pending.begin() + long(offset));
    return int(got);
}

void FanOutClient::handleMessage(Connection& connection, const uint8_t* payload, size_t size, int64_t nowNs)
{
    // Only received frames count; status pushes, hello, state and replies are left aside.
    uint32_t sequence = 0;
    int64_t sentNs = 0;
    using Kind = BenchFrame::Kind;
    // A binary message holds the tag, then the radio type, then the frame; one with another tag
    // stays Other.
    Kind kind = Kind::Other;
    if (json)
        kind = JsonFrame::read(reinterpret_cast<const char*>(payload), size, sequence, sentNs);
    else if (size >= 2 && payload[0] == WireProtocol::Tag::Receive)
        kind = BenchFrame::read(payload[1], payload + 2, size - 2, sequence, sentNs) ? Kind::Frame : Kind::Malformed;
    if (kind == Kind::Other)
        return;
    // Malformed, stray and duplicate frames are included in this count.
    ++connection.messages;
    if (kind == Kind::Malformed) {
        ++malformed;
        return;
    }
    // Must come before `seen` and `cover` are indexed, as both are sized for `frames` sequence
    // numbers.
    if (sequence >= frames) {
        ++strays;
        return;
    }
    // Sequence 130, for example, is bit 2 of word 2.
    uint64_t& word = connection.seen[sequence / 64];
    const uint64_t bit = uint64_t(1) << (sequence % 64);
    if (word & bit) {
        ++duplicates;
        return;
    }
    word |= bit;
    ++cover[sequence];
    // Works across processes because the monotonic clock is shared by the whole machine.
    latencies.add(nowNs - sentNs);
}

void FanOutClient::report()
{
    uint64_t messages = 0;
    for (const Connection& connection : connections)
        messages += connection.messages;
    std::printf("RESULT connections=%d messages=%llu malformed=%llu duplicates=%llu strays=%llu closed=%llu\n",
                connectionCount, (unsigned long long)messages, (unsigned long long)malformed,
                (unsigned long long)duplicates, (unsigned long long)strays, (unsigned long long)closed);
    std::printf("HIST %s\n", latencies.toText().c_str());
    std::string line = "COVER";
    // One number per sequence, in order: with 2 connections and 3 frames, "COVER 2 1 2" says that
    // one client missed frame 1.
    for (uint32_t count : cover)
        line += ' ' + std::to_string(count);
    std::printf("%s\nEND\n", line.c_str());
    std::fflush(stdout);
}
