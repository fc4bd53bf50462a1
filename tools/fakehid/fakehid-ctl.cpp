// tovira-fakehid-ctl: sends control commands to a process running the dongle
// stand-in and prints its replies.
//
//   tovira-fakehid-ctl [-s SOCKET] COMMAND [ARGUMENT...]
//   tovira-fakehid-ctl [-s SOCKET] < commands.txt      (one command a line)
//
// Commands from standard input go one at a time: each is sent as it is read and
// its reply printed before the next is read. SOCKET defaults to
// $TOVIRA_FAKEHID_CONTROL. Exits with 1 when any reply is an error or the
// socket cannot be reached.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

const char* const Usage = "usage: tovira-fakehid-ctl [-s SOCKET] [COMMAND [ARGUMENT...]]\n"
                          "SOCKET defaults to $TOVIRA_FAKEHID_CONTROL; without a command, commands are read\n"
                          "from standard input, one a line. 'help' lists the commands.\n";

int connectTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads one reply line from the stand-in, keeping what came after it.
bool readLine(int fd, std::string& pending, std::string& line)
{
    for (;;) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pending.append(chunk, size_t(n));
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* env = std::getenv("TOVIRA_FAKEHID_CONTROL");
    std::string socketPath = env ? env : "";
    int first = 1;
    if (argc > 1 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
        std::cout << Usage;
        return 0;
    }
    if (argc > 1 && !std::strcmp(argv[1], "-s")) {
        if (argc < 3) {
            std::cerr << "tovira-fakehid-ctl: -s wants the path of the control socket\n" << Usage;
            return 2;
        }
        socketPath = argv[2];
        first = 3;
    }
    if (socketPath.empty()) {
        std::cerr << "tovira-fakehid-ctl: no control socket: set TOVIRA_FAKEHID_CONTROL to the path the stand-in\n"
                     "listens on (the same variable the gateway was started with), or give it with -s SOCKET\n"
                  << Usage;
        return 2;
    }

    const int fd = connectTo(socketPath);
    if (fd < 0) {
        std::cerr << "tovira-fakehid-ctl: cannot connect to " << socketPath << ": " << std::strerror(errno) << "\n";
        return 1;
    }

    std::string command;
    for (int i = first; i < argc; ++i)
        command += std::string(i > first ? " " : "") + argv[i];
    const bool fromInput = first >= argc;

    // One command at a time: each is sent as soon as it is read and its reply
    // printed before the next is read, so that the stand-in can be driven live
    // and any number of commands can be piped in.
    bool failed = false;
    std::string pending;
    while (!fromInput || std::getline(std::cin, command)) {
        if (!command.empty() && command.back() == '\r')
            command.pop_back();
        if (command.find_first_not_of(" \t") == std::string::npos) {
            if (!fromInput)
                break;
            continue; // the stand-in does not answer empty lines
        }
        std::string reply;
        if (!sendAll(fd, command + "\n") || !readLine(fd, pending, reply)) {
            std::cerr << "tovira-fakehid-ctl: the stand-in closed the connection\n";
            failed = true;
            break;
        }
        std::cout << reply << std::endl;
        failed = failed || reply.compare(0, 5, "error") == 0;
        if (!fromInput)
            break;
    }
    ::close(fd);
    return failed ? 1 : 0;
}
