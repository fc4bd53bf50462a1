#pragma once

#include "donglecontrol.h"
#include "latencyhistogram.h"
#include "processstats.h"
#include "serviceprobe.h"
#include "transmitlog.h"

#include "hostdevice/hostdeviceconfig.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoRaModuleSimulator;

// Runs the real gateway against both radio stand-ins and measures it from outside: frames
// fanned out to many clients, frames handed to each radio, CPU and memory from /proc.
class BenchDriver
{
public:
    struct Options
    {
        QString selfPath;    // this program, for client processes and the in-process fallback
        QString gatewayPath; // tovira-gateway
        QString fakehidPath; // libtovira-fakehid.so
        QList<int> clientCounts{1, 10, 100, 1000};
        QList<int> jsonClientCounts{100, 1000}; // fan-out to clients that speak JSON
        int configSamples = 20;                 // configurations over JSON, each answer timed
        int rate = 200;          // received frames per second
        int frames = 2000;       // per client count
        int idleSeconds = 60;
        int transmitSamples = 50;
        // The burst one client sends while others are served, and the round trips measured
        // while frames are pushed.
        int burstMrf = 1000;
        int burstLoRa = 10;
        int roundTrips = 2000;
        bool keep = false; // leave the working directory (gateway log) behind
        // Radios the received frames come from: the LoRa module, the dongle, or one after the other.
        bool viaLoRa = true;
        bool viaMrf = true;
        QString perfData;  // when set: perf records the gateway during the last fan-out into this file
        // The JSON measurements and the binary fan-out they are compared with, nothing else.
        bool onlyJson = false;
    };

    explicit BenchDriver(const Options& options);
    ~BenchDriver();
    int run();

private:
    struct FanOutRow
    {
        int clients = 0;
        bool mrf = false;
        bool json = false;
        uint32_t injected = 0;
        uint32_t broadcast = 0; // reached at least one client
        uint32_t complete = 0;  // reached every client
        uint64_t delivered = 0;
        uint64_t malformed = 0;
        uint64_t closed = 0;
        double seconds = 0;       // injecting
        double drainSeconds = 0;  // injecting until the gateway went quiet
        LatencyHistogram latency;
        double gatewayCpu = 0;
        double clientCpu = 0;
        long rssBeforeKb = 0;
        long rssConnectedKb = 0;
        long rssAfterKb = 0;
        bool ok = false;
    };

    // A client floods requests without reading while another one asks and waits, again and
    // again: the other's round trips, and whether every request of the flood was answered.
    struct FairnessRow
    {
        int requests = 0;
        int answered = 0;
        double seconds = 0;
        std::vector<int64_t> roundTripsNs;
        bool ok = false;
    };

    struct TransmitRow
    {
        QString radio;
        double p50LimitMs = 0;
        LatencyHistogram latency;
        LatencyHistogram loopHeld;
        int lost = 0;
    };

    // A JSON client configures both radios, again and again, and the reply is timed against
    // the moments the stand-ins got their settings.
    struct ConfigRow
    {
        int requested = 0;
        int failed = 0;                     // no reply, or not ok
        int unseen = 0;                     // a stand-in did not show new settings
        std::vector<int64_t> afterSettleNs; // reply less the later of the two stand-ins' moments
        std::vector<int64_t> roundTripNs;   // request to reply
        int mrfLater = 0;                   // configurations whose later radio was the dongle
        bool ok = false;
    };

    struct BurstRow
    {
        int sentMrf = 0;
        int sentLoRa = 0;
        int onAirMrf = 0;
        int onAirLoRa = 0;
        bool inOrder = true;
        double seconds = 0;      // first Command until the last frame reached its stand-in
        double longestLagMs = 0; // upper edge of the lag histogram's highest bucket in use; -1 unknown
        ServiceProbe::Results probe;
        bool ok = false;
    };

    bool prepare();
    bool startGateway();
    void stopGateway();
    bool waitForLog(const QStringList& texts, int timeoutMs);
    bool sendConfig(const HostDeviceConfig& config);
    bool configure();
    void measureIdle();
    // `profile`: perf records the gateway meanwhile (when asked for).
    FanOutRow fanOut(int clients, bool mrf, bool json, bool profile);
    ConfigRow configAnswers();
    void waitUntilQuiet(int maxMs);
    TransmitRow transmitLatency(bool lora, const QString& name, int samples, int pauseMs);
    // ConfigWrite with the LoRa module at these settings; true once module and dongle have them.
    bool setLoRa(int spreadingFactor, int bandwidth);
    BurstRow transmitBurst();
    ServiceProbe::Results roundTrips();
    ServiceProbe::Options probeOptions() const;
    // The event-loop lag histogram's cumulative buckets: upper edge in seconds, count.
    std::vector<std::pair<double, double>> lagBuckets() const;
    int countInLog(const QString& text);
    FairnessRow fairness();
    // Hands one received frame to the chosen stand-in.
    bool inject(uint32_t sequence, bool mrf);
    ProcessStats gatewayStats() const;
    void printReport();
    template <typename Line, typename Verdict>
    void printConfigAnswers(Line line, Verdict verdict) const;
    template <typename Line, typename Verdict>
    void printBurst(Line line, Verdict verdict) const;

    Options options;
    QTemporaryDir dir;
    std::unique_ptr<LoRaModuleSimulator> lora;
    QString fifoPath;
    int fifo = -1;
    DongleControl dongle;
    std::thread fifoReader;
    std::atomic<bool> stopReading{false};
    TransmitLog mrfLog;
    TransmitLog loraLog;

    QProcess gateway;
    uint16_t port = 23100;
    uint16_t metricsPort = 0; // 0: the gateway serves no metrics (the in-process fallback)
    QString gatewayNote;
    QString loadBefore;

    ProcessStats idleStart, idleEnd;
    double idleWall = 0;
    std::vector<FanOutRow> rows;
    std::vector<TransmitRow> transmits;
    FairnessRow fair;
    ConfigRow configs;
    BurstRow burst;
    ServiceProbe::Results pushedRoundTrips;
    long finalHwmKb = 0;
};
