// tovira-bench: measures the gateway against its radio stand-ins.
//
//   tovira-bench [--quick] [--json] [--via lora|mrf] [--clients 1,10,100,1000] [--json-clients 100,1000]
//                [--frames N] [--idle S] [--configs N]
//   tovira-bench clients --port P --connections N --frames F [--json]   (a client process, run by the above)
//   tovira-bench serve --port P                                (the gateway's server on another port)
#include "app/logoutput.h"
#include "benchdriver.h"
#include "fanoutclient.h"
#include "server/networkedhostdeviceserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>

namespace {

// The defaults quoted here are only text. The values in force come from BenchDriver::Options and
// the --quick block in bench(), so a change there needs one here.
const char* const Usage =
        "usage: tovira-bench [--quick] [--json] [--via lora|mrf] [--clients LIST] [--json-clients LIST] [--frames N]\n"
        "                    [--idle SECONDS] [--samples N] [--configs N] [--round-trips N] [--burst-lora N]\n"
        "                    [--burst-mrf N]\n"
        "  --quick          short runs (400 frames per client count, 10 s idle, 20 transmit samples,\n"
        "                   10 configurations, 500 round trips)\n"
        "  --json           only what concerns JSON clients: their fan-out, the binary fan-out to 100 clients\n"
        "                   it is compared with (unless --clients says otherwise) and the config answers\n"
        "  --clients LIST   client counts to fan out to (default 1,10,100,1000)\n"
        "  --json-clients LIST   counts of clients that speak JSON to fan out to (default 100,1000)\n"
        "  --frames N       received frames per client count (default 2000, at 200 per second)\n"
        "  --idle SECONDS   idle measurement (default 60)\n"
        "  --samples N      frames handed to each radio for the transmit latency (default 50; at most 20\n"
        "                   at SF12)\n"
        "  --configs N      configurations of both radios from a JSON client, each reply timed against the\n"
        "                   moment the later stand-in got its settings (default 20)\n"
        "  --round-trips N  Version requests while frames are pushed at 50/s (default 2000)\n"
        "  --burst-lora N, --burst-mrf N   the transmit burst's frames (default 10 and 1000)\n"
        "  --keep           keep the working directory with the gateway's log\n"
        "  --via lora|mrf   received frames come from that stand-in only (default: both, one after the other)\n"
        "  --perf FILE      perf records the gateway (with call graphs) during the last fan-out (with JSON\n"
        "                   clients, when they run)\n"
        "  --gateway PATH   the gateway to measure (default: tovira-gateway next to this program)\n"
        "A count of 0 (--clients 0, --json-clients 0, --configs 0) leaves that measurement out.\n"
        "After the fan-out and the transmit latency, one client sends 10 LoRa frames at SF12/62.5 kHz\n"
        "and 1000 MRF Commands at once while others watch received frames, ask for the version and\n"
        "poll /healthz.\n"
        "TOVIRA_LORA_DEBUG in the environment reaches the gateway (and costs it time).\n";

// The value after `name` in argv, or `fallback`.
std::string option(int argc, char** argv, const char* name, const std::string& fallback)
{
    // Stops one short of the end so that argv[i + 1] exists; a name in last place without a value
    // counts as absent. The first occurrence wins, and the next argument is taken as it stands,
    // even if it begins with dashes.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    return fallback;
}

// Compares all arguments after the program name, including those that are values of other options.
bool flag(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return true;
    }
    return false;
}

// Runs the server in this process until a signal arrives. The order matters: signals are blocked
// first, then the application is created, then the waiting thread, which needs qApp.
int serve(int argc, char** argv)
{
    // SIGINT and SIGTERM end the event loop, so that the server is torn down and tools that
    // watch the process (heaptrack, valgrind) see a normal exit.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit the mask of the thread that starts them. Blocking here, before the waiter
    // and any thread of the server exist, keeps the signals pending for sigwait() instead of
    // letting their default action kill the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    qInstallMessageHandler(logFileOutput);
    QCoreApplication app(argc, argv);
    std::thread waiter([&stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        // Queued, so quit() runs in the application's thread from its event loop. A signal that
        // comes before exec() is not lost: the call waits in the event queue.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    // The waiter sits in sigwait() until a signal comes, so joining it would hang if the event
    // loop ended for another reason.
    waiter.detach();
    // Declared after `app`, so it is destroyed first, while the application object still exists.
    NetworkedHostDeviceServer server(nullptr, quint16(std::stoi(option(argc, argv, "--port", "23100"))));
    return app.exec();
}

// Fills the options in layers, later ones overriding earlier ones: the defaults, --quick, --json,
// then the single options. With "--quick --frames 1000" the run has 1000 frames but still 10 s of
// idle time.
int bench(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (flag(argc, argv, "--help") || flag(argc, argv, "-h")) {
        std::fputs(Usage, stdout);
        return 0;
    }
    const QString bin = QCoreApplication::applicationDirPath();
    BenchDriver::Options options;
    options.selfPath = QCoreApplication::applicationFilePath();
    options.gatewayPath = QString::fromStdString(option(argc, argv, "--gateway", QDir(bin).filePath("tovira-gateway").toStdString()));
    // canonicalFilePath() gives an empty string when the file does not exist, which the check
    // before the driver starts relies on.
    options.fakehidPath = QFileInfo(QDir(bin).filePath("../lib/libtovira-fakehid.so")).canonicalFilePath();
    options.keep = flag(argc, argv, "--keep");
    const std::string via = option(argc, argv, "--via", "both");
    options.viaLoRa = via != "mrf";
    options.viaMrf = via != "lora";
    options.perfData = QString::fromStdString(option(argc, argv, "--perf", ""));
    if (flag(argc, argv, "--quick")) {
        options.frames = 400;
        options.idleSeconds = 10;
        options.transmitSamples = 20;
        options.configSamples = 10;
        options.roundTrips = 500;
    }
    if (flag(argc, argv, "--json")) {
        options.onlyJson = true;
        // Replaced further down if --clients is given, so this has to stay ahead of that loop.
        options.clientCounts = {100};
    }
    // The present value goes in as the fallback, so an option that is absent keeps what the
    // defaults or --quick have set.
    options.frames = std::stoi(option(argc, argv, "--frames", std::to_string(options.frames)));
    options.idleSeconds = std::stoi(option(argc, argv, "--idle", std::to_string(options.idleSeconds)));
    options.transmitSamples = std::stoi(option(argc, argv, "--samples", std::to_string(options.transmitSamples)));
    options.roundTrips = std::stoi(option(argc, argv, "--round-trips", std::to_string(options.roundTrips)));
    options.configSamples = std::stoi(option(argc, argv, "--configs", std::to_string(options.configSamples)));
    options.burstLoRa = std::stoi(option(argc, argv, "--burst-lora", std::to_string(options.burstLoRa)));
    options.burstMrf = std::stoi(option(argc, argv, "--burst-mrf", std::to_string(options.burstMrf)));
    // "--clients 0" leaves that fan-out out.
    for (auto [name, counts] : {std::make_pair("--clients", &options.clientCounts),
                                std::make_pair("--json-clients", &options.jsonClientCounts)}) {
        // An absent option leaves the list untouched, which differs from "0", which empties it.
        const std::string list = option(argc, argv, name, "");
        if (list.empty())
            continue;
        // toInt() gives 0 for text that is not a number, so "10,x,100" becomes 10 and 100, and "0"
        // leaves the list empty.
        counts->clear();
        for (const QString& count : QString::fromStdString(list).split(',')) {
            if (count.toInt() > 0)
                counts->append(count.toInt());
        }
    }
    // Checked before any measurement begins, as the driver is given both paths.
    if (options.fakehidPath.isEmpty() || !QFileInfo::exists(options.gatewayPath)) {
        std::fprintf(stderr, "tovira-bench: tovira-gateway and libtovira-fakehid.so must be built next to it\n");
        return 1;
    }
    BenchDriver driver(options);
    return driver.run();
}

} // namespace

// The first argument picks the role, so "clients" and "serve" are recognised only in that place;
// anything else is taken as options of the benchmark itself.
int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "clients") == 0) {
        // Needs no QCoreApplication, as the client works on bare sockets with its own epoll loop.
        // With the default of 0 frames, any well-formed benchmark frame would count as a stray.
        FanOutClient client(uint16_t(std::stoi(option(argc, argv, "--port", "23100"))),
                            std::stoi(option(argc, argv, "--connections", "1")),
                            uint32_t(std::stoul(option(argc, argv, "--frames", "0"))), flag(argc, argv, "--json"));
        return client.run();
    }
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0)
        return serve(argc, argv);
    return bench(argc, argv);
}
