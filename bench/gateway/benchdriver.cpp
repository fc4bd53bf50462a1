#include "benchdriver.h"

#include "benchframe.h"
#include "blockingwebsocket.h"
#include "devices/wireprotocol.h"
#include "hostdevice/common_enums.h"
#include "hostdevice/hostdeviceconfig.h"
#include "loramodulesimulator.h"
#include "mrf/wirelesspacket.h"
#include "rawwebsocket.h"
#include "server/jsoncontract.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTcpServer>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <tuple>

namespace {

// Both addresses hold a zero byte first, so they are passed on with an explicit length of 2; read
// as C strings they would be empty.
const char LoRaNode[2] = {0x00, 0x31};    // the sender of received frames
const char LoRaGateway[2] = {0x00, 0x30}; // the address the gateway is configured with

// Takes an absolute deadline on CLOCK_MONOTONIC; one that has already passed returns at once,
// which lets fanOut catch up after a late frame.
void sleepUntil(int64_t ns)
{
    // 1500000000 ns becomes 1 s and 500000000 ns; the nanosecond part has to stay below one
    // second.
    timespec until{time_t(ns / 1000000000), long(ns % 1000000000)};
    // clock_nanosleep returns its error instead of setting errno. After a signal the same deadline
    // is used again, so interruptions do not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void sleepMs(int ms)
{
    sleepUntil(BenchFrame::monotonicNs() + int64_t(ms) * 1000000);
}

double msSince(int64_t startNs)
{
    return double(BenchFrame::monotonicNs() - startNs) / 1e6;
}

// Listens on all interfaces for a moment to find out. The probe's destructor closes the socket
// again, which leaves the port for the gateway to take.
bool portIsFree(uint16_t port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, port);
}

uint16_t freePort()
{
    QTcpServer probe;
    // Port 0 lets the kernel pick an unused port, which serverPort() then reports.
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

QString cpuModel()
{
    QFile cpuinfo("/proc/cpuinfo");
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        // /proc/cpuinfo repeats the line for the CPUs, and the first one is taken. On
        // architectures that have no "model name" line the result is "unknown".
        for (const QByteArray& line : cpuinfo.readAll().split('\n')) {
            if (line.startsWith("model name"))
                return QString::fromLatin1(line.mid(line.indexOf(':') + 1).trimmed());
        }
    }
    return "unknown";
}

QString loadAverage()
{
    QFile loadavg("/proc/loadavg");
    if (!loadavg.open(QIODevice::ReadOnly))
        return "unknown";
    // The file reads like "0.52 0.58 0.59 1/977 12345"; the first three fields are the averages
    // over 1, 5 and 15 minutes.
    return QString::fromLatin1(loadavg.readAll()).split(' ').mid(0, 3).join(' ');
}

// Reads lines from a child until one starts with `prefix`; false on time-out or exit.
bool readLineStarting(QProcess& process, const char* prefix, QByteArray& line, int timeoutMs)
{
    // The time limit covers the whole call, not a single line, and is looked at again after waits
    // of up to 200 ms. An empty prefix accepts the next line whatever it says, which fanOut uses
    // to read results.
    const int64_t start = BenchFrame::monotonicNs();
    while (msSince(start) < timeoutMs) {
        while (process.canReadLine()) {
            line = process.readLine().trimmed();
            if (line.startsWith(prefix))
                return true;
            if (line.startsWith("FAILED"))
                std::fprintf(stderr, "client: %s\n", line.constData());
        }
        // Looked at only after the buffered lines are used up, so that the last output of a child
        // that has just exited is still read.
        if (process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(200);
    }
    return false;
}

// The radios' configuration: the LoRa module's fast settings, the gateway as node 0030.
HostDeviceConfig benchConfig()
{
    HostDeviceConfig config;
    config.lora = LoRaModuleSimulator::defaultSettings();
    config.lora.address = QByteArray(LoRaGateway, 2);
    return config;
}

// Frames to transmit: to node 0031, and an 802.15.4 frame in the dongle's transmit form.
QByteArray loraTransmitFrame(const QByteArray& payload)
{
    // The sender's address goes first, then the destination's: "bench tx 0" becomes 00 30 00 31
    // and the ten payload bytes, 14 bytes in all.
    return QByteArray(LoRaGateway, 2) + QByteArray(LoRaNode, 2) + payload;
}

QByteArray mrfTransmitFrame(int sequence, const QByteArray& payload)
{
    WirelessPacket packet(WirelessPacket::ShortAddress);
    // The sequence number is one byte and wraps, 256 giving 0 again. Callers also write the full
    // number into the payload, which keeps later frames distinguishable.
    packet.seqNumber = uint8_t(sequence);
    packet.destPan = packet.srcPan = QByteArray("\x34\x12", 2);
    packet.destMac = QByteArray("\x02\x00", 2);
    packet.srcMac = QByteArray("\x01\x00", 2);
    packet.payload = payload;
    return packet.toTXBytes();
}

QString mb(long kb)
{
    return QString::number(double(kb) / 1024.0, 'f', 1) + " MB";
}

QString ms(double value)
{
    // Two decimals below 10 ms and one from there on: 3.456 gives "3.46", 12.34 gives "12.3".
    return QString::number(value, 'f', value < 10 ? 2 : 1);
}

// "> 100" where the histogram's bins end.
QString percentile(const LatencyHistogram& histogram, double fraction)
{
    const double value = histogram.percentileMs(fraction);
    const double binsEndMs = double(LatencyHistogram::BinNs * int64_t(LatencyHistogram::Bins)) / 1e6;
    return value > binsEndMs ? QString("> %1").arg(binsEndMs) : ms(value);
}

// The sample at `fraction` of sorted samples, in ms.
double sortedMs(const std::vector<int64_t>& sorted, double fraction)
{
    // Needs at least one sample, which callers check first. With 200 samples, 0.5 picks index 100
    // and 0.99 index 198; 1 would give 200 and is held to 199, the maximum.
    return double(sorted[std::min(sorted.size() - 1, size_t(fraction * double(sorted.size())))]) / 1e6;
}

std::string subprotocol()
{
    return std::string(JsonContract::Subprotocol.data(), size_t(JsonContract::Subprotocol.size()));
}

} // namespace

// The directory holds the gateway's log, the sockets' paths and the pipe. It goes away with the
// driver unless asked to stay; run() also keeps it when the radios do not attach, because its
// error message points to the log there.
BenchDriver::BenchDriver(const Options& options) : options(options)
{
    dir.setAutoRemove(!options.keep);
}

// The order matters: the reader thread polls the pipe, so it has to be joined before the
// descriptor is closed, and a std::thread still joinable at its destruction would end the program.
// The thread sees the flag within about 100 ms, its poll time-out. After an early failure in
// prepare() there is no thread to join.
BenchDriver::~BenchDriver()
{
    stopGateway();
    stopReading = true;
    if (fifoReader.joinable())
        fifoReader.join();
    if (fifo >= 0)
        ::close(fifo);
}

// Returns 1 only when the set-up fails. Missed targets and measurements that did not complete show
// up in the report and still give 0.
int BenchDriver::run()
{
    loadBefore = loadAverage();
    std::printf("Gateway benchmark: %ld CPUs (%s), Linux %s, load average %s\n", sysconf(_SC_NPROCESSORS_ONLN),
                qPrintable(cpuModel()), qPrintable(QSysInfo::kernelVersion()), qPrintable(loadBefore));
    std::fflush(stdout);
    if (!prepare() || !startGateway())
        return 1;
    if (!configure()) {
        std::fprintf(stderr, "bench: the radios did not attach; gateway log: %s\n", qPrintable(dir.filePath("gateway.log")));
        dir.setAutoRemove(false);
        return 1;
    }
    // Measured before any client has connected, because the memory per client is later worked out
    // against this figure.
    if (!options.onlyJson)
        measureIdle();
    // Radio by radio, binary clients, then JSON ones; the last run is the one profiled.
    std::vector<std::tuple<int, bool, bool>> runs;
    // With client counts 1 and 100 and JSON count 100 the runs are LoRa 1, LoRa 100, LoRa 100
    // JSON, then the same three for MRF. A radio that is not asked for is left out.
    for (bool mrf : {false, true}) {
        if (mrf ? !options.viaMrf : !options.viaLoRa)
            continue;
        for (int clients : options.clientCounts)
            runs.emplace_back(clients, mrf, false);
        for (int clients : options.jsonClientCounts)
            runs.emplace_back(clients, mrf, true);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto [clients, mrf, json] = runs[i];
        // The last argument is true for the final run alone, the one that perf may record.
        rows.push_back(fanOut(clients, mrf, json, i + 1 == runs.size()));
    }
    if (options.configSamples > 0)
        configs = configAnswers();
    if (!options.onlyJson) {
        transmits.push_back(transmitLatency(false, "MRF", options.transmitSamples, 20));
        // The numbers are the spreading factor and the module's bandwidth code; 7 stands for the
        // 125 kHz in the label and 6 below for 62.5 kHz. If the radios do not take the settings,
        // the row is missing from the report.
        if (setLoRa(7, 7))
            transmits.push_back(transmitLatency(true, "LoRa SF7/125 kHz", options.transmitSamples, 20));
        // A frame spends about two seconds on air at these settings, so at most 20 samples are
        // taken, and without an extra pause.
        if (setLoRa(12, 6))
            transmits.push_back(transmitLatency(true, "LoRa SF12/62.5 kHz", std::min(options.transmitSamples, 20), 0));
        burst = transmitBurst();
        // transmitBurst leaves the module at SF12; it goes back to a short air time before the
        // round trips are measured.
        setLoRa(7, 9);
        pushedRoundTrips = roundTrips();
        fair = fairness();
    }
    // Has to be read while the process is alive, since the figures are looked up by its process
    // id.
    finalHwmKb = gatewayStats().hwmKb;
    stopGateway();
    printReport();
    if (options.keep)
        std::printf("\nKept %s (gateway.log)\n", qPrintable(dir.path()));
    return 0;
}

// Creates what the gateway's environment will point to: the simulator's terminal and the pipe. On
// failure it reports the reason and returns false, and the destructor clears up whatever was
// already made.
bool BenchDriver::prepare()
{
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench: no temporary directory\n");
        return false;
    }
    LoRaModuleSimulator::Options simulated;
    simulated.linkPath = dir.filePath("lora");
    lora = std::make_unique<LoRaModuleSimulator>(simulated);
    // Installed before start(), so that the first event already finds it. A line "TX 00300031..."
    // is logged without its first three characters, as the bare hex that the measurements compare
    // with.
    lora->setEventHandler([this](const QString& line) {
        if (line.startsWith("TX "))
            loraLog.add(line.mid(3).toStdString());
    });
    if (!lora->start()) {
        std::fprintf(stderr, "bench: LoRa simulator: %s\n", qPrintable(lora->errorString()));
        return false;
    }

    // The dongle stand-in appends every frame it puts on air to this pipe, one hex line each.
    fifoPath = dir.filePath("mrf-frames");
    // O_NONBLOCK lets the open succeed although nobody writes yet; a blocking open would wait for
    // a writer, and the gateway that carries it is started later. If mkfifo fails, the open is not
    // tried.
    if (::mkfifo(QFile::encodeName(fifoPath).constData(), 0600) != 0
        || (fifo = ::open(QFile::encodeName(fifoPath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        std::fprintf(stderr, "bench: cannot make the pipe %s\n", qPrintable(fifoPath));
        return false;
    }
    fifoReader = std::thread([this] {
        std::string partial;
        char chunk[4096];
        while (!stopReading) {
            // The time-out bounds how long a quiet pipe can keep the thread from seeing
            // stopReading.
            pollfd readable{fifo, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0)
                continue;
            const ssize_t got = ::read(fifo, chunk, sizeof chunk);
            // With no writer, read() returns 0 and poll() keeps reporting a hang-up at once, so
            // without the sleep this loop would spin on a CPU that is being measured.
            if (got <= 0) {
                sleepMs(50); // no writer (yet, or any more)
                continue;
            }
            partial.append(chunk, size_t(got));
            size_t end;
            // One read may hold several lines or end in the middle of one. From "ab12\ncd" the
            // line "ab12" is logged and "cd" stays until the rest of it arrives.
            while ((end = partial.find('\n')) != std::string::npos) {
                mrfLog.add(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
        }
    });
    return true;
}

// Prefers the gateway program on port 23100. If that port is taken, this same executable runs the
// server through its "serve" command on another port. Returns true once the log says that it
// listens.
bool BenchDriver::startGateway()
{
    QString program = options.gatewayPath;
    QStringList arguments;
    if (portIsFree(23100)) {
        gatewayNote = "tovira-gateway listening on port 23100";
        if (qEnvironmentVariableIsSet("TOVIRA_BENCH_NETNS"))
            gatewayNote += " in a private network namespace (the machine's port 23100 was busy)";
    } else {
        port = freePort();
        program = options.selfPath;
        arguments = QStringList{"serve", "--port", QString::number(port)};
        gatewayNote = QString("port 23100 is busy (another gateway runs here), so the same server ran in "
                              "tovira-bench's gateway mode on port %1").arg(port);
        std::printf("Note: %s\n", qPrintable(gatewayNote));
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_PRELOAD", options.fakehidPath);
    environment.insert("TOVIRA_FAKEHID_CONTROL", dir.filePath("dongle.sock"));
    environment.insert("TOVIRA_FAKEHID_LOG", fifoPath);
    environment.insert("TOVIRA_LORA_PORTS", lora->portPath());
    // Empty arguments mean the gateway program itself. Only it is given a metrics address;
    // elsewhere a metricsPort of 0 is read as "no metrics" and the measures that need them are
    // reported as missed.
    if (arguments.isEmpty()) {
        metricsPort = freePort();
        environment.insert("TOVIRA_METRICS", QString("127.0.0.1:%1").arg(metricsPort));
    }
    gateway.setProcessEnvironment(environment);
    // Both output streams end up in gateway.log, which waitForLog and countInLog search to follow
    // what the gateway does.
    gateway.setProcessChannelMode(QProcess::MergedChannels);
    gateway.setStandardOutputFile(dir.filePath("gateway.log"));
    gateway.start(program, arguments);
    if (!gateway.waitForStarted(10000)) {
        std::fprintf(stderr, "bench: cannot start %s: %s\n", qPrintable(program), qPrintable(gateway.errorString()));
        return false;
    }
    // The space after the number belongs to the match: without it, waiting for port 2310 would
    // also be satisfied by "Port: 23100".
    if (!waitForLog({QString("Port: %1 ").arg(port)}, 15000)) {
        std::fprintf(stderr, "bench: the gateway is not listening on port %u\n", port);
        return false;
    }
    return true;
}

// Asks with SIGTERM and kills after five seconds. Calling it again does nothing, which run() and
// the destructor rely on.
void BenchDriver::stopGateway()
{
    if (gateway.state() == QProcess::NotRunning)
        return;
    gateway.terminate();
    if (!gateway.waitForFinished(5000)) {
        gateway.kill();
        gateway.waitForFinished(5000);
    }
}

ProcessStats BenchDriver::gatewayStats() const
{
    // The dongle stand-in's control threads live in the gateway's process only because the
    // stand-in is preloaded into it; on real hardware the kernel does their work.
    const pid_t pid = pid_t(gateway.processId());
    ProcessStats stats = ProcessStats::of(pid);
    // Only the CPU time is corrected; the memory figures are those of the whole process.
    stats.cpuSeconds -= ProcessStats::threadCpuSeconds(pid, "fakehid");
    return stats;
}

// Succeeds once all the texts are in the log, in any order. The file is read from its start each
// time, so a text logged before the call counts too; to wait for a repeated event, use countInLog
// as setLoRa does.
bool BenchDriver::waitForLog(const QStringList& texts, int timeoutMs)
{
    const int64_t start = BenchFrame::monotonicNs();
    QFile log(dir.filePath("gateway.log"));
    while (msSince(start) < timeoutMs) {
        if (log.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromUtf8(log.readAll());
            log.close();
            if (std::all_of(texts.begin(), texts.end(), [&](const QString& t) { return text.contains(t); }))
                return true;
        }
        sleepMs(100);
    }
    return false;
}

// True means only that the message was sent. Whether the radios took the settings has to be seen
// elsewhere, in the log for configure() and at the simulator for setLoRa().
bool BenchDriver::sendConfig(const HostDeviceConfig& config)
{
    BlockingWebSocket control;
    if (!control.open(port, 10000))
        return false;
    const QByteArray json = QJsonDocument::fromVariant(config.toVariant()).toJson(QJsonDocument::Compact);
    return control.sendBinary(WireProtocol::message(WireProtocol::Tag::ConfigWrite, json).toStdString());
}

bool BenchDriver::configure()
{
    if (!sendConfig(benchConfig()))
        return false;
    // Both radios have to attach within 30 s. Looking for the texts anywhere in the log works here
    // because this is the first configuration the gateway gets.
    return waitForLog({"Device attached \"USB device\"", "Device attached \"Serial LoRa"}, 30000);
}

void BenchDriver::measureIdle()
{
    std::printf("Idle, both radios attached, for %d s ...\n", options.idleSeconds);
    std::fflush(stdout);
    // Lets the work of attaching the radios die down, so that it is not counted as idle load.
    sleepMs(2000);
    idleStart = gatewayStats();
    const int64_t start = BenchFrame::monotonicNs();
    sleepMs(options.idleSeconds * 1000);
    idleEnd = gatewayStats();
    // The elapsed time is measured, not taken from the option, because the CPU time is divided by
    // it: 0.05 s of CPU over 10 s is 0.5 %.
    idleWall = msSince(start) / 1000.0;
}

void BenchDriver::waitUntilQuiet(int maxMs)
{
    // The last frame needs a moment; after that the gateway is done when it stops using CPU.
    sleepMs(300);
    const int64_t start = BenchFrame::monotonicNs();
    double before = gatewayStats().cpuSeconds;
    while (msSince(start) < maxMs) {
        sleepMs(500);
        const double now = gatewayStats().cpuSeconds;
        // Under 0.03 s of CPU in half a second, about 6 % of a core, counts as quiet. When maxMs
        // runs out first the function returns just the same, and the caller is not told.
        if (now - before < 0.03)
            return;
        before = now;
    }
}

// Connects the clients in processes of their own, injects frames at a fixed rate, waits for the
// gateway to go quiet and then collects the clients' counts. An early return leaves the row
// without ok, and the report shows it as not completed.
BenchDriver::FanOutRow BenchDriver::fanOut(int clients, bool mrf, bool json, bool profile)
{
    FanOutRow row;
    row.clients = clients;
    row.mrf = mrf;
    row.json = json;
    row.injected = uint32_t(options.frames);
    std::printf("Fan-out of %s frames to %d %sclient%s ...\n", mrf ? "MRF" : "LoRa", clients, json ? "JSON " : "",
                clients == 1 ? "" : "s");
    std::fflush(stdout);
    row.rssBeforeKb = gatewayStats().rssKb;

    // Two client processes from 500 clients on, so that reading is spread over both cores.
    const int processes = clients >= 500 ? 2 : 1;
    std::vector<std::unique_ptr<QProcess>> readers;
    for (int p = 0; p < processes; ++p) {
        // The remainder goes to the first processes: 501 clients over two processes make 251 and
        // 250.
        const int count = clients / processes + (p < clients % processes ? 1 : 0);
        auto reader = std::make_unique<QProcess>();
        reader->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{"clients", "--port", QString::number(port), "--connections", QString::number(count),
                              "--frames", QString::number(options.frames)};
        if (json)
            arguments << "--json";
        reader->start(options.selfPath, arguments);
        readers.push_back(std::move(reader));
    }
    auto stopReaders = [&] {
        for (auto& reader : readers) {
            reader->kill();
            reader->waitForFinished(5000);
        }
    };
    QByteArray line;
    for (auto& reader : readers) {
        // A client process says READY when its connections are up. Injecting earlier would count
        // frames as missing for clients that were not there yet.
        if (!readLineStarting(*reader, "READY", line, 300000)) {
            std::fprintf(stderr, "bench: client process did not get its connections\n");
            stopReaders();
            return row;
        }
    }
    sleepMs(1000); // the gateway's queued accept handlers
    row.rssConnectedKb = gatewayStats().rssKb;

    // Reads the figures by process id, so both readings have to be taken while the client
    // processes are still running, before they are told to stop.
    auto clientCpu = [&] {
        double sum = 0;
        for (auto& reader : readers)
            sum += ProcessStats::of(pid_t(reader->processId())).cpuSeconds;
        return sum;
    };
    const double gatewayBefore = gatewayStats().cpuSeconds;
    const double clientsBefore = clientCpu();
    // Profiling the busiest run shows where the gateway's time goes.
    QProcess perf;
    if (!options.perfData.isEmpty() && profile) {
        perf.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        perf.start("perf", {"record", "-e", "cpu-clock", "-F", "500", "--call-graph", "dwarf,8192", "-p",
                            QString::number(gateway.processId()), "-o", options.perfData});
        perf.waitForStarted(5000);
        // Gives perf time to attach before the first frame.
        sleepMs(500);
    }
    // Time between two frames in nanoseconds: a rate of 50 per second gives 20000000, or 20 ms.
    const int64_t period = 1000000000LL / options.rate;
    const int64_t start = BenchFrame::monotonicNs();
    for (uint32_t sequence = 0; sequence < row.injected; ++sequence) {
        // The due time is counted from the start, not from the frame before, so small delays do
        // not add up and the average rate holds.
        sleepUntil(start + int64_t(sequence) * period);
        if (!inject(sequence, mrf)) {
            std::fprintf(stderr, "bench: the stand-in refused a received frame\n");
            break;
        }
    }
    // Covers the injection alone and serves for messages per second. drainSeconds below runs on
    // until the gateway is quiet, the same span over which the CPU time is taken, and serves for
    // the CPU percentages.
    row.seconds = msSince(start) / 1000.0;
    // On SIGINT perf stops recording and completes its data file, which the wait allows up to a
    // minute for.
    if (perf.state() != QProcess::NotRunning) {
        ::kill(pid_t(perf.processId()), SIGINT);
        perf.waitForFinished(60000);
    }
    waitUntilQuiet(120000);
    row.drainSeconds = msSince(start) / 1000.0;
    row.gatewayCpu = gatewayStats().cpuSeconds - gatewayBefore;
    row.clientCpu = clientCpu() - clientsBefore;
    row.rssAfterKb = gatewayStats().rssKb;

    // One counter per frame, indexed by sequence number: how many clients received it, added up
    // over the client processes.
    std::vector<uint64_t> cover(row.injected, 0);
    for (auto& reader : readers) {
        reader->write("stop\n");
        reader->closeWriteChannel();
        for (;;) {
            // The empty prefix takes any line, so lines of an unknown kind are passed over until
            // END. A minute without a line, or the process exiting, gives up the run.
            if (!readLineStarting(*reader, "", line, 60000)) {
                std::fprintf(stderr, "bench: client process gave no results\n");
                stopReaders();
                return row;
            }
            if (line.startsWith("RESULT")) {
                // Items look like "closed=2"; the leading word RESULT has no equals sign and is
                // dropped by the size check.
                for (const QByteArray& item : line.split(' ')) {
                    const QList<QByteArray> pair = item.split('=');
                    if (pair.size() != 2)
                        continue;
                    if (pair[0] == "malformed")
                        row.malformed += pair[1].toULongLong();
                    else if (pair[0] == "closed")
                        row.closed += pair[1].toULongLong();
                }
            } else if (line.startsWith("HIST ")) {
                row.latency.merge(LatencyHistogram::fromText(line.mid(5).toStdString()));
            } else if (line.startsWith("COVER")) {
                const QList<QByteArray> counts = line.mid(6).split(' ');
                for (int i = 0; i < counts.size() && size_t(i) < cover.size(); ++i)
                    cover[size_t(i)] += counts[i].toULongLong();
            } else if (line.startsWith("END")) {
                break;
            }
        }
        reader->waitForFinished(10000);
    }
    // With 100 clients and counts of 100, 99 and 0, delivered is 199, broadcast 2 (frames that
    // reached anybody) and complete 1 (frames that reached everybody).
    for (uint64_t count : cover) {
        row.delivered += count;
        row.broadcast += count > 0 ? 1 : 0;
        row.complete += count == uint64_t(clients) ? 1 : 0;
    }
    row.ok = true;
    sleepMs(1500); // the gateway drops the closed sockets
    return row;
}

bool BenchDriver::inject(uint32_t sequence, bool mrf)
{
    // The sending time is put into the frame itself, next to the full sequence number, so a client
    // process can work out latency and coverage from the message alone.
    const std::string frame = BenchFrame::make(LoRaNode, LoRaGateway, sequence, BenchFrame::monotonicNs());
    if (!mrf) {
        lora->injectReception(QByteArray::fromStdString(frame), -60);
        return true;
    }
    // Connected at first use and then kept open; configAnswers shares this connection.
    if (!dongle.isOpen() && !dongle.open(dir.filePath("dongle.sock")))
        return false;
    // The frame's addresses are the LoRa ones; the MRF frame has its own.
    return dongle.injectReceived(QByteArray::fromStdString(frame.substr(4)), uint8_t(sequence));
}

BenchDriver::TransmitRow BenchDriver::transmitLatency(bool toLoRa, const QString& name, int samples, int pauseMs)
{
    TransmitRow row;
    row.radio = name;
    row.p50LimitMs = toLoRa ? 10 : 20;
    std::printf("Transmit latency, %s ...\n", qPrintable(row.radio));
    std::fflush(stdout);
    BlockingWebSocket control;
    if (!control.open(port, 10000)) {
        // Without a connection all samples count as lost, so the row is reported as missed and not
        // left out.
        row.lost = samples;
        return row;
    }
    // The fixed seed gives the same pauses in every run, which keeps results comparable.
    QRandomGenerator random(42);
    // Nothing else on the air: each frame goes once the one before it has been sent.
    const int64_t airTimeMs = toLoRa ? int64_t(lora->settings().transmissionTime(32)) : 0;
    for (int i = 0; i < samples; ++i) {
        // Random pauses, so that requests meet the radio loops at every phase.
        sleepMs(pauseMs + int(airTimeMs) + int(random.bounded(60)));
        control.drain();
        // The number sets the frame apart from the others of this call; its complete hex form is
        // what the log is searched for below.
        const QByteArray payload = "bench tx " + QByteArray::number(i);
        const QByteArray frame = toLoRa ? loraTransmitFrame(payload) : mrfTransmitFrame(i, payload);
        const std::string command = WireProtocol::command(toLoRa ? Radio::LoRa : Radio::MRF, frame).toStdString();
        const int64_t start = BenchFrame::monotonicNs();
        control.sendBinary(command);
        // Answered only once the Command has been handled: shows how long it held the server.
        control.sendBinary(WireProtocol::message(WireProtocol::Tag::IsOpen).toStdString());
        std::string reply;
        // Other messages may come before the answer and are skipped. If none comes within 10 s,
        // this sample has no loopHeld value, but the frame itself is still looked for.
        while (control.receive(reply, 10000)) {
            if (!reply.empty() && reply[0] == char(WireProtocol::Tag::IsOpen)) {
                row.loopHeld.add(BenchFrame::monotonicNs() - start);
                break;
            }
        }
        TransmitLog& log = toLoRa ? loraLog : mrfLog;
        // A negative result means that the frame did not show up within 6 s; otherwise it is the
        // time of its arrival, on the same clock as start.
        const int64_t seen = log.waitFor(frame.toHex().toStdString(), 6000);
        if (seen < 0)
            ++row.lost;
        else
            row.latency.add(seen - start);
    }
    return row;
}

// Checks that one client cannot starve another: the flooder sends all its requests before it reads
// an answer, while the bystander measures plain round trips.
BenchDriver::FairnessRow BenchDriver::fairness()
{
    FairnessRow row;
    row.requests = 50000;
    std::printf("Fairness: %d requests from a client that does not read, round trips of another ...\n", row.requests);
    std::fflush(stdout);
    BlockingWebSocket flooder;
    BlockingWebSocket bystander;
    if (!flooder.open(port, 10000) || !bystander.open(port, 10000))
        return row;
    const std::string version = WireProtocol::message(WireProtocol::Tag::Version).toStdString();
    std::string flood;
    // All the frames are built beforehand, so that the flooding thread does nothing but write and
    // the rate is limited by the sockets, not by the masking.
    for (int i = 0; i < row.requests; ++i)
        flood += RawWebSocket::clientFrame(RawWebSocket::Fin | RawWebSocket::Binary, version);

    // The flood goes out from a thread of its own, as fast as the kernel takes it; only then
    // does the flooder read, to count the answers.
    std::atomic<bool> answeredAll{false};
    const int64_t start = BenchFrame::monotonicNs();
    std::thread flooding([&] {
        flooder.sendRaw(flood);
        std::string reply;
        // Counts the answers that equal the expected two bytes. The loop also ends when nothing
        // arrives for 30 s, and then answered stays below requests and the target is missed.
        while (row.answered < row.requests && flooder.receive(reply, 30000))
            row.answered += reply == std::string("\x05\x32", 2) ? 1 : 0;
        row.seconds = msSince(start) / 1000.0;
        // Set as well when the answers stopped early; it means that the flooder is done. The
        // bystander's loop ends on it, and row is read elsewhere only after the join.
        answeredAll = true;
    });
    sleepMs(20); // the bystander starts while the flood is running
    const std::string isOpen = WireProtocol::message(WireProtocol::Tag::IsOpen).toStdString();
    while (!answeredAll) {
        const int64_t asked = BenchFrame::monotonicNs();
        std::string reply;
        if (!bystander.sendBinary(isOpen) || !bystander.receive(reply, 10000))
            break;
        row.roundTripsNs.push_back(BenchFrame::monotonicNs() - asked);
        sleepMs(1);
    }
    flooding.join();
    row.ok = !row.roundTripsNs.empty();
    return row;
}

// A JSON client configures both radios, a new LoRa frequency and MRF channel each time so that
// the module gets SETRF and the dongle its host configuration every time. The gateway answers
// once both have settled; the answer is timed from the later of the moments the stand-ins got
// their settings.
BenchDriver::ConfigRow BenchDriver::configAnswers()
{
    namespace J = JsonContract;
    ConfigRow row;
    row.requested = options.configSamples;
    std::printf("Config answers over JSON: %d configurations of both radios ...\n", row.requested);
    std::fflush(stdout);
    BlockingWebSocket client;
    if (!client.open(port, 10000, subprotocol()) || (!dongle.isOpen() && !dongle.open(dir.filePath("dongle.sock"))))
        return row;
    HostDeviceConfig config = benchConfig();
    QRandomGenerator random(42);
    for (int i = 0; i < row.requested; ++i) {
        // Random pauses, so that requests meet the radio loops at every phase.
        sleepMs(100 + int(random.bounded(100)));
        client.drain();
        // The frequency steps through ten values, 868.1 to 869.0 MHz, and the channel through
        // fifteen, 12 to 26. Neighbouring rounds differ in both, also where the sequences start
        // over.
        config.lora.frequency = 868100000 + 100000 * uint64_t(i % 10);
        config.mrf.channel = uint8_t(12 + i % 15);
        const QJsonObject request{{J::Key::Op, J::Op::Config}, {J::Key::Id, i},
                                  {J::Key::Config, QJsonObject::fromVariantMap(config.toVariant().toMap())}};
        // The number of records so far; a longer list later shows that the module got SETRF for
        // this request.
        const int setrfBefore = lora->setrfTimes().size();
        const int64_t start = BenchFrame::monotonicNs();
        client.sendText(QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString());
        int64_t replied = -1;
        bool ok = false;
        std::string text;
        // Reads until the reply that carries this round's id, passing over other messages. The
        // time-out applies to each receive and exceeds the gateway's own settling time by ten
        // seconds.
        while (replied < 0 && client.receive(text, J::ConfigSettleMs + 10000)) {
            const int64_t now = BenchFrame::monotonicNs();
            const QJsonObject message = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
            if (message.value(J::Key::Type) == QJsonValue(J::Type::Reply) && message.value(J::Key::Id) == QJsonValue(i)) {
                replied = now;
                ok = message.value(J::Key::Ok).toBool();
            }
        }
        // Covers both a refused configuration and a reply that never came.
        if (!ok) {
            ++row.failed;
            continue;
        }
        // The simulator reads its terminal on a thread of its own: its record may come a
        // moment after the reply.
        QList<qint64> setrf = lora->setrfTimes();
        for (const int64_t waited = BenchFrame::monotonicNs(); setrf.size() <= setrfBefore && msSince(waited) < 1000;) {
            sleepMs(1);
            setrf = lora->setrfTimes();
        }
        std::string answer;
        // The answer is "ok " followed by a time in nanoseconds; skipping three characters leaves
        // the number. A refused command gives -1, which the next check treats as not seen.
        const int64_t dongleNs = dongle.command("settings-time", &answer) ? std::atoll(answer.c_str() + 3) : -1;
        // A dongle time before start belongs to an earlier configuration. Such a round is counted
        // as unseen and adds no times, since there is nothing to measure the reply against.
        if (setrf.size() <= setrfBefore || dongleNs < start) {
            ++row.unseen;
            continue;
        }
        row.mrfLater += dongleNs > setrf.last() ? 1 : 0;
        // With the dongle settled at 100 ms, the module at 120 ms and the reply at 123 ms this
        // gives 3 ms. It can be negative, because the simulator may note its time after the reply;
        // the report counts those cases.
        row.afterSettleNs.push_back(replied - std::max<int64_t>(dongleNs, setrf.last()));
        row.roundTripNs.push_back(replied - start);
    }
    row.ok = true;
    return row;
}

int BenchDriver::countInLog(const QString& text)
{
    QFile log(dir.filePath("gateway.log"));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    return QString::fromUtf8(log.readAll()).count(text);
}

// Sends the bench configuration with another spreading factor and bandwidth and waits up to 30 s
// until both radios have settled on it. The setting stays for the measurements that follow.
bool BenchDriver::setLoRa(int spreadingFactor, int bandwidth)
{
    HostDeviceConfig config = benchConfig();
    config.lora.spreadingFactor = uint8_t(spreadingFactor);
    config.lora.bandwidth = uint8_t(bandwidth);
    const QString dongleAttached = "Device attached \"USB device\"";
    // Counted before sending, because the log already holds this text from earlier configurations;
    // only a higher count proves that the dongle attached anew.
    const int attachedBefore = countInLog(dongleAttached);
    if (!sendConfig(config))
        return false;
    // The module gets the settings once its current reception window ends; the dongle detaches
    // and attaches again with every configuration.
    const int64_t start = BenchFrame::monotonicNs();
    while (msSince(start) < 30000) {
        const LoRaRadioConfig now = lora->settings();
        if (now.spreadingFactor == config.lora.spreadingFactor && now.bandwidth == config.lora.bandwidth
            && countInLog(dongleAttached) > attachedBefore) {
            sleepMs(500);
            return true;
        }
        sleepMs(50);
    }
    std::fprintf(stderr, "bench: the radios did not take SF%d, bandwidth code %d\n", spreadingFactor, bandwidth);
    return false;
}

ServiceProbe::Options BenchDriver::probeOptions() const
{
    ServiceProbe::Options probe;
    probe.port = port;
    probe.metricsPort = metricsPort;
    probe.dongleSocket = dir.filePath("dongle.sock");
    return probe;
}

// Reads the gateway's event loop lag histogram from its metrics page as pairs of upper edge in
// seconds and count. The list is empty without a metrics port or when the page is not answered
// with 200.
std::vector<std::pair<double, double>> BenchDriver::lagBuckets() const
{
    std::vector<std::pair<double, double>> buckets;
    std::string page;
    if (!metricsPort || ServiceProbe::httpGet(metricsPort, "/metrics", &page) != 200)
        return buckets;
    const QString prefix = "tovira_event_loop_lag_seconds_bucket{le=\"";
    for (const QString& line : QString::fromStdString(page).split('\n')) {
        if (!line.startsWith(prefix))
            continue;
        // From a line with le="0.005"} 42 this cuts out 0.005, and the part after the last space
        // gives 42. The open-ended bucket +Inf gets 1e9 so that it can be compared as a number.
        const QString edge = line.mid(prefix.size(), line.indexOf('"', prefix.size()) - prefix.size());
        const double upper = edge == "+Inf" ? 1e9 : edge.toDouble();
        buckets.emplace_back(upper, line.section(' ', -1).toDouble());
    }
    return buckets;
}

// One client hands over a burst of LoRa frames at SF12/62.5 kHz (about two seconds on air each)
// and of MRF frames, as fast as its socket takes them; meanwhile the probe's clients watch
// received frames, ask for the version and poll /healthz.
BenchDriver::BurstRow BenchDriver::transmitBurst()
{
    BurstRow row;
    std::printf("Transmit burst: %d LoRa frames at SF12/62.5 kHz and %d MRF Commands from one client ...\n",
                options.burstLoRa, options.burstMrf);
    std::fflush(stdout);
    if (!setLoRa(12, 6))
        return row;
    BlockingWebSocket sender;
    if (!sender.open(port, 10000))
        return row;
    std::vector<std::string> loraFrames, mrfFrames;
    for (int i = 0; i < options.burstLoRa; ++i)
        loraFrames.push_back(loraTransmitFrame("burst " + QByteArray::number(i)).toStdString());
    for (int i = 0; i < options.burstMrf; ++i)
        mrfFrames.push_back(mrfTransmitFrame(i, "burst " + QByteArray::number(i)).toStdString());
    // The histogram counts from the start of the gateway, so the burst's share is the difference
    // between this reading and the one after it.
    const auto before = lagBuckets();
    ServiceProbe probe(probeOptions());
    if (!probe.start())
        return row;
    sleepMs(500);
    // Earlier measurements logged frames too; the checker takes entries from the front and would
    // report the old ones as out of order.
    mrfLog.clear();
    loraLog.clear();

    const int64_t start = BenchFrame::monotonicNs();
    std::thread checker([&] {
        // Every frame, in the order it was sent, radio by radio.
        for (auto [log, frames, seen] : {std::make_tuple(&loraLog, &loraFrames, &row.onAirLoRa),
                                         std::make_tuple(&mrfLog, &mrfFrames, &row.onAirMrf)}) {
            std::string hex;
            int64_t ns = 0;
            for (const std::string& frame : *frames) {
                // Waits up to two minutes for each next frame, as the LoRa ones take about two
                // seconds apiece. MRF frames sent meanwhile stay in their log until the LoRa list
                // is done.
                if (!log->takeNext(hex, ns, 120000))
                    break;
                // One mismatch marks the whole burst as out of order. A lost frame does so too,
                // since the frame after it then turns up in its place.
                row.inOrder = row.inOrder && hex == QByteArray::fromStdString(frame).toHex().toStdString();
                ++*seen;
            }
        }
    });
    for (const std::string& frame : loraFrames)
        sender.sendBinary(WireProtocol::command(Radio::LoRa, QByteArray::fromStdString(frame)).toStdString());
    row.sentLoRa = int(loraFrames.size());
    for (const std::string& frame : mrfFrames)
        sender.sendBinary(WireProtocol::command(Radio::MRF, QByteArray::fromStdString(frame)).toStdString());
    row.sentMrf = int(mrfFrames.size());
    // Has to come before the counters are used, because the checker writes them through pointers
    // into row.
    checker.join();
    row.seconds = msSince(start) / 1000.0;
    sleepMs(500);
    row.probe = probe.stop();

    const auto after = lagBuckets();
    // Stays -1, shown as unknown, when the metrics could not be read both times.
    row.longestLagMs = -1;
    if (!before.empty() && before.size() == after.size()) {
        const double total = after.back().second - before.back().second;
        for (size_t i = 0; i < after.size(); ++i) {
            // Bucket counts are cumulative, so the first bucket that grew by the full total bounds
            // the longest turn. If the 10 ms bucket grew by 95 and the 20 ms and last ones by 100,
            // the answer is 20 ms: an upper bound, not an exact time.
            if (after[i].second - before[i].second >= total) {
                row.longestLagMs = after[i].first * 1000.0;
                break;
            }
        }
    }
    row.ok = true;
    return row;
}

// Version round trips of a client to which received frames are pushed at 50 per second.
ServiceProbe::Results BenchDriver::roundTrips()
{
    std::printf("Round trips while frames are pushed at 50/s (%d requests) ...\n", options.roundTrips);
    std::fflush(stdout);
    ServiceProbe probe(probeOptions());
    if (!probe.start())
        return probe.stop();
    const int64_t start = BenchFrame::monotonicNs();
    // Ends after ten minutes even if fewer requests were answered; the report then shows the
    // smaller count.
    while (probe.answered() < uint32_t(options.roundTrips) && msSince(start) < 600000)
        sleepMs(100);
    return probe.stop();
}

// A template because line and verdict are the lambdas of printReport, whose types have no name.
// The same holds for printConfigAnswers.
template <typename Line, typename Verdict>
void BenchDriver::printBurst(Line line, Verdict verdict) const
{
    const BurstRow& row = burst;
    const QString name = QString("Burst of %1 LoRa (SF12/62.5 kHz) and %2 MRF frames from one client")
                                 .arg(options.burstLoRa).arg(options.burstMrf);
    if (!row.ok) {
        line(name, "did not run", "", verdict(false));
        return;
    }
    const bool all = row.onAirLoRa == row.sentLoRa && row.onAirMrf == row.sentMrf;
    line(name,
         QString("%1/%2 LoRa and %3/%4 MRF frames reached their stand-in, %5, in %6 s")
                 .arg(row.onAirLoRa).arg(row.sentLoRa).arg(row.onAirMrf).arg(row.sentMrf)
                 .arg(row.inOrder ? "in order" : "OUT OF ORDER").arg(QString::number(row.seconds, 'f', 1)),
         "every frame, in order", verdict(all && row.inOrder));
    const ServiceProbe::Results& probe = row.probe;
    const QString lag = row.longestLagMs < 0 ? QString("unknown (no metrics)")
                                             : QString("≤ %1 ms").arg(row.longestLagMs);
    // An unknown lag is a miss, not a pass. The histogram gives an upper bound, hence the sign in
    // the result.
    line("  during it: the event loop's longest turn",
         QString("%1 (lag histogram); the other client's longest round trip %2 ms").arg(lag).arg(ms(probe.roundTrip.maxMs())),
         "≤ 20 ms", verdict(row.longestLagMs >= 0 && row.longestLagMs <= 20));
    line("  during it: another client's Version round trip",
         QString("p50 %1 ms, p99 %2 ms, max %3 ms over %4 requests")
                 .arg(ms(probe.roundTrip.percentileMs(0.5))).arg(ms(probe.roundTrip.percentileMs(0.99)))
                 .arg(ms(probe.roundTrip.maxMs())).arg(probe.roundTrip.count()),
         "p99 ≤ 10 ms", verdict(probe.roundTrip.count() > 0 && probe.roundTrip.percentileMs(0.99) <= 10));
    // The verdict uses the gap added by the gateway; the longest gap as seen by the client is
    // printed for information.
    line("  during it: received MRF frames at 50/s to a watching client",
         QString("%1/%2 frames; p50 %3 ms, p99 %4 ms, max %5 ms; longest gap %6 ms (%7 s into the run), "
                 "of it added by the gateway %8 ms")
                 .arg(probe.seen).arg(probe.injected).arg(ms(probe.frameLatency.percentileMs(0.5)))
                 .arg(ms(probe.frameLatency.percentileMs(0.99))).arg(ms(probe.frameLatency.maxMs()))
                 .arg(ms(probe.longestGapMs)).arg(QString::number(probe.longestGapAtS, 'f', 1))
                 .arg(ms(probe.longestAddedGapMs)),
         "p99 ≤ 5 ms, no gap > 100 ms",
         verdict(probe.seen == probe.injected && probe.frameLatency.percentileMs(0.99) <= 5
                 && probe.longestAddedGapMs <= 100));
    line("  during it: /healthz every 50 ms",
         metricsPort ? QString("%1 of %2 answers 200").arg(probe.healthPolls - probe.healthFailures).arg(probe.healthPolls)
                     : QString("not served (in-process fallback)"),
         "200 throughout", verdict(metricsPort && probe.healthPolls > 0 && probe.healthFailures == 0));
}

template <typename Line, typename Verdict>
void BenchDriver::printConfigAnswers(Line line, Verdict verdict) const
{
    const ConfigRow& row = configs;
    const QString name = "Config answer over JSON, both radios (a new LoRa frequency and MRF channel each time)";
    const QString target = "≤ 50 ms after the later radio settled, every configuration answered";
    if (!row.ok || row.afterSettleNs.empty()) {
        line(name, row.ok ? QString("no answer timed") : QString("did not run"), target, verdict(false));
        return;
    }
    // Sorted copies, since the method is const; sortedMs needs its input in ascending order. The
    // two lists grow together in configAnswers, so neither is empty here.
    std::vector<int64_t> after = row.afterSettleNs;
    std::vector<int64_t> trip = row.roundTripNs;
    std::sort(after.begin(), after.end());
    std::sort(trip.begin(), trip.end());
    QString result = QString("reply after the later radio settled: p50 %1 ms, p99 %2 ms, max %3 ms over %4 "
                             "configurations (the dongle the later one in %5); request to reply p50 %6 ms, max %7 ms")
                             .arg(ms(sortedMs(after, 0.5))).arg(ms(sortedMs(after, 0.99))).arg(ms(sortedMs(after, 1)))
                             .arg(after.size()).arg(row.mrfLater).arg(ms(sortedMs(trip, 0.5))).arg(ms(sortedMs(trip, 1)));
    if (row.failed)
        result += QString("; %1 not answered ok").arg(row.failed);
    if (row.unseen)
        result += QString("; %1 answered without new settings at a stand-in").arg(row.unseen);
    const long early = std::count_if(after.begin(), after.end(), [](int64_t ns) { return ns < 0; });
    if (early)
        result += QString("; %1 answered before the simulator had read its SETRF").arg(early);
    // The slowest configuration decides, not a percentile, and a single failed or unseen one is a
    // miss.
    line(name, result, target, verdict(!row.failed && !row.unseen && sortedMs(after, 1) <= 50));
}

void BenchDriver::printReport()
{
    const QString loadAfter = loadAverage();
    // Prints one row of a Markdown table; the first two calls below make its heading and
    // separator.
    auto line = [](const QString& measure, const QString& result, const QString& target, const QString& met) {
        std::printf("| %s | %s | %s | %s |\n", qPrintable(measure), qPrintable(result), qPrintable(target),
                    qPrintable(met));
    };
    auto verdict = [](bool met) { return QString(met ? "met" : "MISSED"); };

    std::printf("\nMachine: %ld CPUs, %s, Linux %s; load average %s before, %s after\n",
                sysconf(_SC_NPROCESSORS_ONLN), qPrintable(cpuModel()), qPrintable(QSysInfo::kernelVersion()),
                qPrintable(loadBefore), qPrintable(loadAfter));
    std::printf("Gateway: %s; dongle stand-in preloaded (its control threads not counted in the gateway's CPU), "
                "LoRa module simulator on a pseudo-terminal.\n",
                qPrintable(gatewayNote));
    std::printf("Fan-out: received frames injected at %d/s, %d per run, as LoRa reception reports (the module "
                "simulator) or as dongle receptions (the dongle stand-in); latency from the hand-over to the stand-in "
                "until a client has read the message. JSON clients offer %s and find the same frame in the hex "
                "\"bytes\" of each \"frame\" object.\n\n",
                options.rate, options.frames, subprotocol().c_str());
    line("Measure", "Result", "Target", "");
    line("---", "---", "---", "---");

    // Gateway CPU seconds scaled to 100000 delivered messages: 2 s for 400000 messages gives 0.5.
    // A run that delivered nothing gives 0 and does not divide by zero.
    auto cpuPer100k = [](const FanOutRow& row) {
        return row.delivered ? row.gatewayCpu * 100000.0 / double(row.delivered) : 0;
    };
    // -1 means that no run qualified, and then the memory line is left out.
    long perClientKb = -1;
    int perClientClients = 0;
    const FanOutRow* busiest = nullptr;
    for (const FanOutRow& row : rows) {
        const QString name = QString("Fan-out of %1 frames, %2 %3client%4")
                                     .arg(row.mrf ? "MRF" : "LoRa").arg(row.clients).arg(row.json ? "JSON " : "")
                                     .arg(row.clients == 1 ? "" : "s");
        if (!row.ok) {
            line(name, "did not complete", "", "MISSED");
            continue;
        }
        const double perSecond = double(row.delivered) / row.seconds;
        QString result = QString("%1/%2 frames to every client; %3 msgs/s; p50 %4 ms, p99 %5 ms, max %6 ms; "
                                 "gateway %7 s CPU per 100k msgs (%8 % of a core), clients %9 % of a core")
                                 .arg(row.complete).arg(row.injected).arg(qRound64(perSecond))
                                 .arg(percentile(row.latency, 0.5)).arg(percentile(row.latency, 0.99))
                                 .arg(ms(row.latency.maxMs()))
                                 .arg(QString::number(cpuPer100k(row), 'f', 2))
                                 .arg(QString::number(100.0 * row.gatewayCpu / row.drainSeconds, 'f', 0))
                                 .arg(QString::number(100.0 * row.clientCpu / row.drainSeconds, 'f', 0));
        if (row.broadcast < row.injected)
            result += QString("; %1 frames reached no client").arg(row.injected - row.broadcast);
        if (row.malformed)
            result += QString("; %1 messages held reports run together").arg(row.malformed);
        if (row.closed)
            result += QString("; %1 connections closed by the gateway").arg(row.closed);
        QString target = "every frame to every client";
        QStringList missed;
        if (row.complete != row.injected)
            missed << "frames";
        // With few clients the target is the cost per received frame: 0.06 s of CPU for 500 frames
        // is 120 µs. JSON rows show the figure but are judged on complete delivery alone, whatever
        // their number of clients.
        if (row.clients <= 10) {
            // Per received frame: what a frame costs before the fan-out is most of it here.
            const double cpuPerFrameUs = row.injected ? row.gatewayCpu * 1e6 / double(row.injected) : 0;
            result += QString("; %1 µs CPU per received frame").arg(QString::number(cpuPerFrameUs, 'f', 0));
            if (!row.json) {
                target = "≤ 150 µs CPU per received frame";
                if (cpuPerFrameUs > 150)
                    missed << "CPU";
            }
        } else if (!row.json) {
            // Up to 100 clients the 99th percentile may be 4 ms, beyond that 20 ms; the CPU limit
            // below applies only to the smaller runs.
            const double limit = row.clients <= 100 ? 4 : 20;
            target = QString("every frame to every client, p99 ≤ %1 ms").arg(limit);
            if (row.latency.percentileMs(0.99) > limit)
                missed << "p99";
            // Half of the 1.1 s per 100k messages the server needed at best while it still
            // framed, buffered and flushed every message once per client.
            if (row.clients <= 100) {
                target += ", ≤ 0.55 s CPU per 100k msgs";
                if (cpuPer100k(row) > 0.55)
                    missed << "CPU";
            }
        }
        const QString met = missed.isEmpty() ? verdict(true) : verdict(false) + " (" + missed.join(", ") + ")";
        line(name, result, target, met);
        if (row.json)
            continue;
        // Ends up at the last completed binary run, which the line for the load at the end
        // describes. The pointer stays valid because rows does not change here.
        busiest = &row;
        // Against the idle figure, from the first run of the most clients: freed memory that
        // later runs reuse would flatter the figure.
        if (!options.onlyJson && row.clients >= 100 && (perClientClients < row.clients)) {
            // Whole kilobytes: 8192 KB more with 1000 clients gives 8.
            perClientKb = (row.rssConnectedKb - idleEnd.rssKb) / row.clients;
            perClientClients = row.clients;
        }
    }
    // What speaking JSON costs the gateway: CPU per message against binary clients of the
    // same number, on the same radio.
    for (const FanOutRow& json : rows) {
        // Finds the first completed binary run with the same radio and number of clients. JSON
        // runs without such a partner are skipped, and so are those that delivered nothing.
        const auto binary = std::find_if(rows.begin(), rows.end(), [&json](const FanOutRow& row) {
            return !row.json && row.ok && row.delivered && row.mrf == json.mrf && row.clients == json.clients;
        });
        if (!json.json || !json.ok || !json.delivered || binary == rows.end())
            continue;
        const double ratio = cpuPer100k(json) / cpuPer100k(*binary);
        // The limit is set for 100 clients; for other counts the ratio is printed without a
        // verdict.
        const bool targeted = json.clients == 100;
        line(QString("Gateway CPU per message, JSON / binary clients, %1 frames, %2 clients")
                     .arg(json.mrf ? "MRF" : "LoRa").arg(json.clients),
             QString("%1× (%2 s against %3 s per 100k msgs)").arg(QString::number(ratio, 'f', 2))
                     .arg(QString::number(cpuPer100k(json), 'f', 2)).arg(QString::number(cpuPer100k(*binary), 'f', 2)),
             targeted ? "≤ 1.5×" : "", targeted ? verdict(ratio <= 1.5) : "");
    }
    if (configs.requested > 0)
        printConfigAnswers(line, verdict);

    for (const TransmitRow& row : transmits) {
        QString result = QString("p50 %1 ms, p99 %2 ms, max %3 ms over %4 frames; server loop held p50 %5 ms, p99 %6 ms")
                                 .arg(ms(row.latency.percentileMs(0.5))).arg(ms(row.latency.percentileMs(0.99)))
                                 .arg(ms(row.latency.maxMs())).arg(row.latency.count())
                                 .arg(ms(row.loopHeld.percentileMs(0.5))).arg(ms(row.loopHeld.percentileMs(0.99)));
        if (row.lost)
            result += QString("; %1 never reached the stand-in").arg(row.lost);
        // One lost frame misses the target, however fast the others were.
        line(QString("Transmit latency, %1 (Command to stand-in)").arg(row.radio), result,
             QString("p50 ≤ %1 ms").arg(row.p50LimitMs),
             verdict(!row.lost && row.latency.percentileMs(0.5) <= row.p50LimitMs));
    }
    // The lines from here on rest on measurements that run() skips in this mode; the idle figures,
    // for one, would be divided by a time that was never taken.
    if (options.onlyJson) {
        std::fflush(stdout);
        return;
    }
    printBurst(line, verdict);
    const ServiceProbe::Results& trips = pushedRoundTrips;
    line("Version round trip while frames are pushed at 50/s",
         QString("p50 %1 ms, p99 %2 ms, max %3 ms over %4 requests; %5 frames pushed")
                 .arg(ms(trips.roundTrip.percentileMs(0.5))).arg(ms(trips.roundTrip.percentileMs(0.99)))
                 .arg(ms(trips.roundTrip.maxMs())).arg(trips.roundTrip.count()).arg(trips.seen),
         "p99 ≤ 5 ms", verdict(trips.ok && trips.roundTrip.count() > 0 && trips.roundTrip.percentileMs(0.99) <= 5));

    if (fair.ok) {
        std::vector<int64_t> trips = fair.roundTripsNs;
        std::sort(trips.begin(), trips.end());
        const auto at = [&trips](double fraction) { return sortedMs(trips, fraction); };
        // Both parts have to hold: a quick bystander does not make up for unanswered requests of
        // the flood.
        const bool met = at(0.99) <= 50 && fair.answered == fair.requests;
        line(QString("Fairness: another client's round trip while one floods %1 requests without reading").arg(fair.requests),
             QString("p50 %1 ms, p99 %2 ms, max %3 ms over %4 round trips; %5/%6 of the flood answered, in %7 s")
                     .arg(ms(at(0.5))).arg(ms(at(0.99))).arg(ms(double(trips.back()) / 1e6)).arg(trips.size())
                     .arg(fair.answered).arg(fair.requests).arg(QString::number(fair.seconds, 'f', 1)),
             "p99 ≤ 50 ms, no reply lost", verdict(met));
    } else {
        line("Fairness", "did not complete", "p99 ≤ 50 ms, no reply lost", "MISSED");
    }

    // CPU seconds used between the two idle readings, as a percentage of one core over the
    // measured time.
    const double idleCpuPercent = 100.0 * (idleEnd.cpuSeconds - idleStart.cpuSeconds) / idleWall;
    line(QString("Idle %1 s, both radios attached").arg(qRound(idleWall)),
         QString("%1 % of one core; RSS %2, peak %3").arg(QString::number(idleCpuPercent, 'f', 2))
                 .arg(mb(idleEnd.rssKb)).arg(mb(idleEnd.hwmKb)),
         "≤ 0.5 % of one core, RSS ≤ 12 MB", verdict(idleCpuPercent <= 0.5 && idleEnd.rssKb <= 12 * 1024));
    if (busiest) {
        line(QString("Under load (%1 clients)").arg(busiest->clients),
             QString("%1 % of one core; RSS %2 connected, %3 after the frames; peak over the run %4")
                     .arg(QString::number(100.0 * busiest->gatewayCpu / busiest->drainSeconds, 'f', 0))
                     .arg(mb(busiest->rssConnectedKb)).arg(mb(busiest->rssAfterKb)).arg(mb(finalHwmKb)),
             "", "");
    }
    if (perClientKb >= 0) {
        line("Memory per connected client",
             QString("%1 KB (RSS with %2 clients connected minus RSS idle, over %2)").arg(perClientKb).arg(perClientClients),
             "≤ 10 KB", verdict(perClientKb <= 10));
    }
    std::fflush(stdout);
}
