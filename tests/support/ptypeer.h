/*
 * Plays a serial device for code that opens `path` as its port. The constructor prepares both ends
 * of the terminal and starts a thread that loops over three steps: read what the host sent, answer
 * probes, write what is due. The test's thread schedules writes and reads the input under the same
 * mutex the loop holds while it works.
 */
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

// The far end of a pseudo-terminal, scripted byte for byte: answers each "GETRF" with a fixed
// reply (none when empty) and writes scheduled bytes. Runs on a thread of its own.
class PtyPeer
{
public:
    explicit PtyPeer(const QByteArray& probeReply = QByteArray()) : probeReply(probeReply)
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::grantpt(master);
        ::unlockpt(master);
        char name[128] = {};
        ::ptsname_r(master, name, sizeof name);
        path = QString::fromLocal8Bit(name);
        // Held open though never read here: on Linux the master reports a hangup while no slave is
        // open, for instance between two opens by the host.
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw {};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        thread = std::thread([this] { run(); });
    }

    ~PtyPeer()
    {
        // The thread must have ended before the descriptors it uses are closed; its 1 ms poll lets
        // it notice the flag soon.
        quit = true;
        thread.join();
        ::close(slave);
        ::close(master);
    }

    // Writes `bytes` to the host `afterMs` from now.
    void writeLater(int afterMs, const QByteArray& bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(afterMs), bytes});
    }

    QByteArray received() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return input;
    }

    int probes() const { return probeCount; }

    QString path;

private:
    struct Write
    {
        std::chrono::steady_clock::time_point due;
        QByteArray bytes;
    };

    void run()
    {
        QByteArray unanswered;
        while (!quit) {
            pollfd fd {master, POLLIN, 0};
            ::poll(&fd, 1, 1);
            std::lock_guard<std::mutex> lock(mutex);
            char buffer[1024];
            ssize_t count;
            while ((count = ::read(master, buffer, sizeof buffer)) > 0) {
                input.append(buffer, static_cast<int>(count));
                unanswered.append(buffer, static_cast<int>(count));
            }
            int at;
            // A probe split over two reads is still found, as the rest stays in `unanswered`. With
            // "abGETRFcd", `at` is 2, seven bytes go and "cd" remains.
            while ((at = unanswered.indexOf("GETRF")) >= 0) {
                unanswered.remove(0, at + 5);
                ++probeCount;
                if (!probeReply.isEmpty())
                    [[maybe_unused]] ssize_t ignored = ::write(master, probeReply.constData(), probeReply.size());
            }
            const auto now = std::chrono::steady_clock::now();
            for (auto it = pending.begin(); it != pending.end();) {
                // Writes due in the same pass go out in the order they were scheduled, not by due
                // time, and after any probe reply of that pass.
                if (it->due <= now) {
                    [[maybe_unused]] ssize_t ignored = ::write(master, it->bytes.constData(), it->bytes.size());
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    const QByteArray probeReply;
    int master = -1;
    int slave = -1;
    std::atomic<bool> quit{false};
    std::atomic<int> probeCount{0};
    mutable std::mutex mutex;
    QByteArray input;
    std::vector<Write> pending;
    std::thread thread;
};

