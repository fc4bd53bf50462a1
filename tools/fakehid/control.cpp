// Text control channel of the dongle stand-in: a unix stream socket served by
// a thread of its own, so a gateway running with LD_PRELOAD can be driven by hand.
#include "dongle.h"
#include "fakehid.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const Help =
    "commands: status | version <n>|none|silent | mode-reply <n>|echo | plug | unplug | "
    "rx <hex> | rx-before version|mode|reply <hex> | report <hex> | report-sizes full|<n>[,<n>...] | "
    "replies first|in-order | reads wait|fail | read-errors <n> | fail-writes <n> | stall-writes <ms> [<n>] | "
    "frames | settings-time | clear | reset | help";

struct Channel
{
    std::mutex mutex; // guards start and stop
    int listener = -1;
    int stopPipe[2] = {-1, -1}; // written to wake the thread for a stop
    std::string path;
    std::thread thread;
};

// Destroying a Channel whose thread is still joinable would call std::terminate, so the object is
// left alive at exit even if nobody called stop.
Channel& channel()
{
    static Channel* instance = new Channel; // outlives exit, like the dongle
    return *instance;
}

// Base 0 lets strtol read 0x0B as 11 and 010 as 8. The whole text has to be a number: "12x" stops
// at the x and is refused, and so is empty text, which strtol would read as 0.
bool parseInt(const std::string& text, int& value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// Answers with the count and then the frames in hex, for example "ok 2 0a0b ff". Each frame is
// asked for twice: without a buffer for its length, then with one of that size.
std::string framesLine()
{
    std::string line = "ok " + std::to_string(fakehid_frame_count());
    for (size_t i = 0; i < fakehid_frame_count(); ++i) {
        std::vector<unsigned char> frame(fakehid_frame(i, nullptr, 0));
        fakehid_frame(i, frame.data(), frame.size());
        line += " " + fakehid::toHex(frame);
    }
    return line;
}

// "1,7,64" into sizes; false on anything else.
bool parseSizes(const std::string& text, std::vector<int>& sizes)
{
    // Only the form is checked here; the range 1..64 is left to fakehid_set_report_sizes. An empty
    // item, as in "1,,7", fails in parseInt.
    std::istringstream in(text);
    sizes.clear();
    for (std::string item; std::getline(in, item, ',');) {
        int size = 0;
        if (!parseInt(item, size))
            return false;
        sizes.push_back(size);
    }
    return !sizes.empty();
}

std::string rxReply(int reports)
{
    if (reports < 0)
        return "error message must hold 1..255 bytes and the dongle be plugged in";
    return "ok " + std::to_string(reports) + " reports queued";
}

// Carries out one command line and returns its answer without a newline, starting with "ok" or
// "error"; fakehid_command relies on that start. Socket clients run it on their own threads and
// fakehid_command on its caller's, so it keeps no state and leaves locking to the fakehid
// functions.
std::string run(const std::string& line)
{
    std::istringstream in(line);
    std::string command, argument, extra;
    in >> command >> argument >> extra;
    int number = 0;
    std::vector<unsigned char> bytes;

    if (command == "help")
        return std::string("ok ") + Help;
    if (command == "status")
        return "ok " + fakehid::statusLine();
    if (command == "version") {
        if (argument == "none")
            fakehid_set_version(-1);
        else if (argument == "silent")
            fakehid_set_version_text(nullptr);
        else if (parseInt(argument, number) && number >= 0)
            fakehid_set_version(number);
        else
            return "error version takes a number, none or silent";
        return "ok";
    }
    if (command == "mode-reply") {
        if (argument == "echo")
            fakehid_set_mode_reply(-1);
        else if (parseInt(argument, number) && number >= 0 && number <= 255)
            fakehid_set_mode_reply(number);
        else
            return "error mode-reply takes 0..255 or echo";
        return "ok";
    }
    if (command == "plug" || command == "unplug") {
        fakehid_plug(command == "plug");
        return "ok";
    }
    if (command == "rx") {
        // A bare "rx" passes fromHex, since empty text is valid hex for no bytes; the injection
        // then refuses the length 0 and rxReply words the error.
        if (!fakehid::fromHex(argument, bytes))
            return "error rx takes the message as hex digits";
        return rxReply(fakehid_inject_rx(bytes.data(), bytes.size()));
    }
    if (command == "rx-before") {
        // -1 stands both for "reply", meaning whichever request is answered next, and for an
        // unknown word, so the check below has to look at the text again.
        const int request = argument == "version" ? 0x0B : argument == "mode" ? 0x0C : -1;
        if ((request < 0 && argument != "reply") || !fakehid::fromHex(extra, bytes))
            return "error rx-before takes version, mode or reply and the message as hex digits";
        return rxReply(fakehid_inject_rx_before_reply(request, bytes.data(), bytes.size()));
    }
    if (command == "report") {
        if (!fakehid::fromHex(argument, bytes) || fakehid_inject_report(bytes.data(), bytes.size()) < 0)
            return "error report takes 1..64 bytes as hex digits and the dongle be plugged in";
        return "ok";
    }
    if (command == "report-sizes") {
        std::vector<int> sizes;
        if (argument != "full" && !parseSizes(argument, sizes))
            return "error report-sizes takes full or a comma-separated list of 1..64";
        if (fakehid_set_report_sizes(sizes.data(), sizes.size()) != 0)
            return "error report sizes must lie in 1..64 and one be 2 or more";
        return "ok";
    }
    if (command == "stall-writes") {
        // "stall-writes 200 3" delays the next three writes by 200 ms each; without a count, -1 is
        // passed and every write is delayed. "stall-writes 0" ends the stalls, those in progress
        // included.
        int count = -1;
        if (!parseInt(argument, number) || number < 0 || (!extra.empty() && (!parseInt(extra, count) || count < 0)))
            return "error stall-writes takes milliseconds and an optional count";
        fakehid_stall_writes(number, count);
        return "ok";
    }
    // Switches between two words: the second turns the setting on.
    const struct { const char* name; const char* off; const char* on; void (*set)(int); } switches[] = {
        {"reads", "wait", "fail", fakehid_set_fail_reads},
        {"replies", "first", "in-order", fakehid_set_replies_in_order},
    };
    for (const auto& setting : switches) {
        if (command != setting.name)
            continue;
        if (argument != setting.off && argument != setting.on)
            return "error " + command + " takes " + setting.off + " or " + setting.on;
        setting.set(argument == setting.on);
        return "ok";
    }
    // Faults for the next n reads or writes.
    const struct { const char* name; void (*set)(int); } counts[] = {
        {"read-errors", fakehid_read_errors},
        {"fail-writes", fakehid_fail_writes},
    };
    for (const auto& fault : counts) {
        if (command != fault.name)
            continue;
        if (!parseInt(argument, number) || number < 0)
            return "error " + command + " takes a count";
        fault.set(number);
        return "ok";
    }
    if (command == "frames")
        return framesLine();
    if (command == "settings-time") {
        const long long ns = fakehid_settings_time_ns();
        return ns < 0 ? std::string("ok none") : "ok " + std::to_string(ns);
    }
    if (command == "clear") {
        fakehid_clear_records();
        return "ok";
    }
    if (command == "reset") {
        fakehid_reset();
        return "ok";
    }
    return "error unknown command; " + std::string(Help);
}

// Sends until the whole text is out, as send() may take only part of it. MSG_NOSIGNAL keeps a
// client that has hung up from raising SIGPIPE, which would by default end the host program. On an
// error the rest is dropped.
void writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Waits until `fd` is readable; false once a stop was asked for.
bool waitReadable(int fd, int stopFd)
{
    // The stop pipe is polled next to fd without a time limit, so a stop wakes the thread at once.
    // Closing the pipe's write end raises POLLHUP, which stays set and so reaches every thread
    // that polls the same read end.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        return !(fds[1].revents & (POLLIN | POLLHUP));
    }
}

// One client: a line in, a line out, until it hangs up.
void serve(int fd, int stopFd)
{
    std::string buffer;
    char chunk[512];
    while (waitReadable(fd, stopFd)) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        buffer.append(chunk, size_t(n));
        size_t end;
        // One recv() may bring several lines or part of one. Complete lines are answered in order
        // and removed; an unfinished one stays in the buffer until its newline arrives.
        while ((end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                writeAll(fd, run(line) + "\n");
        }
    }
    // A last command without a newline is still answered, for a client that shuts down its sending
    // side after it.
    if (!buffer.empty())
        writeAll(fd, run(buffer) + "\n");
    ::close(fd);
}

// Each client is served on a thread of its own, so that a session kept open
// (tovira-fakehid-ctl reading a terminal) does not shut out the others.
struct Client
{
    std::thread thread;
    // Shared with the thread's function, so that the flag stays at one address when the vector
    // moves its clients.
    std::shared_ptr<std::atomic<bool>> done;
};

// With all unset, only threads that have raised done are joined, so the call does not wait for an
// open session. With all set it waits for each one. A thread must be joined before erase destroys
// it, or std::terminate would end the program.
void joinClients(std::vector<Client>& clients, bool all)
{
    for (auto it = clients.begin(); it != clients.end();) {
        if (all || *it->done) {
            it->thread.join();
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
}

// The stand-in's threads run inside the program that loaded it; their name tells them apart
// from the program's own (the benchmark leaves them out of the gateway's CPU time).
void nameThisThread()
{
    pthread_setname_np(pthread_self(), "fakehid-ctl");
}

void acceptLoop(int listener, int stopFd)
{
    nameThisThread();
    std::vector<Client> clients;
    while (waitReadable(listener, stopFd)) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        joinClients(clients, false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        clients.push_back({std::thread([fd, stopFd, done] {
                               nameThisThread();
                               serve(fd, stopFd);
                               *done = true;
                           }),
                           done});
    }
    // The clients poll the same stop pipe and end by themselves; waiting for them here means that
    // joining the accepting thread covers them too.
    joinClients(clients, true);
}

// Runs when the library is loaded, before the program's main(). channel() and dongle() build their
// objects at first use, so the order in which globals are initialised does not matter. An empty
// control path counts as unset; failures are only printed.
__attribute__((constructor)) void startFromEnvironment()
{
    if (const char* log = std::getenv("TOVIRA_FAKEHID_LOG"))
        if (fakehid_set_log(log) != 0)
            std::fprintf(stderr, "fakehid: cannot open log %s\n", log);
    if (const char* path = std::getenv("TOVIRA_FAKEHID_CONTROL"))
        if (*path && fakehid_control_start(path) != 0)
            std::fprintf(stderr, "fakehid: cannot listen on %s: %s\n", path, std::strerror(errno));
}

} // namespace

extern "C" {

int fakehid_command(const char* line, char* reply, size_t capacity)
{
    // Needs no socket. The answer is cut to capacity - 1 characters and closed with a zero, as
    // strncpy adds none when it cuts; the result still comes from the full answer. A null line is
    // treated as empty and gets the unknown-command error.
    const std::string answer = run(line ? line : "");
    if (reply && capacity) {
        std::strncpy(reply, answer.c_str(), capacity - 1);
        reply[capacity - 1] = 0;
    }
    return answer.compare(0, 2, "ok") == 0 ? 0 : -1;
}

int fakehid_control_start(const char* path)
{
    Channel& c = channel();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.listener >= 0 || !path)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero: with the 108 bytes of sun_path on Linux, 107
    // characters fit and 108 do not.
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::unlink(path);
    // Whatever stood at path has just been removed, because bind() fails on a name that exists,
    // such as the socket of an earlier run.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0
        || ::pipe2(c.stopPipe, O_CLOEXEC) != 0) {
        // close() may change errno, and startFromEnvironment prints it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    c.listener = fd;
    c.path = path;
    c.thread = std::thread(acceptLoop, fd, c.stopPipe[0]);
    return 0;
}

void fakehid_control_stop(void)
{
    Channel& c = channel();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.listener < 0)
        return;
    ::close(c.stopPipe[1]); // hangs up the pipe: the thread sees POLLHUP and ends
    // The thread, which first joins its clients, has to be gone before the descriptors it polls
    // are closed, as a closed number can be reused for another file. Waiting under the lock cannot
    // deadlock, since none of those threads takes this mutex.
    if (c.thread.joinable())
        c.thread.join();
    ::close(c.stopPipe[0]);
    c.stopPipe[0] = c.stopPipe[1] = -1;
    ::close(c.listener);
    ::unlink(c.path.c_str());
    c.listener = -1;
    c.path.clear();
}

} // extern "C"
