/*
 * Carries SIGHUP out of signal context through a pipe: the handler only writes a byte, and a
 * notifier in the event loop drains it and emits hangup. The pipe is static because a signal
 * handler is given no object.
 */
#include "service/hangupwatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int wakePipe[2] = {-1, -1};

void onHangup(int)
{
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] ssize_t n = ::write(wakePipe[1], &byte, 1);
}

} // namespace

HangupWatcher::HangupWatcher(QObject* parent)
    : QObject(parent)
{
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier = std::make_unique<QSocketNotifier>(wakePipe[0], QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, [this] {
        char buffer[64];
        // Drained before emitting, so signals that pile up give one hangup; the non-blocking read
        // ends the loop.
        while (::read(wakePipe[0], buffer, sizeof buffer) > 0) {
        }
        emit hangup();
    });
    struct sigaction action = {};
    action.sa_handler = onHangup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}

HangupWatcher::~HangupWatcher()
{
    // The handler goes first, so that it cannot write to a closed descriptor.
    signal(SIGHUP, SIG_DFL);
    notifier.reset();
    for (int& fd : wakePipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}
