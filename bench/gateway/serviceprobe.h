#pragma once

#include "blockingwebsocket.h"
#include "latencyhistogram.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// What clients that do not transmit see of the gateway while another one does: received
// frames injected at a steady rate through the dongle stand-in, with their latency and the
// gaps between them at a watching client; a client's Version round trips while those frames
// are pushed to it; and /healthz polled every 50 ms.
class ServiceProbe
{
public:
    struct Options
    {
        uint16_t port = 0;
        uint16_t metricsPort = 0; // 0: /healthz is not polled
        QString dongleSocket;
        int framesPerSecond = 50;
        int askEveryMs = 20; // Version requests, at random intervals around this
    };

    struct Results
    {
        uint32_t injected = 0;
        uint32_t seen = 0;              // at the watching client
        LatencyHistogram frameLatency;  // hand-over to the stand-in until the watcher has read it
        double longestGapMs = 0;        // between two frames at the watcher
        double longestGapAtS = 0;       // when it ended, from the start of the probe
        double longestAddedGapMs = 0;   // a gap less the pause between the two frames' injections
        uint32_t asked = 0;
        LatencyHistogram roundTrip;     // Version until its reply
        uint32_t healthPolls = 0;
        uint32_t healthFailures = 0;    // anything but 200
        bool ok = false;
    };

    explicit ServiceProbe(const Options& options);
    ~ServiceProbe();
    ServiceProbe(const ServiceProbe&) = delete;
    ServiceProbe& operator=(const ServiceProbe&) = delete;

    // False when a client cannot connect.
    bool start();
    uint32_t answered() const { return answers; }
    Results stop();

    // Status code of a GET on 127.0.0.1:port (-1 when there was no answer), the body in `body`.
    static int httpGet(uint16_t port, const char* path, std::string* body = nullptr);

private:
    void inject();
    void watch();
    void ask();
    void pollHealth();

    const Options options;
    BlockingWebSocket watcher;
    BlockingWebSocket asker;
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopWatching{false}; // later: the last frames injected are still on their way
    std::atomic<uint32_t> answers{0};
    std::vector<std::thread> threads;
    Results results;
    int64_t lastFrameNs = 0;
    int64_t lastSentNs = 0;
    int64_t startNs = 0;
};
