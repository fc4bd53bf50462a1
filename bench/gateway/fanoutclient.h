#pragma once

#include "latencyhistogram.h"

#include <cstdint>
#include <vector>

// One process full of gateway clients on bare sockets and one epoll loop, so that reading
// 200 000 messages a second costs little next to the gateway that sends them. It reports on
// standard output: "READY <n>" once every connection is upgraded, then, after "stop" on
// standard input, "RESULT ...", "HIST ...", "COVER ..." and "END". JSON clients offer the
// subprotocol and find the same frame in the hex of each "frame" object.
class FanOutClient
{
public:
    FanOutClient(uint16_t port, int connections, uint32_t frames, bool json);
    int run();

private:
    struct Connection
    {
        int fd = -1;
        bool upgraded = false;
        std::vector<uint8_t> pending;
        std::vector<uint64_t> seen; // one bit per sequence number
        uint64_t messages = 0;
    };

    bool connectBatch(size_t first, size_t count);
    bool handleReadable(Connection& connection);
    // Bytes read, 0 when nothing was waiting, -1 when the connection is over.
    int readOnce(Connection& connection);
    void handleMessage(Connection& connection, const uint8_t* payload, size_t size, int64_t nowNs);
    void report();

    uint16_t port;
    int connectionCount;
    uint32_t frames;
    bool json;
    int epoll = -1;
    std::vector<Connection> connections;
    std::vector<uint32_t> cover; // connections that got each sequence number
    uint64_t malformed = 0, duplicates = 0, strays = 0, closed = 0;
    LatencyHistogram latencies;
};
