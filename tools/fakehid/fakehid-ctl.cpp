// tovira-fakehid-ctl: sends control commands to a process running the dongle
// stand-in and prints its replies.
//
//   tovira-fakehid-ctl [-s SOCKET] COMMAND [ARGUMENT...]
//   tovira-fakehid-ctl [-s SOCKET] < commands.txt      (one command a line)
//
// SOCKET defaults to $TOVIRA_FAKEHID_CONTROL. Exits with 1 when any reply is
// an error or the socket cannot be reached.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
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

    std::string commands;
    if (first < argc) {
        for (int i = first; i < argc; ++i)
            commands += std::string(i > first ? " " : "") + argv[i];
        commands += "\n";
    } else {
        for (std::string line; std::getline(std::cin, line);)
            commands += line + "\n";
    }

    const int fd = connectTo(socketPath);
    if (fd < 0) {
        std::cerr << "tovira-fakehid-ctl: cannot connect to " << socketPath << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    if (!sendAll(fd, commands)) {
        ::close(fd);
        return 1;
    }
    ::shutdown(fd, SHUT_WR);

    std::string replies;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        replies.append(chunk, size_t(n));
    ::close(fd);

    std::cout << replies << std::flush;
    bool failed = replies.empty();
    for (size_t at = 0; at < replies.size();) {
        failed = failed || replies.compare(at, 5, "error") == 0;
        const size_t end = replies.find('\n', at);
        at = end == std::string::npos ? replies.size() : end + 1;
    }
    return failed ? 1 : 0;
}
