// tovira-mqttbench: measures the gateway's MQTT bridge from outside.
//
// Received 802.15.4 frames, each carrying a sequence number and the moment it was handed to the
// dongle stand-in, are injected at a fixed rate into the real tovira-gateway (stand-in
// preloaded); a subscriber on a mosquitto broker of the benchmark's own reads PREFIX/ID/rx/mrf
// and takes the latency from the frame's bytes. Then the broker alone: how many messages of
// that size it passes from one publisher to one and to ten subscribers.
#include "benchframe.h"
#include "donglecontrol.h"
#include "latencyhistogram.h"
#include "mosquittobroker.h"
#include "processstats.h"

#include "mrf/wirelesspacket.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <mosquitto.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

const char* const Usage =
        "usage: tovira-mqttbench [--rates 200,2000] [--seconds S] [--qos 0,1] [--gateway PATH] [--broker-messages N]\n"
        "  --rates LIST          frames per second injected into the dongle stand-in (default 200,2000)\n"
        "  --seconds S           length of each run (default 10)\n"
        "  --qos LIST            TOVIRA_MQTT_QOS of the runs (default 0,1)\n"
        "  --broker-messages N   messages for the broker-alone runs (default 200000; 0 skips them)\n"
        "  --gateway PATH        the gateway to measure (default: tovira-gateway next to this program)\n";

// Published by gatewayRuns as the gateway's configuration; frames are injected only after the
// gateway's state message says that the dongle is attached.
const QByteArray RadioConfig = R"({"mrf": {"mac": "000000feffa30400", "pan": 4660, "address": 12288, "channel": 11,
    "receptionMode": 0, "frameControlFilter": 0}, "lora": {"frequency": 868000000, "power": 14, "bandwidth": 9,
    "spreadingFactor": 7, "codingRate": 1, "preambleLength": 8, "address": "0030"}})";

// The value is the argument after the first match of `name`. The loop stops one short of the end,
// so a name given last, without a value, yields the fallback.
std::string option(int argc, char** argv, const char* name, const std::string& fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    return fallback;
}

// "200,2000" gives 200 and 2000. Empty items are dropped, and an item that is not a number becomes
// 0.
QList<int> numbers(const std::string& list)
{
    QList<int> result;
    for (const QString& item : QString::fromStdString(list).split(QLatin1Char(','), Qt::SkipEmptyParts))
        result.append(item.toInt());
    return result;
}

// Sleeps to an absolute time on the monotonic clock, split into seconds and nanoseconds:
// 1500000000 becomes 1 s and 500000000 ns. An interrupted sleep can therefore be repeated with the
// same argument, and a time already past returns at once. clock_nanosleep returns its error
// instead of setting errno.
void sleepUntil(int64_t ns)
{
    timespec at{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// A libmosquitto client with its own thread; every message goes to `onMessage`.
class Client
{
public:
    // Called on libmosquitto's thread, so whatever it touches needs a lock or an atomic. Set it
    // before connect(), which starts that thread.
    std::function<void(const mosquitto_message*)> onMessage;

    Client()
    {
        // Without an id the library makes one up, which it allows only with a clean session.
        // `this` comes back as the second argument of the callbacks.
        mosq = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    }
    ~Client()
    {
        // The order matters: the disconnect lets the network thread end, the unforced stop joins
        // it, and only then can the handle be freed. After this no callback can run.
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }
    bool connect(int port)
    {
        // Both callbacks are in place before the network thread starts. The lambdas capture
        // nothing, since the C interface takes plain function pointers; the object comes through
        // `self`.
        mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* client = static_cast<Client*>(self);
            if (client->onMessage)
                client->onMessage(m);
        });
        mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Client*>(self)->subscribed = true;
        });
        // Success means that the connection was opened and the thread runs; the broker's answer
        // comes later, on that thread. subscribe() is what waits for a reply.
        return mosquitto_connect(mosq, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS
               && mosquitto_loop_start(mosq) == MOSQ_ERR_SUCCESS;
    }
    bool subscribe(const char* topic, int qos)
    {
        // Cleared before the request goes out: the acknowledgement may arrive on the network
        // thread before mosquitto_subscribe has returned, and clearing it afterwards would lose
        // it.
        subscribed = false;
        return mosquitto_subscribe(mosq, nullptr, topic, qos) == MOSQ_ERR_SUCCESS
               && QTest::qWaitFor([this] { return subscribed.load(); }, 10000);
    }
    mosquitto* mosq = nullptr;
    std::atomic<bool> subscribed{false};
};

// What the subscriber saw of one run.
struct Tally
{
    std::mutex mutex;
    // One entry per sequence number, 0 or 1, so that their sum is the number of different frames
    // received.
    std::vector<uint8_t> seen;
    LatencyHistogram latency;
    uint64_t messages = 0;

    void reset(size_t frames)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.assign(frames, 0);
        latency = LatencyHistogram();
        messages = 0;
    }
    // Takes the mutex itself, as it is polled while the network thread is still adding frames; a
    // caller must not hold it already.
    uint64_t distinct()
    {
        std::lock_guard<std::mutex> lock(mutex);
        uint64_t count = 0;
        for (uint8_t s : seen)
            count += s ? 1 : 0;
        return count;
    }
};

// The frame's bytes from the JSON of rx/mrf, without a JSON parser in the way of the clock.
void takeFrame(const mosquitto_message* m, Tally& tally)
{
    // Read before any parsing or locking, so that neither counts as latency.
    const int64_t now = BenchFrame::monotonicNs();
    const std::string payload(static_cast<const char*>(m->payload), size_t(m->payloadlen));
    const size_t at = payload.find("\"bytes\":\"");
    if (at == std::string::npos)
        return;
    // The 9 characters of the search text are skipped, which leaves `start` on the first hex
    // digit.
    const size_t start = at + 9;
    const size_t end = payload.find('"', start);
    const QByteArray frame = QByteArray::fromHex(QByteArray::fromStdString(payload.substr(start, end - start)));
    uint32_t sequence = 0;
    int64_t sentNs = 0;
    if (!BenchFrame::read(1, reinterpret_cast<const uint8_t*>(frame.constData()), size_t(frame.size()), sequence,
                          sentNs))
        return;
    std::lock_guard<std::mutex> lock(tally.mutex);
    ++tally.messages;
    // Only the first copy of a frame gives a latency. A repeated one raises `messages` alone, and
    // the report takes duplicates from that difference: 2003 messages with 2000 frames seen are 3
    // duplicates.
    if (sequence < tally.seen.size() && !tally.seen[sequence]) {
        tally.seen[sequence] = 1;
        tally.latency.add(now - sentNs);
    }
}

// Starts one gateway and uses it for every rate in turn. False means that a run could not be set
// up or an injection failed; lost frames do not make it false, they show in the printed count. On
// an early return the QProcess destructor kills the gateway, before `dir`, declared earlier,
// removes its files.
bool gatewayRuns(const QString& gatewayPath, const QString& fakehid, const MosquittoBroker& broker, int qos,
                 const QList<int>& rates, int seconds)
{
    QTemporaryDir dir;
    QProcess gateway;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_PRELOAD", fakehid);
    env.insert("TOVIRA_FAKEHID_CONTROL", dir.filePath("dongle.sock"));
    env.insert("TOVIRA_LORA_PORTS", dir.filePath("no-lora-module"));
    env.insert("TOVIRA_MQTT_URL", broker.url());
    env.insert("TOVIRA_GATEWAY_ID", "bench");
    env.insert("TOVIRA_MQTT_QOS", QString::number(qos));
    gateway.setProcessEnvironment(env);
    gateway.setProcessChannelMode(QProcess::MergedChannels);
    // Output goes to a file, as nobody here reads a pipe while the gateway runs.
    gateway.setStandardOutputFile(dir.filePath("gateway.log"));
    gateway.start(gatewayPath, QStringList());
    if (!gateway.waitForStarted(10000)) {
        std::fprintf(stderr, "mqttbench: cannot start %s\n", qPrintable(gatewayPath));
        return false;
    }

    // `tally` and `open` are declared before the subscriber and so outlive it: its destructor
    // joins the thread that uses them.
    Tally tally;
    std::atomic<bool> open{false};
    Client subscriber;
    subscriber.onMessage = [&](const mosquitto_message* m) {
        // Each state message sets the flag anew, so it follows the latest one. Everything else
        // under the wildcard goes to takeFrame, which drops messages without a bytes field, such
        // as the configuration published below.
        if (std::strcmp(m->topic, "tovira/bench/state") == 0)
            open = std::strstr(static_cast<const char*>(m->payload), "\"mrf\":{\"attached\":true}") != nullptr;
        else
            takeFrame(m, tally);
    };
    if (!subscriber.connect(broker.port()) || !subscriber.subscribe("tovira/bench/#", qos)) {
        std::fprintf(stderr, "mqttbench: the subscriber cannot reach the broker\n");
        return false;
    }
    mosquitto_publish(subscriber.mosq, nullptr, "tovira/bench/config", RadioConfig.size(), RadioConfig.constData(), 1,
                      true); // retained: the gateway may not have subscribed yet
    DongleControl dongle;
    // The control socket is tried only once the gateway has reported the dongle attached.
    if (!QTest::qWaitFor([&] { return open.load(); }, 20000)
        || !dongle.open(dir.filePath("dongle.sock"))) {
        std::fprintf(stderr, "mqttbench: the gateway did not open its dongle\n");
        return false;
    }

    for (int rate : rates) {
        const uint32_t frames = uint32_t(rate * seconds);
        tally.reset(frames);
        const ProcessStats before = ProcessStats::of(pid_t(gateway.processId()));
        const int64_t start = BenchFrame::monotonicNs();
        const int64_t interval = 1000000000LL / rate;
        for (uint32_t n = 0; n < frames; ++n) {
            // Every frame is due at a time counted from the start, not from the frame before, so a
            // late one does not delay the rest. At 200 frames/s the interval is 5000000 ns and
            // frame 400 is due after 2 s; frames already overdue go out without a pause.
            sleepUntil(start + int64_t(n) * interval);
            // The time stamp is taken after the sleep, so the latency leaves out how late the
            // sender itself woke.
            const std::string frame = BenchFrame::make("\x31\x00", "\x30\x00", n, BenchFrame::monotonicNs());
            if (!dongle.injectReceived(QByteArray::fromStdString(frame.substr(4)), uint8_t(n))) {
                std::fprintf(stderr, "mqttbench: the dongle stand-in refused a frame\n");
                return false;
            }
        }
        // Taken before the wait for stragglers, so that the wait does not lower the rate. That
        // wait ends early once every frame has been seen, and a lost frame costs the full 5 s.
        const double sent = double(BenchFrame::monotonicNs() - start) / 1e9;
        (void)QTest::qWaitFor([&] { return tally.distinct() == frames; }, 5000);
        const ProcessStats after = ProcessStats::of(pid_t(gateway.processId()));
        // Locked only now, since distinct() above takes the same mutex. Held through the printing,
        // because late messages may still change the tally.
        std::lock_guard<std::mutex> lock(tally.mutex);
        uint64_t got = 0;
        for (uint8_t s : tally.seen)
            got += s;
        // The gateway's share is CPU time over sending time: 2.5 s used in 10 s prints as 25 %.
        // Several busy threads can take it above 100.
        std::printf("QoS %d, %5d frames/s: %llu/%u frames reached the subscriber (%.0f/s over %.1f s); "
                    "latency p50 %.2f ms, p99 %.2f ms, max %.1f ms; %llu duplicates; gateway %.0f %% of a core\n",
                    qos, rate, static_cast<unsigned long long>(got), frames, double(got) / sent, sent,
                    tally.latency.percentileMs(0.5), tally.latency.percentileMs(0.99), tally.latency.maxMs(),
                    static_cast<unsigned long long>(tally.messages - got),
                    100.0 * (after.cpuSeconds - before.cpuSeconds) / sent);
        std::fflush(stdout);
    }
    gateway.kill();
    gateway.waitForFinished(5000);
    return true;
}

// One publisher as fast as the broker takes it, `subscribers` readers; messages of the size a
// received frame's JSON has.
void brokerRun(const MosquittoBroker& broker, pid_t brokerPid, int qos, int subscribers, int messages)
{
    std::vector<std::unique_ptr<Client>> readers;
    std::atomic<uint64_t> received{0};
    // The readers subscribe before the first publish: the messages are not retained, so a later
    // subscriber would miss the earlier ones.
    for (int i = 0; i < subscribers; ++i) {
        readers.push_back(std::make_unique<Client>());
        readers.back()->onMessage = [&received](const mosquitto_message*) { ++received; };
        if (!readers.back()->connect(broker.port()) || !readers.back()->subscribe("load/#", qos)) {
            std::fprintf(stderr, "mqttbench: a subscriber cannot reach the broker\n");
            return;
        }
    }
    Client publisher;
    if (!publisher.connect(broker.port()))
        return;
    // Lets up to 1000 messages await acknowledgement at once, which matters for QoS 1 and 2; QoS 0
    // has no acknowledgements.
    mosquitto_max_inflight_messages_set(publisher.mosq, 1000);
    const std::string payload(360, 'x');
    // Each subscriber gets its own copy: 20000 messages to 10 subscribers are 200000 deliveries.
    const uint64_t expected = uint64_t(messages) * uint64_t(subscribers);
    const ProcessStats before = ProcessStats::of(brokerPid);
    const int64_t start = BenchFrame::monotonicNs();
    // In windows, so that the library's queue stays small and the count is of the broker.
    for (int n = 0; n < messages; ++n) {
        mosquitto_publish(publisher.mosq, nullptr, "load/gateway/rx/mrf", int(payload.size()), payload.data(), qos, false);
        // Checked once per 1000 messages, it holds the publisher while the readers are on average
        // more than 20000 messages behind. With one reader, n = 24999 waits until 4999 have
        // arrived; a run of 20000 messages never waits.
        if (n % 1000 == 999) {
            while (received.load() + uint64_t(subscribers) * 20000 < uint64_t(n) * uint64_t(subscribers))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    (void)QTest::qWaitFor([&] { return received.load() >= expected; }, 60000);
    // Runs until the last delivery or the 60 s limit, so both printed rates cover publishing and
    // draining together.
    const double seconds = double(BenchFrame::monotonicNs() - start) / 1e9;
    const ProcessStats after = ProcessStats::of(brokerPid);
    std::printf("Broker alone, QoS %d, 1 publisher -> %2d subscribers: %llu/%llu deliveries in %.2f s: %.0f msgs/s "
                "in, %.0f deliveries/s out; broker %.0f %% of a core, RSS %ld KB\n",
                qos, subscribers, static_cast<unsigned long long>(received.load()),
                static_cast<unsigned long long>(expected), seconds, double(messages) / seconds,
                double(received.load()) / seconds, 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds,
                after.rssKb);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s", Usage);
            return 0;
        }
    }
    // Must come before the first Client, whose constructor already calls the library.
    mosquitto_lib_init();
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).absolutePath();
    const QString gatewayPath = QString::fromStdString(option(argc, argv, "--gateway", qPrintable(self + "/tovira-gateway")));
    const QString fakehid = QDir(self + "/../lib").absoluteFilePath("libtovira-fakehid.so");
    const QList<int> rates = numbers(option(argc, argv, "--rates", "200,2000"));
    const QList<int> qosList = numbers(option(argc, argv, "--qos", "0,1"));
    const int seconds = std::stoi(option(argc, argv, "--seconds", "10"));
    const int brokerMessages = std::stoi(option(argc, argv, "--broker-messages", "200000"));

    std::printf("Received MRF frames injected into the dongle stand-in at a fixed rate, %d s per run, to one MQTT "
                "subscriber of PREFIX/ID/rx/mrf\n(latency: from handing the frame to the stand-in to the subscriber "
                "reading its message)\n", seconds);
    for (int qos : qosList) {
        // A new broker for each QoS, so that the configuration retained by one run cannot reach
        // the gateway of the next.
        MosquittoBroker broker;
        if (!broker.start()) {
            std::fprintf(stderr, "mqttbench: %s\n", qPrintable(broker.errorString()));
            return 1;
        }
        if (!gatewayRuns(gatewayPath, fakehid, broker, qos, rates, seconds))
            return 1;
    }
    if (brokerMessages > 0) {
        for (int qos : qosList) {
            for (int subscribers : {1, 10}) {
                MosquittoBroker broker;
                if (!broker.start()) {
                    std::fprintf(stderr, "mqttbench: %s\n", qPrintable(broker.errorString()));
                    return 1;
                }
                // Dividing by the subscribers keeps the deliveries about equal: by default 200000
                // messages go to one reader, or 20000 to each of ten.
                brokerRun(broker, pid_t(broker.processId()), qos, subscribers, brokerMessages / subscribers);
            }
        }
    }
    return 0;
}
