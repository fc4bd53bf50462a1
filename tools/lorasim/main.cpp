// tovira-lorasim: a LoRa radio module on a pseudo-terminal, for running the gateway by hand.

#include "loramodulesimulator.h"

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace {

// Lines come from the main thread, the command thread and, through the event handler, the module's
// own thread; this lock keeps them from mixing. A command takes it while holding commandMutex, so
// code that holds it must not go on to take commandMutex.
std::mutex outputMutex;
std::mutex commandMutex; // held while a command runs, and for good once the simulator stops

// Also serves as the simulator's event handler, so it may run on the module's thread. The flush
// after each line lets a reader on a pipe see it at once. It must not be called with outputMutex
// already held, because that mutex is not recursive.
void say(const QString& line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

const char* const kUsage =
        "usage: tovira-lorasim [options]\n"
        "  --link PATH        keep a symbolic link PATH pointing at the current pseudo-terminal\n"
        "  --channel NAME     share the radio channel NAME with other simulators (default: default)\n"
        "  --channel-dir DIR  share the channel kept in directory DIR instead\n"
        "  --no-channel       hear nothing but injected frames\n"
        "  --address HEX      own address, 2 bytes (default 0031)\n"
        "  --answer           answer frames addressed to the own address with \"ack:\" + payload\n"
        "  --rssi N           signal strength of frames heard on the channel (default -60)\n"
        "  --freq HZ --pwr N --bw CODE --sf N --cr N --prl N   settings before the first SETRF\n"
        "                     (default 868000000, 14, 9, 7, 1, 8)\n"
        "  --profile NAME     how bytes reach the host: whole (default), trickle, chunks62 (up to\n"
        "                     62 bytes every 16 ms), chunks8 (up to 8 bytes every 8.3 ms), random\n"
        "                     (each write in 1-3 pieces, 0-20 ms apart)\n"
        "  --no-pacing        hand bytes over at once instead of at 9600 baud\n"
        "  --seed N           seed of the random profile (default 1)\n"
        "  --boot MS          reset whenever the port is opened: a start-up line, then deaf for MS\n"
        "  --setrf-answer TEXT  answer SETRF with the line TEXT\n"
        "commands on standard input:\n"
        "  rx HEX [RSSI]      report a received frame (no RSSI item without RSSI)\n"
        "  raw TEXT           write TEXT and CR LF to the host as it stands\n"
        "  send HEX           transmit a frame on the channel as this module\n"
        "  fail error|silent|off [COUNT] [TEXT]   answer the next COUNT (default: all) transmissions\n"
        "                     with TEXT (default ERROR) or with silence; off answers READY again\n"
        "  delay MS           answer transmissions MS later than their time on air\n"
        "  profile NAME [paced|unpaced]   change the delivery profile (and pacing)\n"
        "  split-ready MS     send the next READY as \"RE\" and, MS later, \"ADY\"\n"
        "  rx-before-reply HEX [RSSI]   report a frame just before the next transmission's reply\n"
        "  rx-inside-reply HEX [RSSI]   report a frame between the first two bytes of that reply and the rest\n"
        "  setrf-answer TEXT|off        answer SETRF with the line TEXT, or not at all\n"
        "  vanish             close the pseudo-terminal as if the module were unplugged\n"
        "  return             come back on a new pseudo-terminal (the link follows)\n"
        "  status             print the device path and the current settings\n"
        "  quit               stop\n";

// Accepts decimal digits only, so "0x10" is refused. On failure `value` is 0 and must not be used.
bool readNumber(const QString& text, qulonglong& value)
{
    bool ok = false;
    value = text.toULongLong(&ok, 10);
    return ok;
}

// Returns false on a bad command line.
bool parseOptions(const QStringList& args, LoRaModuleSimulator::Options& options)
{
    // Used only when neither --no-channel nor --channel-dir decides the channel, which is settled
    // after the loop.
    QString channel = "default";
    bool alone = false;
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        const QString value = hasValue ? args[i + 1] : QString();
        qulonglong number = 0;
        if (arg == "--answer") {
            options.answer = true;
            continue;
        }
        if (arg == "--no-channel") {
            alone = true;
            continue;
        }
        if (arg == "--no-pacing") {
            options.pacing = false;
            continue;
        }
        // Options that stand alone are handled above, so whatever reaches this point needs a
        // value, and one given as the last argument fails here. Asking for help takes the same
        // path: main prints the usage on stderr and exits with status 2.
        if (arg == "--help" || arg == "-h" || !hasValue)
            return false;
        // Steps over the value so that the loop does not read it as an option: for "--sf 7" `i`
        // now stands on "7", and the loop's own increment moves past it.
        ++i;
        if (arg == "--link") {
            options.linkPath = QDir::current().absoluteFilePath(value);
        } else if (arg == "--channel") {
            channel = value;
        } else if (arg == "--channel-dir") {
            options.channelDir = QDir::current().absoluteFilePath(value);
        } else if (arg == "--address") {
            // fromHex turns two digits into one byte and skips characters that are not hex, so
            // "0031" and "00:31" both give the bytes 00 31, while "31" gives one byte and is
            // refused.
            options.address = QByteArray::fromHex(value.toLatin1());
            if (options.address.size() != 2)
                return false;
        } else if (arg == "--profile") {
            if (!LineDelivery::parseProfile(value, options.delivery))
                return false;
        } else if (arg == "--setrf-answer") {
            options.setrfAnswer = value.toLatin1() + "\r\n";
        } else if (arg == "--rssi") {
            // Signal strengths are negative, so this is parsed as a signed int, ahead of the
            // unsigned parse that the remaining options share.
            bool ok = false;
            options.rssi = value.toInt(&ok);
            if (!ok)
                return false;
        } else if (!readNumber(value, number)) {
            return false;
        } else if (arg == "--seed") {
            options.seed = static_cast<uint32_t>(number);
        } else if (arg == "--boot") {
            // Limited before the cast, so that a huge value cannot overflow int: 90000 becomes
            // 60000, one minute.
            options.bootMs = static_cast<int>(std::min<qulonglong>(number, 60000));
        } else if (arg == "--freq") {
            options.settings.frequency = number;
        } else if (arg == "--pwr") {
            options.settings.power = static_cast<uint32_t>(number);
        } else if (arg == "--bw") {
            options.settings.bandwidth = static_cast<uint32_t>(number);
        } else if (arg == "--sf") {
            options.settings.spreadingFactor = static_cast<uint32_t>(number);
        } else if (arg == "--cr") {
            options.settings.codingRate = static_cast<uint32_t>(number);
        } else if (arg == "--prl") {
            options.settings.preambleLength = static_cast<uint32_t>(number);
        } else {
            return false;
        }
    }
    // --no-channel wins over --channel-dir, and that over --channel, whatever their order on the
    // command line. The user id in the default path keeps the channels of different users apart:
    // user 1000 gets tovira-lorasim-1000/default below the temporary directory.
    if (alone)
        options.channelDir.clear();
    else if (options.channelDir.isEmpty())
        options.channelDir = QDir(QDir::tempPath()).filePath(
                QString("tovira-lorasim-%1/%2").arg(::getuid()).arg(channel));
    return true;
}

void status(const LoRaModuleSimulator& simulator)
{
    const QString path = simulator.devicePath();
    say(QString("PTY %1").arg(path.isEmpty() ? QString("(vanished)") : path));
    // Trimmed because say adds a line end of its own.
    say(QString::fromLatin1(LoRaModuleSimulator::reportOf(simulator.settings()).trimmed()));
}

// Returns false when the simulator is to stop.
bool execute(LoRaModuleSimulator& simulator, const QString& line)
{
    // Repeated spaces yield no empty words, so the arguments keep their positions. Commands that
    // take free text go back to `line` where inner spacing matters.
    const QStringList words = line.split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return true;
    const QString& verb = words[0];
    if (verb == "quit" || verb == "exit")
        return false;
    // The size check is part of the condition, so a known verb without its argument falls through
    // to the usage text at the end.
    if (verb == "rx" && words.size() >= 2) {
        const QByteArray frame = QByteArray::fromHex(words[1].toLatin1());
        // Starts as true because a missing RSSI is fine; only toInt on a given word can clear it.
        bool ok = true;
        const int rssi = words.size() >= 3 ? words[2].toInt(&ok) : 0;
        if (!ok)
            say("bad RSSI");
        else if (words.size() >= 3)
            simulator.injectReception(frame, rssi);
        else
            simulator.injectReception(frame);
    } else if (verb == "raw" && words.size() >= 2) {
        // Cut from the line, not joined from the words, to keep inner spaces: 4 is the length of
        // "raw" plus one space, so "raw a  b" sends "a  b" and CR LF.
        simulator.injectRaw(line.trimmed().mid(4).toLatin1() + "\r\n");
    } else if (verb == "send" && words.size() >= 2) {
        simulator.transmit(QByteArray::fromHex(words[1].toLatin1()));
    } else if (verb == "fail" && words.size() >= 2) {
        const QString& how = words[1];
        // The third word is a count only if it parses as a number; otherwise the text begins
        // there. "fail error 2 NO ACK" gives count 2 and text "NO ACK". "fail error BUSY" leaves
        // `counted` false and `count` 0, which is why -1 is passed below in its place.
        bool counted = false;
        const int count = words.size() >= 3 ? words[2].toInt(&counted) : -1;
        const QStringList rest = words.mid(counted ? 3 : 2);
        const QByteArray text = rest.isEmpty() ? QByteArray("ERROR") : rest.join(' ').toLatin1();
        if (how == "error")
            simulator.setFailMode(LoRaModuleSimulator::FailMode::Error, counted ? count : -1, text + "\r\n");
        else if (how == "silent")
            simulator.setFailMode(LoRaModuleSimulator::FailMode::Silent, counted ? count : -1);
        else if (how == "off")
            simulator.setFailMode(LoRaModuleSimulator::FailMode::Off);
        else
            say("fail error|silent|off [COUNT] [TEXT]");
    } else if (verb == "delay" && words.size() >= 2) {
        simulator.setReplyDelay(words[1].toInt());
    } else if (verb == "profile" && words.size() >= 2) {
        // Has no value until parseProfile succeeds, so it is read only in that case. Pacing is set
        // every time: "profile trickle" turns it on even after --no-pacing, and only the word
        // "unpaced" turns it off.
        LineDelivery::Profile profile;
        if (!LineDelivery::parseProfile(words[1], profile))
            say(QString("profiles: %1").arg(LineDelivery::profileNames().join(' ')));
        else
            simulator.setDelivery(profile, words.value(2) != "unpaced");
    } else if (verb == "split-ready" && words.size() >= 2) {
        simulator.splitNextReady(words[1].toInt());
    } else if ((verb == "rx-before-reply" || verb == "rx-inside-reply") && words.size() >= 2) {
        const auto timing = verb == "rx-before-reply" ? LoRaModuleSimulator::ReportTiming::BeforeReply
                                                      : LoRaModuleSimulator::ReportTiming::InsideReply;
        // Unlike rx, a missing RSSI does not leave the item out here: -60 is passed.
        simulator.reportWithNextReply(QByteArray::fromHex(words[1].toLatin1()), words.value(2, "-60").toInt(), timing);
    } else if (verb == "setrf-answer" && words.size() >= 2) {
        // 13 is the length of "setrf-answer" plus one space. The empty array for "off" means no
        // answer, whereas a text gets its CR LF here.
        simulator.setSetrfAnswer(words[1] == "off" ? QByteArray() : line.trimmed().mid(13).toLatin1() + "\r\n");
    } else if (verb == "vanish") {
        simulator.vanish();
    } else if (verb == "return") {
        if (!simulator.comeBack())
            say(QString("cannot come back: %1").arg(simulator.errorString()));
    } else if (verb == "status") {
        status(simulator);
    } else {
        // Written directly, since the usage text ends in its own newline and say would try to lock
        // the same mutex again.
        std::lock_guard<std::mutex> lock(outputMutex);
        std::fputs(kUsage, stdout);
        std::fflush(stdout);
    }
    return true;
}

} // namespace

// Sets up the simulator, hands standard input to a second thread and then waits for a signal,
// which is the one way to an orderly stop; the quit command takes it too, by signalling the
// process.
int main(int argc, char* argv[])
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));

    LoRaModuleSimulator::Options options;
    // By hand the module talks at its line's rate, as a real one does.
    options.pacing = true;
    if (!parseOptions(args, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // Signals are taken by the main thread alone, so that quitting always cleans up the link.
    sigset_t stopSignals;
    // Must come before any thread is created, because threads inherit the mask. A thread with one
    // of these signals unblocked could take it with its default action, ending the process and
    // leaving the link behind. SIGUSR1 is in the set for the quit command.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Held by pointer so that it can be destroyed at a chosen moment below; the exit at the end
    // would not run its destructor.
    auto owned = std::make_unique<LoRaModuleSimulator>(options);
    LoRaModuleSimulator& simulator = *owned;
    // Set before start, so that events are printed from the beginning.
    simulator.setEventHandler(say);
    if (!simulator.start()) {
        std::fprintf(stderr, "tovira-lorasim: %s\n", simulator.errorString().toLocal8Bit().constData());
        return 1;
    }
    say(QString("PTY %1").arg(simulator.devicePath()));
    if (!options.linkPath.isEmpty())
        say(QString("LINK %1").arg(options.linkPath));
    if (!options.channelDir.isEmpty())
        say(QString("CHANNEL %1").arg(options.channelDir));

    // End of input does not stop the module: it may run in the background until signalled.
    std::thread commands([&simulator] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Taken after the line has been read, so a thread waiting for input never holds it and
            // cannot delay the shutdown. It is released after each command.
            std::unique_lock<std::mutex> lock(commandMutex);
            // On quit the signal wakes sigwait in main, and returning releases the lock that main
            // takes next.
            if (!execute(simulator, QString::fromLocal8Bit(line.c_str()))) {
                ::kill(::getpid(), SIGUSR1);
                return;
            }
        }
    });
    commands.detach();

    // Which signal arrived makes no difference: each one leads to the same shutdown.
    int received = 0;
    sigwait(&stopSignals, &received);
    // The command thread may be blocked reading input: keep it away from the simulator, remove
    // the link and the channel socket, and leave without waiting for it.
    commandMutex.lock();
    // A command under way has finished by now, and one read later blocks on commandMutex, which
    // stays locked, so the thread's reference to the simulator is not used after this.
    owned.reset();
    // _Exit does not flush streams, so this is done by hand. It also leaves static objects such as
    // commandMutex undestroyed, as the detached thread may still be using them.
    std::fflush(stdout);
    std::_Exit(0);
}
