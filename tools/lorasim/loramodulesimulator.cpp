/*
 * Plays a LoRa module behind a pseudo-terminal, so that a host program can open it like a serial
 * port. One worker thread waits on the terminal, a wake-up pipe, a datagram socket that stands for
 * the air and an inotify watch, then parses commands, fires timers and writes the pieces that are
 * due. Setters lock the mutex themselves, while calls that touch the descriptors of a running
 * module hand a task to the thread and wait for it. Delayed work remembers the generation of its
 * terminal session and does nothing once that has changed. The thread is started after the
 * descriptors are open and joined before they are closed.
 */
#include "loramodulesimulator.h"

#include "lora/lorawirelesspacket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A TX command has no length: it ends where the host's burst of bytes ends.
constexpr auto kBurstGap = std::chrono::milliseconds(5);
// An unfinished command older than this is junk.
constexpr auto kStaleInput = std::chrono::milliseconds(500);

// Tells parseInput whether to wait for more bytes or to drop one: "SET" may still grow into a
// command, "SEX" cannot. An empty array would count as a prefix, but parseInput asks only while it
// holds input.
bool isPrefixOfCommand(const QByteArray& bytes)
{
    for (const char* command : {"GETRF", "SETRF", "TX["}) {
        if (QByteArray(command).startsWith(bytes))
            return true;
    }
    return false;
}

void writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    size_t left = static_cast<size_t>(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        // An interrupted call wrote nothing, so it is repeated from the same place.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // nobody drains the terminal: the rest is lost, as on a real line
        // The master does not block, so a write may take only part of the bytes; the loop goes on
        // behind that part.
        data += written;
        left -= static_cast<size_t>(written);
    }
}

} // namespace

// The mutex is not recursive, and run holds it except while it polls and while event handlers run.
// Tasks and timer actions therefore execute with it held and must not lock it again or call the
// public methods.
struct LoRaModuleSimulator::Private
{
    explicit Private(const Options& options)
        : options(options)
        , settings(options.settings)
        , delivery(options.delivery, options.pacing, options.seed)
        , setrfAnswer(options.setrfAnswer)
    {
    }

    struct Timer
    {
        Clock::time_point due;
        std::function<void()> action;
    };

    // Everything below is guarded by `mutex`; the file descriptors are used on the thread only
    // (and by start, comeBack and the destructor while the thread cannot touch them).
    const Options options;
    mutable std::mutex mutex;
    std::condition_variable done;
    LoRaRadioConfig settings;
    QString error;
    QString ptyPath;
    QString socketPath;
    int master = -1;
    int slave = -1; // held open so that the master never hangs up between host sessions
    int channel = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    uint64_t generation = 0; // bumped on every vanish, so late replies go nowhere
    bool quit = false;
    std::thread thread;
    std::deque<std::function<void()>> tasks;
    // Tasks run in the order they were posted, so a task is finished once tasksRun has reached the
    // value tasksPosted had right after posting it.
    uint64_t tasksPosted = 0;
    uint64_t tasksRun = 0;
    std::vector<Timer> timers;
    QByteArray input;
    // Time of the last bytes accepted from the host; both the end of a TX burst and the age of an
    // unfinished command are measured from it.
    Clock::time_point lastInput;
    FailMode failMode = FailMode::Off;
    // Failures left to play; a negative value means no limit.
    int failCount = -1;
    int replyDelay = 0;
    int errorDelay = 0;
    QByteArray errorText;
    QList<QByteArray> setrf;
    QList<qint64> setrfNs; // when each came in
    QList<QByteArray> requests;
    QList<QByteArray> sent;
    int probes = 0;
    LineDelivery delivery;
    int opens = 0;
    int watch = -1; // inotify descriptor telling when the host opens the terminal
    Clock::time_point deafUntil;
    QByteArray setrfAnswer;
    // Milliseconds between the two halves of the next READY. Zero still splits it, into two writes
    // without a pause; -1 means no split is asked for.
    int splitReadyGap = -1;
    QByteArray replyReport;
    ReportTiming replyReportTiming = ReportTiming::BeforeReply;
    std::function<void(const QString&)> eventHandler;
    QStringList events; // collected under the lock, handed out without it

    void event(const QString& line) { events.append(line); }

    bool openPty();
    void closePty();
    bool openChannel();
    void linkTo(const QString& target);
    void run();
    void post(std::function<void()> task);
    void runSync(std::function<void()> task);
    void readHost();
    void parseInput();
    void handleTx(const QByteArray& frame);
    void toHost(const QByteArray& bytes);
    void reply(const QByteArray& bytes);
    void flushLine();
    void readWatch();
    void broadcast(const QByteArray& frame);
    void readChannel();
    void hear(const QByteArray& frame);
    void after(int64_t ms, std::function<void()> action);
    void flushEvents(std::unique_lock<std::mutex>& lock);
};

// Runs before the thread exists or as a task on it. On failure the half-opened state is undone
// through closePty, which must not disturb errno before the message is built, hence the order in
// the branches below.
bool LoRaModuleSimulator::Private::openPty()
{
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        error = QString("cannot open a pseudo-terminal: %1").arg(std::strerror(errno));
        closePty();
        return false;
    }
    char name[128] = {};
    if (::ptsname_r(master, name, sizeof name) != 0) {
        error = QString("ptsname failed: %1").arg(std::strerror(errno));
        closePty();
        return false;
    }
    ptyPath = QString::fromLocal8Bit(name);
    // The settings made here belong to the terminal, not to this descriptor, so they hold for the
    // host too. Without raw mode the line discipline would echo the module's output back as input
    // and alter line ends and control bytes.
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw {};
    if (slave >= 0 && ::tcgetattr(slave, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::cfsetispeed(&raw, B9600);
        ::cfsetospeed(&raw, B9600);
        ::tcsetattr(slave, TCSANOW, &raw);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // The watch is added after the module's own open of the slave, so that one is not counted and
    // does not trigger a boot.
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0)
        ::inotify_add_watch(watch, name, IN_OPEN);
    input.clear();
    if (!options.linkPath.isEmpty())
        linkTo(ptyPath);
    return true;
}

// Leaves every terminal descriptor at -1, which is what toHost, hear and the poll loop test for.
// Timers stay queued; the new generation turns their actions into no-ops. Calling it again is
// harmless, as closed descriptors are skipped.
void LoRaModuleSimulator::Private::closePty()
{
    if (!options.linkPath.isEmpty())
        ::unlink(QFile::encodeName(options.linkPath).constData());
    for (int fd : {slave, master, watch}) {
        if (fd >= 0)
            ::close(fd);
    }
    slave = master = watch = -1;
    ptyPath.clear();
    input.clear();
    delivery.clear();
    ++generation;
}

// Re-points the link in one step, so that a host never finds it missing or half-made.
void LoRaModuleSimulator::Private::linkTo(const QString& target)
{
    const QByteArray link = QFile::encodeName(options.linkPath);
    // The temporary name lies beside the link because rename cannot cross file systems, and
    // carries the process id so that two processes do not share it. A leftover of that name has to
    // go first, since symlink refuses an existing path.
    const QByteArray temporary = link + ".new" + QByteArray::number(::getpid());
    ::unlink(temporary.constData());
    if (::symlink(QFile::encodeName(target).constData(), temporary.constData()) != 0
            || ::rename(temporary.constData(), link.constData()) != 0) {
        event(QString("cannot link %1: %2").arg(options.linkPath, std::strerror(errno)));
    }
}

// The directory is the shared air: each module binds one datagram socket in it, and broadcast
// sends to the others it finds there. Without a directory the module simply has no air, channel
// stays -1 and this counts as success.
bool LoRaModuleSimulator::Private::openChannel()
{
    if (options.channelDir.isEmpty())
        return true;
    // Shared by all simulators in the process, so that two of them with the same process id still
    // get different socket names.
    static std::atomic<int> counter{0};
    QDir().mkpath(options.channelDir);
    socketPath = QDir(options.channelDir).filePath(QString("%1-%2.sock").arg(::getpid()).arg(++counter));
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // A path as long as the field is refused too, because the terminating zero needs the last
    // byte.
    if (static_cast<size_t>(path.size()) >= sizeof address.sun_path) {
        error = QString("channel path too long: %1").arg(socketPath);
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    // bind fails on a path that exists, even when its owner is long gone, so a file left under a
    // reused process id is removed before binding.
    channel = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::unlink(path.constData());
    if (channel < 0 || ::bind(channel, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = QString("cannot join channel %1: %2").arg(options.channelDir, std::strerror(errno));
        return false;
    }
    return true;
}

// The byte in the pipe ends the thread's poll. If the pipe is full the write fails without harm,
// since the bytes already in it wake the thread just as well. The caller must not hold the mutex.
void LoRaModuleSimulator::Private::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(mutex);
    tasks.push_back(std::move(task));
    ++tasksPosted;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite, &byte, 1);
}

void LoRaModuleSimulator::Private::runSync(std::function<void()> task)
{
    // From an event handler (on the module's thread, unlocked) or before start.
    if (!thread.joinable() || std::this_thread::get_id() == thread.get_id()) {
        // Posting and waiting here would hang: the thread would wait for itself, or no thread
        // would be there to run the task.
        std::lock_guard<std::mutex> lock(mutex);
        task();
        return;
    }
    post(std::move(task));
    std::unique_lock<std::mutex> lock(mutex);
    // Other callers may have posted between post and this lock, so the ticket can be too high but
    // not too low. If this task was the 4th and a 5th came in, the wait lasts until both have run.
    const uint64_t ticket = tasksPosted;
    done.wait(lock, [&] { return tasksRun >= ticket || quit; });
}

// Needs the mutex held. An action that calls this while timers fire gets its new timer looked at
// in the next pass, even with a delay of 0.
void LoRaModuleSimulator::Private::after(int64_t ms, std::function<void()> action)
{
    timers.push_back({Clock::now() + std::chrono::milliseconds(ms), std::move(action)});
}

// Only schedules the bytes; flushLine writes them when they are due. Each call is a separate write
// to the delivery, which matters for how the bytes are cut into pieces. Without a terminal they
// are dropped.
void LoRaModuleSimulator::Private::toHost(const QByteArray& bytes)
{
    if (master >= 0)
        delivery.write(bytes, Clock::now());
}

void LoRaModuleSimulator::Private::flushLine()
{
    const QList<QByteArray> pieces = delivery.takeDue(Clock::now());
    for (const QByteArray& piece : pieces) {
        if (master >= 0)
            writeAll(master, piece);
    }
}

// A transmission's answer, with the report and the split asked for it.
void LoRaModuleSimulator::Private::reply(const QByteArray& bytes)
{
    // Taken out at once, so the report goes with this answer only. An error text uses it up as
    // well, whereas the split waits for an answer that starts with READY.
    const QByteArray report = replyReport;
    replyReport.clear();
    const int split = bytes.startsWith("READY") ? splitReadyGap : -1;
    if (split >= 0)
        splitReadyGap = -1;

    const bool inside = !report.isEmpty() && replyReportTiming == ReportTiming::InsideReply;
    if (!report.isEmpty() && !inside)
        toHost(report);
    if (split < 0 && !inside) {
        toHost(bytes);
        return;
    }
    // With a report inside and a split of 30 ms the host gets "RE", the whole report, and 30 ms
    // later "ADY\r\n". Without a split the last part follows directly.
    toHost(bytes.left(2));
    if (inside)
        toHost(report);
    if (split <= 0) {
        toHost(bytes.mid(2));
        return;
    }
    // The terminal may be closed during the gap; the second half must not turn up in the next
    // session.
    const uint64_t session = generation;
    after(split, [this, rest = bytes.mid(2), session] {
        if (session == generation)
            toHost(rest);
    });
}

void LoRaModuleSimulator::Private::readHost()
{
    char buffer[4096];
    for (;;) {
        // Reads until the non-blocking master has nothing left. Bytes that arrive during the deaf
        // time are read and thrown away, as they would otherwise wait in the terminal and be heard
        // after the boot.
        const ssize_t count = ::read(master, buffer, sizeof buffer);
        if (count <= 0)
            return;
        // A board that is still starting up does not hear what it is sent.
        if (Clock::now() < deafUntil)
            continue;
        input.append(buffer, static_cast<int>(count));
        lastInput = Clock::now();
    }
}

void LoRaModuleSimulator::Private::readWatch()
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(watch, buffer, sizeof buffer);
        if (count <= 0)
            return;
        // Events have no fixed size: each is followed by len bytes of name, which must be skipped
        // to reach the next.
        for (ssize_t at = 0; at < count;) {
            const auto* change = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + change->len);
            if (!(change->mask & IN_OPEN))
                continue;
            ++opens;
            if (options.bootMs <= 0)
                continue;
            // Opening the port resets the board: its start-up line, then a deaf moment.
            deafUntil = Clock::now() + std::chrono::milliseconds(options.bootMs);
            // run calls readHost before readWatch, so bytes sent right after the open may already
            // be in here. They are dropped like those that come later in the deaf time.
            input.clear();
            toHost(options.bootLine);
            event("boot");
        }
    }
}

// Runs in every pass, even without new bytes, because the end of a TX burst is only a matter of
// time. Each round either removes input or leaves the loop. Bytes that start no command go one at
// a time, so "\r\nGETRF" loses two bytes and is then understood.
void LoRaModuleSimulator::Private::parseInput()
{
    const bool burstOver = Clock::now() - lastInput >= kBurstGap;
    while (!input.isEmpty()) {
        if (input.startsWith("GETRF")) {
            input.remove(0, 5);
            ++probes;
            toHost(reportOf(settings));
            event("GETRF");
        } else if (input.startsWith("SETRF")) {
            // SETRF ends with its line end and may arrive in several reads; until then it stays in
            // the input.
            const int end = input.indexOf("\r\n");
            if (end < 0)
                break;
            const QByteArray command = input.left(end + 2);
            input.remove(0, end + 2);
            setrf.append(command);
            // Steady-clock time of the last read, so it can be compared with other steady-clock
            // readings but not with the time of day.
            setrfNs.append(std::chrono::duration_cast<std::chrono::nanoseconds>(lastInput.time_since_epoch()).count());
            // The items read like a GETRF report.
            settings = LoRaRadioConfig::parseConfig("GETRF" + command.mid(5));
            event(QString("SETRF %1").arg(QString::fromLatin1(command.mid(6).trimmed())));
            if (!setrfAnswer.isEmpty()) {
                const uint64_t session = generation;
                after(5, [this, answer = setrfAnswer, session] {
                    if (session == generation)
                        toHost(answer);
                });
            }
        } else if (input.startsWith("TX[")) {
            // A "]" may be part of the frame, so it cannot end the command. run wakes up again one
            // burst gap after the last byte.
            if (!burstOver)
                break;
            // The last "]" closes the frame: "TX[a]b]" has it at index 6 and yields the three
            // bytes "a]b". With no "]" all that follows the "[" is taken as the frame. The rest of
            // the burst is discarded with it.
            const int end = input.lastIndexOf(']');
            handleTx(end >= 3 ? input.mid(3, end - 3) : input.mid(3));
            input.clear();
        } else if (isPrefixOfCommand(input)) {
            break;
        } else {
            input.remove(0, 1);
        }
    }
    // What is left here is a SETRF without its line end or the first letters of a command.
    // Dropping it keeps it from being joined to the host's next command.
    if (!input.isEmpty() && Clock::now() - lastInput > kStaleInput) {
        event(QString("dropped %1").arg(QString::fromLatin1(input.toHex())));
        input.clear();
    }
}

void LoRaModuleSimulator::Private::handleTx(const QByteArray& frame)
{
    requests.append(frame);
    FailMode mode = failMode;
    // The local copy still fails the request that uses up the count. With a count of 2 the first
    // request leaves 1, the second leaves 0 and switches the mode off but fails itself, and the
    // third succeeds. A negative count is not touched.
    if (mode != FailMode::Off && failCount > 0 && --failCount == 0)
        failMode = FailMode::Off;
    event(QString("TX %1").arg(QString::fromLatin1(frame.toHex())));

    const uint64_t session = generation;
    // Copied like the mode, so that a setFailMode call made during the air time affects later
    // requests only.
    const QByteArray text = errorText;
    const int64_t airTime = settings.transmissionTime(static_cast<uint64_t>(frame.size()));
    // The module answers after the frame's time on air, plus the delay chosen for this outcome.
    // Only a successful frame reaches the channel and the list of sent ones.
    after(airTime + (mode == FailMode::Error ? errorDelay : replyDelay), [this, frame, mode, session, text] {
        if (session != generation)
            return;
        switch (mode) {
        case FailMode::Off:
            reply("READY\r\n");
            sent.append(frame);
            broadcast(frame);
            event("READY");
            break;
        case FailMode::Error:
            reply(text);
            event(QString("answered %1").arg(QString::fromLatin1(text.trimmed())));
            break;
        case FailMode::Silent:
            event("no answer");
            break;
        }
    });
}

void LoRaModuleSimulator::Private::broadcast(const QByteArray& frame)
{
    if (channel < 0)
        return;
    const QDir dir(options.channelDir);
    // QDir counts sockets as system files and leaves them out of the list without that filter.
    const QStringList peers = dir.entryList({"*.sock"}, QDir::System | QDir::Files);
    for (const QString& peer : peers) {
        const QString path = dir.filePath(peer);
        if (path == socketPath)
            continue;
        const QByteArray encoded = QFile::encodeName(path);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (static_cast<size_t>(encoded.size()) >= sizeof address.sun_path)
            continue;
        std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
        // The send does not wait: a peer whose queue is full misses the frame, and the others
        // still get it.
        const ssize_t result = ::sendto(channel, frame.constData(), static_cast<size_t>(frame.size()), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Left behind by a module that is gone.
        if (result < 0 && errno == ECONNREFUSED)
            ::unlink(encoded.constData());
    }
}

void LoRaModuleSimulator::Private::readChannel()
{
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::recv(channel, buffer, sizeof buffer, MSG_DONTWAIT);
        // One datagram is one frame, so no framing is needed. A count of 0 is an empty frame here,
        // not the end, unlike in readHost.
        if (count < 0)
            return;
        hear(QByteArray(buffer, static_cast<int>(count)));
    }
}

void LoRaModuleSimulator::Private::hear(const QByteArray& frame)
{
    if (master < 0)
        return; // a vanished module hears nothing
    toHost("RX[" + frame + "]RSSI=" + QByteArray::number(options.rssi) + "\r\n");
    event(QString("RX %1 %2").arg(QString::fromLatin1(frame.toHex())).arg(options.rssi));

    const LoRaWirelessPacket packet = LoRaWirelessPacket::fromBytes(frame);
    if (!options.answer || !packet.isValid() || packet.destMac != options.address)
        return;
    // This local is a frame for the air and has nothing to do with the method of the same name,
    // which answers the host. A payload "hi" comes back as "ack:hi", after the time on air of the
    // answer.
    const QByteArray reply = options.address + packet.srcMac + "ack:" + packet.payload;
    const uint64_t session = generation;
    after(settings.transmissionTime(static_cast<uint64_t>(reply.size())), [this, reply, session] {
        if (session != generation)
            return;
        broadcast(reply);
        event(QString("answered with %1").arg(QString::fromLatin1(reply.toHex())));
    });
}

// Expects the mutex held and returns with it held. It is released in between so that a handler may
// call the public methods; the lines and the handler are copied first, as both can change
// meanwhile. Events raised by the handler are delivered in a later pass.
void LoRaModuleSimulator::Private::flushEvents(std::unique_lock<std::mutex>& lock)
{
    if (events.isEmpty())
        return;
    const QStringList lines = events;
    events.clear();
    const auto handler = eventHandler;
    lock.unlock();
    if (handler) {
        for (const QString& line : lines)
            handler(line);
    }
    lock.lock();
}

void LoRaModuleSimulator::Private::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!quit) {
        const Clock::time_point now = Clock::now();
        // The earliest of the timers, the end of a burst and the next piece decides the wait, with
        // one second as the upper limit.
        Clock::time_point wake = now + std::chrono::seconds(1);
        for (const Timer& timer : timers)
            wake = std::min(wake, timer.due);
        if (!input.isEmpty())
            wake = std::min(wake, lastInput + kBurstGap);
        wake = std::min(wake, delivery.nextDue());

        // poll skips negative descriptors, so a vanished terminal or an absent channel needs no
        // special case.
        pollfd fds[4] = {{wakeRead, POLLIN, 0}, {master, POLLIN, 0}, {channel, POLLIN, 0}, {watch, POLLIN, 0}};
        const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wake - now, Clock::duration::zero()));
        // Nanoseconds are kept because paced bytes are little more than a millisecond apart, too
        // fine for poll's whole milliseconds. A wait of 5 ms becomes 0 s and 5000000 ns.
        const timespec span = {static_cast<time_t>(timeout.count() / 1000000000), static_cast<long>(timeout.count() % 1000000000)};
        lock.unlock();
        ::ppoll(fds, 4, &span, nullptr);
        lock.lock();

        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead, drain, sizeof drain) > 0) {}
        }
        while (!tasks.empty()) {
            const std::function<void()> task = std::move(tasks.front());
            tasks.pop_front();
            task();
            ++tasksRun;
        }
        done.notify_all();
        // A task just run may have closed or replaced the terminal, in which case the poll result
        // belongs to the old descriptor and is ignored.
        if (master >= 0 && fds[1].fd == master && (fds[1].revents & POLLIN))
            readHost();
        if (channel >= 0 && (fds[2].revents & POLLIN))
            readChannel();
        if (watch >= 0 && fds[3].fd == watch && (fds[3].revents & POLLIN))
            readWatch();
        parseInput();

        const Clock::time_point fired = Clock::now();
        // Due timers are moved out before any runs, because an action may add a timer and so
        // invalidate the iterators. They fire in the order they were added, not by due time.
        std::vector<Timer> due;
        for (auto it = timers.begin(); it != timers.end();) {
            if (it->due <= fired) {
                due.push_back(std::move(*it));
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
        for (const Timer& timer : due)
            timer.action();
        // Comes after commands and timers, so that answers due at once leave in the same pass, and
        // before the events, so that handlers run after those bytes were written.
        flushLine();
        flushEvents(lock);
    }
    // Releases callers still waiting in runSync when the loop ends.
    done.notify_all();
}

LoRaModuleSimulator::LoRaModuleSimulator()
    : LoRaModuleSimulator(Options())
{
}

LoRaModuleSimulator::LoRaModuleSimulator(const Options& options)
    : d(std::make_unique<Private>(options))
{
}

// The flag is set under the lock and the byte ends a running poll. After the join nothing else
// uses the descriptors, so the rest needs no lock; it also cleans up after a start that failed
// halfway.
LoRaModuleSimulator::~LoRaModuleSimulator()
{
    if (d->thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->quit = true;
        }
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(d->wakeWrite, &byte, 1);
        d->thread.join();
    }
    d->closePty();
    if (d->channel >= 0)
        ::close(d->channel);
    if (!d->socketPath.isEmpty())
        ::unlink(QFile::encodeName(d->socketPath).constData());
    for (int fd : {d->wakeRead, d->wakeWrite}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Does nothing and returns true when the thread is already running. On false, errorString has the
// reason.
bool LoRaModuleSimulator::start()
{
    if (d->thread.joinable())
        return true;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        d->error = QString("pipe failed: %1").arg(std::strerror(errno));
        return false;
    }
    d->wakeRead = pipe[0];
    d->wakeWrite = pipe[1];
    if (!d->openChannel() || !d->openPty())
        return false;
    d->thread = std::thread([this] { d->run(); });
    return true;
}

QString LoRaModuleSimulator::errorString() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->error;
}

QString LoRaModuleSimulator::devicePath() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->ptyPath;
}

// The link keeps its name when the module vanishes and comes back, while the terminal's own path
// may change and is empty in between.
QString LoRaModuleSimulator::portPath() const
{
    return d->options.linkPath.isEmpty() ? devicePath() : d->options.linkPath;
}

void LoRaModuleSimulator::injectReception(const QByteArray& frame, int rssi)
{
    injectRaw("RX[" + frame + "]RSSI=" + QByteArray::number(rssi) + "\r\n");
}

void LoRaModuleSimulator::injectReception(const QByteArray& frame)
{
    injectRaw("RX[" + frame + "]\r\n");
}

// Returns once the bytes are scheduled, which can be before they are written. They are lost when
// there is no terminal.
void LoRaModuleSimulator::injectRaw(const QByteArray& bytes)
{
    d->runSync([this, bytes] { d->toHost(bytes); });
}

// A count of 0 switches failures off, and a negative one lets them go on until the next call.
// Requests already waiting for their answer keep the mode they came in with.
void LoRaModuleSimulator::setFailMode(FailMode mode, int count, const QByteArray& errorText, int errorDelayMs)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->errorDelay = std::max(errorDelayMs, 0);
    d->failMode = count == 0 ? FailMode::Off : mode;
    d->failCount = count;
    d->errorText = errorText;
}

void LoRaModuleSimulator::setReplyDelay(int ms)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->replyDelay = std::max(ms, 0);
}

void LoRaModuleSimulator::setDelivery(LineDelivery::Profile profile, bool pacing)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->delivery.setProfile(profile, pacing);
}

void LoRaModuleSimulator::setSetrfAnswer(const QByteArray& line)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->setrfAnswer = line;
}

// A negative gap is raised to 0, so it asks for a split without a pause rather than cancelling
// one.
void LoRaModuleSimulator::splitNextReady(int gapMs)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->splitReadyGap = std::max(gapMs, 0);
}

// Kept until an answer is given; a request that gets none does not use it up. A second call before
// that replaces the first.
void LoRaModuleSimulator::reportWithNextReply(const QByteArray& frame, int rssi, ReportTiming timing)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->replyReport = "RX[" + frame + "]RSSI=" + QByteArray::number(rssi) + "\r\n";
    d->replyReportTiming = timing;
}

// Puts the frame on the channel at once, without time on air, and does not add it to the
// transmitted list.
void LoRaModuleSimulator::transmit(const QByteArray& frame)
{
    d->runSync([this, frame] {
        d->broadcast(frame);
        d->event(QString("sent %1").arg(QString::fromLatin1(frame.toHex())));
    });
}

// Closing on the module's thread means no read or poll is using the terminal. The channel socket
// stays open, but hear ignores what arrives on it.
void LoRaModuleSimulator::vanish()
{
    d->runSync([this] {
        if (d->master < 0)
            return;
        d->closePty();
        d->event("vanished");
    });
}

// True also when the terminal was there all along. Settings, counters and recorded commands carry
// over from before.
bool LoRaModuleSimulator::comeBack()
{
    bool opened = true;
    d->runSync([this, &opened] {
        if (d->master >= 0)
            return;
        opened = d->openPty();
        if (opened)
            d->event(QString("PTY %1").arg(d->ptyPath));
    });
    return opened;
}

LoRaRadioConfig LoRaModuleSimulator::settings() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->settings;
}

QList<QByteArray> LoRaModuleSimulator::setrfCommands() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->setrf;
}

QList<qint64> LoRaModuleSimulator::setrfTimes() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->setrfNs;
}

QList<QByteArray> LoRaModuleSimulator::transmitRequests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->requests;
}

QList<QByteArray> LoRaModuleSimulator::transmitted() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->sent;
}

int LoRaModuleSimulator::probeCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->probes;
}

int LoRaModuleSimulator::openCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->opens;
}

void LoRaModuleSimulator::setEventHandler(std::function<void(const QString&)> handler)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->eventHandler = std::move(handler);
}

LoRaRadioConfig LoRaModuleSimulator::defaultSettings()
{
    LoRaRadioConfig settings;
    settings.frequency = 868000000;
    settings.power = 14;
    settings.bandwidth = 9;
    settings.spreadingFactor = 7;
    settings.codingRate = 1;
    settings.preambleLength = 8;
    return settings;
}

// toWriteable starts with the five letters SETRF, which are exchanged for GETRF; the items and the
// line end stay as they are.
QByteArray LoRaModuleSimulator::reportOf(const LoRaRadioConfig& settings)
{
    return "GETRF" + settings.toWriteable().mid(5);
}
