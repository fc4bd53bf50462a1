#include "metrics/metricsexporter.h"

#include "devices/networkedhostdevice.h"
#include "metrics/eventloopmonitor.h"
#include "metrics/metricnames.h"
#include "metrics/processcollector.h"

#include <QMetaEnum>

#include <civetweb.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cstring>

namespace {

// The order must match radioIndex(), which gives 0 for MRF and 1 for LoRa; onRadioStateChanged()
// writes to the same two positions directly.
const char* const RadioNames[] = {MetricNames::Mrf, MetricNames::Lora};

// Index into the per-radio arrays, or -1 for a frame of no radio.
int radioIndex(Radio::RadioType radio)
{
    return radio == Radio::MRF ? 0 : radio == Radio::LoRa ? 1 : -1;
}

// Where the event loop's lag usually lies, from well under a millisecond up to stalls.
const prometheus::Histogram::BucketBoundaries LagBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                         0.05,   0.1,   0.25,   0.5,   1,    2.5, 5};

// civetweb's own messages would add lines for every bad request; requests are answered, and
// that is enough.
int quiet(const mg_connection*, const char*)
{
    // A nonzero result tells civetweb that the message has been dealt with, so it does not log it
    // itself.
    return 1;
}

// civetweb's form of an address: "PORT", "IP:PORT" or "[IPV6]:PORT".
std::string portSpec(const ServerOptions::Address& address)
{
    if (address.host == QHostAddress(QHostAddress::Any))
        return std::to_string(address.port);
    // An IPv6 host needs the brackets, or its own colons could not be told from the one before the
    // port.
    const QString host = address.host.protocol() == QAbstractSocket::IPv6Protocol
                             ? '[' + address.host.toString() + ']'
                             : address.host.toString();
    return QStringLiteral("%1:%2").arg(host).arg(address.port).toStdString();
}

} // namespace

MetricsExporter::MetricsExporter(QObject* parent)
    : QObject(parent), registry(std::make_shared<prometheus::Registry>()), process(std::make_unique<ProcessCollector>())
{
    using namespace prometheus;
    clients = &BuildGauge().Name(MetricNames::Clients).Help("Connected WebSocket clients.").Register(*registry).Add({});
    auto& attachedFamily = BuildGauge()
                               .Name(MetricNames::RadioAttached)
                               .Help("Whether the radio's hardware is attached and open (1) or not (0).")
                               .Register(*registry);
    auto& receivedFamily = BuildCounter()
                               .Name(MetricNames::FramesReceived)
                               .Help("Frames received by the radio and passed on to the clients.")
                               .Register(*registry);
    auto& sentFamily = BuildCounter()
                           .Name(MetricNames::FramesTransmitted)
                           .Help("Frames handed to the radio's hardware for transmission.")
                           .Register(*registry);
    auto& dropFamily = BuildCounter()
                           .Name(MetricNames::FramesDropped)
                           .Help("Frames that went no further, on the way to the radio or from it, by reason.")
                           .Register(*registry);
    auto& depthFamily = BuildGauge()
                            .Name(MetricNames::TransmitQueueDepth)
                            .Help("Frames waiting in the radio's transmit queue.")
                            .Register(*registry);
    for (int radio = 0; radio < Radios; ++radio) {
        const Labels labels{{MetricNames::Radio, RadioNames[radio]}};
        attached[radio] = &attachedFamily.Add(labels);
        queueDepth[radio] = &depthFamily.Add(labels);
        received[radio] = &receivedFamily.Add(labels);
        sent[radio] = &sentFamily.Add(labels);
        for (int reason = 0; reason < DropReasons; ++reason)
            drops[radio][reason] = &dropFamily.Add(
                    {{MetricNames::Radio, RadioNames[radio]}, {MetricNames::Reason, MetricNames::DropReasons[reason]}});
    }
    auto& messageFamily = BuildCounter()
                              .Name(MetricNames::ClientMessages)
                              .Help("Messages received from clients, by command tag.")
                              .Register(*registry);
    const QMetaEnum tags = QMetaEnum::fromType<NetworkedHostDevice::CommandHeader>();
    for (int tag = 0; tag < Tags; ++tag)
        messages[tag] = &messageFamily.Add({{MetricNames::Tag, tags.valueToKey(tag)}});
    messages[Tags] = &messageFamily.Add({{MetricNames::Tag, MetricNames::UnknownTag}});
    auto& closedFamily = BuildCounter()
                             .Name(MetricNames::ClientsClosed)
                             .Help("Connections the gateway closed or refused, by reason.")
                             .Register(*registry);
    for (int reason = 0; reason < int(closed.size()); ++reason)
        closed[reason] = &closedFamily.Add({{MetricNames::Reason, MetricNames::CloseReasons[reason]}});
    lag = &BuildHistogram()
                   .Name(MetricNames::EventLoopLag)
                   .Help("How long work queued on the main event loop waited before it ran, in seconds.")
                   .Register(*registry)
                   .Add({}, LagBuckets);
    monitor = std::make_unique<EventLoopMonitor>([this](double seconds) { lag->Observe(seconds); });
}

MetricsExporter::~MetricsExporter()
{
    // Waits for the requests in progress; none may meet a half-destroyed exporter.
    if (http)
        mg_stop(http);
}

bool MetricsExporter::listen(const QVector<ServerOptions::Address>& addresses, QString* error)
{
    std::string ports;
    for (const ServerOptions::Address& address : addresses)
        ports += (ports.empty() ? "" : ",") + portSpec(address);
    // Every connection holds a worker until its request has come, so idle ones (a load
    // balancer's keep-alives) must neither take all of them nor keep them long: /healthz is
    // answered beside them.
    const std::string threads = std::to_string(HttpThreads);
    const std::string requestTimeout = std::to_string(RequestTimeoutMs);
    const char* options[] = {"listening_ports", ports.c_str(),
                             "num_threads", threads.c_str(),
                             "request_timeout_ms", requestTimeout.c_str(),
                             "enable_keep_alive", "no",
                             nullptr};
    mg_callbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.log_message = quiet;
    mg_init_library(0);
    http = mg_start(&callbacks, this, options);
    if (!http) {
        *error = QStringLiteral("cannot serve HTTP on %1").arg(QString::fromStdString(ports));
        return false;
    }
    mg_set_request_handler(http, MetricNames::MetricsPath, &MetricsExporter::onMetrics, this);
    mg_set_request_handler(http, MetricNames::HealthPath, &MetricsExporter::onHealth, this);
    return true;
}

// One label value for each reason, the last of which is Handshake.
static_assert(std::size(MetricNames::CloseReasons) == std::size_t(NetworkedHostDeviceServer::CloseReason::Handshake) + 1);

void MetricsExporter::watch(NetworkedHostDeviceServer& server)
{
    HostDevice& manager = server.hostDevice();
    connect(&server, &NetworkedHostDeviceServer::clientCountChanged, this,
            [this](int count) { clients->Set(count); });
    connect(&server, &NetworkedHostDeviceServer::messageReceived, this, &MetricsExporter::onMessage);
    connect(&server, &NetworkedHostDeviceServer::clientClosed, this,
            [this](NetworkedHostDeviceServer::CloseReason reason) { closed[std::size_t(reason)]->Increment(); });
    connect(&server.wirelessListener(), &WirelessListener::wirelessDataReceived, this,
            &MetricsExporter::onFrameReceived);
    connect(&manager, &HostDevice::deviceStateChanged, this, [this, &manager] { onRadioStateChanged(manager); });
    // On the device's thread: the counters take care of themselves.
    connect(&manager, &HostDevice::frameTransmitted, this,
            [this](Radio::RadioType radio) {
                if (prometheus::Counter* counter = transmitted(radio))
                    counter->Increment();
            },
            Qt::DirectConnection);
    connect(&manager, &HostDevice::frameDropped, this,
            [this](Radio::RadioType radio, AbstractHostDevice::DropReason reason) {
                if (prometheus::Counter* counter = dropped(radio, reason))
                    counter->Increment();
            },
            Qt::DirectConnection);
    connect(&manager, &HostDevice::transmitQueueChanged, this,
            [this](Radio::RadioType radio, int depth) {
                const int index = radioIndex(radio);
                if (index >= 0)
                    queueDepth[std::size_t(index)]->Set(depth);
            },
            Qt::DirectConnection);
    clients->Set(server.clientCount());
    onRadioStateChanged(manager);
}

std::string MetricsExporter::exposition() const
{
    std::vector<prometheus::MetricFamily> families = registry->Collect();
    // The families come in a fresh vector made for this call, so their contents can be moved out
    // rather than copied.
    for (prometheus::MetricFamily& family : process->collect())
        families.push_back(std::move(family));
    return prometheus::TextSerializer().Serialize(families);
}

// Probes are due every 100 ms, so the loop has to miss about ten in a row before this turns false.
// The monitor counts its own creation as a turn, which makes the first second healthy even before
// the loop runs.
bool MetricsExporter::healthy() const
{
    return monitor->turnedWithin(HealthyWithinMs);
}

// Sends the 405 reply itself when it returns false, so the caller must write nothing more and just
// return the status.
bool MetricsExporter::isGet(mg_connection* connection)
{
    const char* method = mg_get_request_info(connection)->request_method;
    if (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0)
        return true;
    mg_send_http_error(connection, 405, "%s", "only GET");
    return false;
}

int MetricsExporter::onMetrics(mg_connection* connection, void* self)
{
    if (!isGet(connection))
        return 405;
    const std::string page = static_cast<MetricsExporter*>(self)->exposition();
    // The length announced is the page's size in bytes and must match what is written next. The
    // nonzero status returned afterwards tells civetweb that the request has been handled.
    mg_send_http_ok(connection, "text/plain; version=0.0.4; charset=utf-8", static_cast<long long>(page.size()));
    mg_write(connection, page.data(), page.size());
    return 200;
}

int MetricsExporter::onHealth(mg_connection* connection, void* self)
{
    if (!isGet(connection))
        return 405;
    // This runs on an HTTP thread, so it can still answer while the event loop hangs.
    if (!static_cast<MetricsExporter*>(self)->healthy()) {
        mg_send_http_error(connection, 503, "%s", "event loop stalled");
        return 503;
    }
    mg_send_http_ok(connection, "text/plain; charset=utf-8", 2);
    mg_write(connection, "ok", 2);
    return 200;
}

void MetricsExporter::onFrameReceived(const AbstractHostDevice::WirelessData& data)
{
    const int radio = radioIndex(data.type);
    if (radio >= 0)
        received[std::size_t(radio)]->Increment();
}

// Asks the manager again instead of relying on the signal to say what changed, so repeated signals
// do no harm. Only device 0 of each type is looked at.
void MetricsExporter::onRadioStateChanged(HostDevice& manager)
{
    attached[0]->Set(manager.isOpen(HostDevice::DeviceType::Mrf, 0) ? 1 : 0);
    attached[1]->Set(manager.isOpen(HostDevice::DeviceType::Lora, 0) ? 1 : 0);
}

void MetricsExporter::onMessage(quint8 tag)
{
    // Tags 0 to 10 have a counter each; any higher one, say 200, is cut to 11, the position of the
    // unknown tag.
    messages[std::min<std::size_t>(tag, Tags)]->Increment();
}

prometheus::Counter* MetricsExporter::transmitted(Radio::RadioType radio) const
{
    const int index = radioIndex(radio);
    return index < 0 ? nullptr : sent[std::size_t(index)];
}

// LoRa with a reason of value 6 gives drops[1][6], labelled "filtered". A value of 7, or a frame
// of no radio, gives null, which callers must check before counting.
prometheus::Counter* MetricsExporter::dropped(Radio::RadioType radio, AbstractHostDevice::DropReason reason) const
{
    const int index = radioIndex(radio);
    const int why = int(reason);
    return index < 0 || why < 0 || why >= DropReasons ? nullptr : drops[std::size_t(index)][std::size_t(why)];
}
