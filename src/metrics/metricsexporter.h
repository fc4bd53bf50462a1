#pragma once

#include "hostdevice/abstracthostdevice.h"
#include "metrics/metricnames.h"
#include "server/networkedhostdeviceserver.h"
#include "server/serveroptions.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <array>
#include <iterator>
#include <memory>

struct mg_connection;
struct mg_context;
class EventLoopMonitor;
class ProcessCollector;

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
} // namespace prometheus

// Counts what the gateway does and serves it over HTTP: GET /metrics in the Prometheus text
// format, GET /healthz answering whether the event loop has turned within the last second.
// It learns everything from the signals of the server, the listener and the manager; HTTP is
// served on threads of its own.
class MetricsExporter : public QObject
{
    Q_OBJECT
public:
    static constexpr int HealthyWithinMs = 1000;
    // Connections served at once, and how long one may take to send its request.
    static constexpr int HttpThreads = 16;
    static constexpr int RequestTimeoutMs = 5000;

    explicit MetricsExporter(QObject* parent = nullptr);
    ~MetricsExporter() override;

    // Starts serving on the addresses; false with `error` (naming the address) when one
    // cannot be had.
    bool listen(const QVector<ServerOptions::Address>& addresses, QString* error);
    // Connects to everything the server reaches; call once.
    void watch(NetworkedHostDeviceServer& server);

    // The page /metrics serves.
    std::string exposition() const;
    bool healthy() const;

private:
    static int onMetrics(mg_connection* connection, void* self);
    static int onHealth(mg_connection* connection, void* self);
    static bool isGet(mg_connection* connection);

    void onFrameReceived(const AbstractHostDevice::WirelessData& data);
    void onRadioStateChanged(HostDevice& manager);
    void onMessage(quint8 tag);
    prometheus::Counter* transmitted(Radio::RadioType radio) const;
    prometheus::Counter* dropped(Radio::RadioType radio, AbstractHostDevice::DropReason reason) const;

    static constexpr int Radios = 2; // MRF, LoRa
    static constexpr int DropReasons = 7;
    static constexpr int Tags = 11;

    std::shared_ptr<prometheus::Registry> registry;
    std::unique_ptr<ProcessCollector> process;
    prometheus::Gauge* clients = nullptr;
    std::array<prometheus::Gauge*, Radios> attached{};
    std::array<prometheus::Counter*, Radios> received{};
    std::array<prometheus::Counter*, Radios> sent{};
    std::array<prometheus::Gauge*, Radios> queueDepth{};
    std::array<std::array<prometheus::Counter*, DropReasons>, Radios> drops{};
    std::array<prometheus::Counter*, Tags + 1> messages{}; // the last for unknown tags
    std::array<prometheus::Counter*, std::size(MetricNames::CloseReasons)> closed{};
    prometheus::Histogram* lag = nullptr;
    std::unique_ptr<EventLoopMonitor> monitor;
    mg_context* http = nullptr;
};
