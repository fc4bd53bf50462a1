#pragma once

#include <cstdint>
#include <string>

// A plain blocking WebSocket client for the benchmark's own requests (configuration, frames to
// transmit); no event loop, so the driver can time exactly what it does.
class BlockingWebSocket
{
public:
    BlockingWebSocket() = default;
    ~BlockingWebSocket();
    BlockingWebSocket(const BlockingWebSocket&) = delete;
    BlockingWebSocket& operator=(const BlockingWebSocket&) = delete;

    // Connects to 127.0.0.1 and completes the handshake; with `subprotocol`, offers it and
    // fails unless the gateway takes it.
    bool open(uint16_t port, int timeoutMs, const std::string& subprotocol = std::string());
    void close();
    bool isOpen() const { return fd >= 0; }

    bool sendBinary(const std::string& message);
    bool sendText(const std::string& message);
    // Bytes that are already frames, all of them, however long the kernel takes.
    bool sendRaw(const std::string& bytes);
    // The next binary message, or text message once a subprotocol was taken; false on
    // time-out or a closed connection.
    bool receive(std::string& message, int timeoutMs);
    // Throws away whatever has arrived, without waiting.
    void drain();

private:
    bool fill(int timeoutMs);
    bool takeMessage(std::string& message);

    int fd = -1;
    uint8_t messageOpcode = 0;
    std::string buffer;
};
