#include "serviceprobe.h"

#include "benchframe.h"
#include "devices/wireprotocol.h"
#include "donglecontrol.h"

#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

const char Node[2] = {0x00, 0x31};
const char Gateway[2] = {0x00, 0x30};

// Waits for an absolute time, so resuming after a signal does not lengthen the wait. A time
// already past returns at once, which lets a periodic loop that fell behind catch up.
void sleepUntil(int64_t ns)
{
    timespec until{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

} // namespace

ServiceProbe::ServiceProbe(const Options& options) : options(options)
{
}

// A std::thread destroyed while still joinable ends the program, so the threads are joined here if
// nobody called stop().
ServiceProbe::~ServiceProbe()
{
    stop();
}

bool ServiceProbe::start()
{
    // Both clients are in before the first frame goes out.
    results.ok = watcher.open(options.port, 10000) && asker.open(options.port, 10000);
    if (!results.ok)
        return false;
    sleepUntil(BenchFrame::monotonicNs() + 500000000);
    // Set before the threads start, because watch() measures from it.
    startNs = BenchFrame::monotonicNs();
    threads.emplace_back([this] { watch(); });
    threads.emplace_back([this] { ask(); });
    threads.emplace_back([this] { inject(); });
    if (options.metricsPort)
        threads.emplace_back([this] { pollHealth(); });
    return true;
}

ServiceProbe::Results ServiceProbe::stop()
{
    // Covers a second call, such as the destructor's, and a start() that failed.
    if (threads.empty())
        return results;
    // First the injecting, asking and polling loops are told to end, while the watcher runs on for
    // half a second. Stopping it at the same moment would leave frames still under way counted as
    // injected but not as seen.
    stopping = true;
    sleepUntil(BenchFrame::monotonicNs() + 500000000);
    stopWatching = true;
    for (std::thread& thread : threads)
        thread.join();
    threads.clear();
    return results;
}

void ServiceProbe::inject()
{
    DongleControl dongle;
    if (!dongle.open(options.dongleSocket)) {
        results.ok = false;
        return;
    }
    const int64_t period = 1000000000LL / options.framesPerSecond;
    const int64_t start = BenchFrame::monotonicNs();
    for (uint32_t sequence = 0; !stopping; ++sequence) {
        // Due times are counted from the start, so delays do not add up: at 50 frames per second
        // the period is 20 ms and frame 100 is due after 2 s.
        sleepUntil(start + int64_t(sequence) * period);
        const std::string frame = BenchFrame::make(Node, Gateway, sequence, BenchFrame::monotonicNs());
        if (!dongle.injectReceived(QByteArray::fromStdString(frame.substr(4)), uint8_t(sequence))) {
            results.ok = false;
            return;
        }
        ++results.injected;
    }
}

void ServiceProbe::watch()
{
    std::string message;
    while (!stopWatching) {
        // The short time-out lets the loop notice stopWatching even when no frames arrive.
        if (!watcher.receive(message, 100))
            continue;
        uint32_t sequence = 0;
        int64_t sentNs = 0;
        if (message.size() < 2 || message[0] != char(WireProtocol::Tag::Receive)
            || !BenchFrame::read(uint8_t(message[1]), reinterpret_cast<const uint8_t*>(message.data()) + 2,
                                 message.size() - 2, sequence, sentNs))
            continue;
        const int64_t now = BenchFrame::monotonicNs();
        results.frameLatency.add(now - sentNs);
        // The first frame has no predecessor, so it yields a latency but no gap.
        if (lastFrameNs) {
            // The injecting thread may pause too (its stand-in answers late): what counts
            // against the gateway is the part of a gap it added.
            const double gapMs = double(now - lastFrameNs) / 1e6;
            // Frames sent 20 ms apart but received 50 ms apart give an added gap of 30 ms; sent 50
            // ms apart and received 52 ms apart, only 2 ms.
            results.longestAddedGapMs = std::max(results.longestAddedGapMs, gapMs - double(sentNs - lastSentNs) / 1e6);
            if (gapMs > results.longestGapMs) {
                results.longestGapMs = gapMs;
                results.longestGapAtS = double(now - startNs) / 1e9;
            }
        }
        lastFrameNs = now;
        lastSentNs = sentNs;
        ++results.seen;
    }
}

void ServiceProbe::ask()
{
    // The fixed seed gives the same series of pauses in each run.
    QRandomGenerator random(7);
    const std::string version = WireProtocol::message(WireProtocol::Tag::Version).toStdString();
    std::string reply;
    while (!stopping) {
        // At every phase of the frames pushed to this client.
        const int pauseUs = options.askEveryMs * 500 + int(random.bounded(options.askEveryMs * 1000));
        sleepUntil(BenchFrame::monotonicNs() + int64_t(pauseUs) * 1000);
        const int64_t start = BenchFrame::monotonicNs();
        if (!asker.sendBinary(version))
            return;
        ++results.asked;
        // Frames pushed to this client come in between and are skipped. If receive() gives up, the
        // request stays in `asked` without a round-trip sample.
        while (asker.receive(reply, 10000)) {
            if (!reply.empty() && reply[0] == char(WireProtocol::Tag::Version)) {
                results.roundTrip.add(BenchFrame::monotonicNs() - start);
                ++answers;
                break;
            }
        }
    }
}

void ServiceProbe::pollHealth()
{
    const int64_t start = BenchFrame::monotonicNs();
    for (int64_t poll = 0; !stopping; ++poll) {
        // Polls are due every 50 ms from the start; after a slow answer the overdue ones follow
        // without a pause.
        sleepUntil(start + poll * 50000000);
        ++results.healthPolls;
        if (httpGet(options.metricsPort, "/healthz") != 200)
            ++results.healthFailures;
    }
}

// Returns the status code, or -1 if no status line could be read. `body` is written only when the
// end of the headers was found.
int ServiceProbe::httpGet(uint16_t port, const char* path, std::string* body)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char chunk[4096];
        pollfd readable{fd, POLLIN, 0};
        // The 2 s limit applies to each wait for data, not to the whole reply. With HTTP/1.0 the
        // server normally closes after answering, which ends the loop.
        while (::poll(&readable, 1, 2000) == 1) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            response.append(chunk, size_t(got));
        }
    }
    ::close(fd);
    int status = -1;
    // The version is skipped, so "HTTP/1.0 200 OK" gives 200.
    if (std::sscanf(response.c_str(), "HTTP/%*s %d", &status) != 1)
        return -1;
    const size_t end = response.find("\r\n\r\n");
    if (body && end != std::string::npos)
        *body = response.substr(end + 4);
    return status;
}
