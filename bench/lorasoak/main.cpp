// tovira-lorasoak: sends reception reports through each delivery profile of the LoRa module
// simulator, at 9600 baud, into a serial LoRa device, and prints per profile how many arrived
// whole, cut, merged or not at all. All profiles run side by side, each on a module of its own.
//
//   tovira-lorasoak [--reports N] [--max-length BYTES] [--seed N] [PROFILE...]

#include "linedelivery.h"
#include "loramodulesimulator.h"
#include "lora/seriallorahostdevice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// One profile's test from end to end: the simulated module, the device reading from it, the frames
// sent and the tally. The device is declared after the module so that it is destroyed first.
// Callbacks and a thread hold the address of a Run, so it must not move; main() keeps each one
// behind a unique_ptr.
struct Run
{
    LineDelivery::Profile profile;
    std::unique_ptr<LoRaModuleSimulator> module;
    std::unique_ptr<SerialLoRaHostDevice> device;
    std::vector<QByteArray> frames;
    std::set<int> received;
    int cut = 0;
    int merged = 0;
    int wrong = 0;
    int delivered = 0;
    qint64 lastArrivalMs = 0;
    // Whole seconds from the common start until the run was found done, any waiting at the end
    // included.
    qint64 seconds = 0;
    bool done = false;
};

// Frames told apart by the index in their source address, with "]", line ends and "RX[" among
// their random bytes, 5 to `maxLength` bytes long.
std::vector<QByteArray> makeFrames(int count, int maxLength, uint32_t seed)
{
    std::mt19937 random(seed);
    const QByteArray tricky[] = {"]", "\r\n", "RX[", "]\r\n", "\n"};
    std::vector<QByteArray> frames;
    for (int i = 0; i < count; ++i) {
        QByteArray frame;
        // The index goes high byte first, as classify() reads it back: 300 becomes 0x01 0x2c. Two
        // bytes also bound the number of reports main() accepts.
        frame.append(char(i >> 8)).append(char(i & 0xff)).append("\x00\x30", 2);
        const int length = std::uniform_int_distribution<int>(5, maxLength)(random);
        while (frame.size() < length) {
            if (std::uniform_int_distribution<int>(0, 7)(random) == 0)
                frame.append(tricky[std::uniform_int_distribution<int>(0, 4)(random)]);
            else
                frame.append(char(std::uniform_int_distribution<int>(0, 255)(random)));
        }
        // A tricky piece can overshoot by up to two bytes.
        frame.truncate(length);
        if (frame.contains("RSSI="))
            frame.replace("RSSI=", "rssi=");
        frames.push_back(frame);
    }
    return frames;
}

// Derived from the index, so classify() can check the strength without a record of it: 0 to -119,
// with index 125 giving -5.
int strengthOf(int index)
{
    return -(index % 120);
}

// Sorts one delivered packet by looking up the sent frame through the first two bytes. Whole means
// equal bytes and strength; a shorter packet that matches the start of the sent frame is cut, a
// longer one that starts with all of it is merged. Everything else, a packet under two bytes or
// with an unknown index included, is wrong.
void classify(Run& run, const AbstractHostDevice::WirelessData& packet)
{
    ++run.delivered;
    const QByteArray& data = packet.data;
    const int index = data.size() >= 2 ? (uchar(data[0]) << 8 | uchar(data[1])) : -1;
    if (index >= 0 && index < int(run.frames.size()) && data == run.frames[std::size_t(index)]
            && packet.rssi == strengthOf(index)) {
        run.received.insert(index);
        return;
    }
    if (index >= 0 && index < int(run.frames.size())) {
        const QByteArray& expected = run.frames[std::size_t(index)];
        if (data.size() < expected.size() && expected.startsWith(data)) {
            ++run.cut;
            return;
        }
        if (data.size() > expected.size() && data.startsWith(expected)) {
            ++run.merged;
            return;
        }
    }
    ++run.wrong;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    AbstractHostDevice::registerMetaTypes();
    // Debug messages are dropped and the rest goes to standard error, which leaves standard output
    // to the table.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });

    int count = 10000;
    int maxLength = 64;
    uint32_t seed = 1;
    QList<LineDelivery::Profile> profiles;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        LineDelivery::Profile profile;
        if (args[i] == "--reports" && i + 1 < args.size()) {
            count = std::min(args[++i].toInt(), 65535);
        } else if (args[i] == "--max-length" && i + 1 < args.size()) {
            // makeFrames() draws lengths from 5 up, so a smaller maximum would give it an invalid
            // range.
            maxLength = std::max(5, std::min(args[++i].toInt(), SerialLoRaHostDevice::kMaxFrame));
        } else if (args[i] == "--seed" && i + 1 < args.size()) {
            seed = args[++i].toUInt();
        } else if (LineDelivery::parseProfile(args[i], profile)) {
            profiles.append(profile);
        } else {
            std::fprintf(stderr, "usage: tovira-lorasoak [--reports N] [--max-length BYTES] [--seed N] [%s...]\n",
                         qPrintable(LineDelivery::profileNames().join('|')));
            return 2;
        }
    }
    if (profiles.isEmpty()) {
        for (const QString& name : LineDelivery::profileNames()) {
            LineDelivery::Profile profile;
            LineDelivery::parseProfile(name, profile);
            profiles.append(profile);
        }
    }

    QTemporaryDir dir;
    std::vector<std::unique_ptr<Run>> runs;
    QStringList ports;
    for (LineDelivery::Profile profile : profiles) {
        auto run = std::make_unique<Run>();
        run->profile = profile;
        LoRaModuleSimulator::Options options;
        options.delivery = profile;
        options.pacing = true;
        options.seed = seed;
        options.linkPath = dir.filePath(LineDelivery::profileName(profile));
        run->module = std::make_unique<LoRaModuleSimulator>(options);
        if (!run->module->start()) {
            std::fprintf(stderr, "simulator: %s\n", qPrintable(run->module->errorString()));
            return 1;
        }
        // The same seed gives every profile the same frames, so the rows compare like with like.
        run->frames = makeFrames(count, maxLength, seed);
        ports.append(options.linkPath);
        runs.push_back(std::move(run));
    }
    qputenv("TOVIRA_LORA_PORTS", ports.join(',').toLocal8Bit());

    QElapsedTimer clock;
    clock.start();
    for (const auto& run : runs) {
        Run* r = run.get();
        HostDeviceConfig config;
        config.lora = LoRaModuleSimulator::defaultSettings();
        r->device = std::make_unique<SerialLoRaHostDevice>(r->module->portPath());
        r->device->setConfig(config);
        r->device->setPromiscuous(true);
        // With app as context the callback runs in the main thread even if the device emits from
        // another, so the tally needs no lock.
        QObject::connect(r->device.get(), &AbstractHostDevice::packetReceived, &app,
                         [r, &clock](const AbstractHostDevice::WirelessData& packet) {
                             classify(*r, packet);
                             r->lastArrivalMs = clock.elapsed();
                         });
        // Reports start only when the device is attached, on a thread of their own, so the event
        // loop stays free to take packets in meanwhile.
        QObject::connect(r->device.get(), &AbstractHostDevice::deviceAttached, &app, [r, &clock] {
            std::thread([r] {
                for (std::size_t i = 0; i < r->frames.size(); ++i)
                    r->module->injectReception(r->frames[i], strengthOf(int(i)));
            }).detach();
            // Starts the quiet period, so a run without a single packet also ends.
            r->lastArrivalMs = clock.elapsed();
        });
    }

    // A profile is done when every report came, or nothing came for a while after the line
    // should have carried them all.
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &app, [&] {
        bool all = true;
        for (const auto& run : runs) {
            // With the last packet at 42 000 ms, the run is done at the first check after 52 000
            // ms, and the wait counts in its seconds.
            if (!run->done && run->lastArrivalMs > 0
                    && (int(run->received.size()) == count || clock.elapsed() - run->lastArrivalMs > 10000)) {
                run->done = true;
                run->seconds = clock.elapsed() / 1000;
            }
            all = all && run->done;
        }
        if (all)
            app.quit();
    });
    check.start(200);
    app.exec();

    std::printf("%-10s %8s %9s %5s %7s %6s %6s %8s\n", "profile", "reports", "received", "cut", "merged", "other",
                "lost", "seconds");
    int failures = 0;
    for (const auto& run : runs) {
        // A cut or garbled report is not in received, so it is usually in lost as well; the sum is
        // only compared with zero.
        const int lost = count - int(run->received.size());
        std::printf("%-10s %8d %9d %5d %7d %6d %6d %8lld\n", qPrintable(LineDelivery::profileName(run->profile)),
                    count, int(run->received.size()), run->cut, run->merged, run->wrong, lost,
                    static_cast<long long>(run->seconds));
        failures += run->cut + run->merged + run->wrong + lost;
    }
    // Devices and modules go while app and the temporary directory still exist.
    runs.clear();
    return failures == 0 ? 0 : 1;
}
