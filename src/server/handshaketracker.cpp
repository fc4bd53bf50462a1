#include "server/handshaketracker.h"

#include <QWebSocket>

#include <algorithm>

HandshakeTracker::HandshakeTracker(int deadlineMs, QObject* parent) : QObject(parent), deadline(deadlineMs)
{
    clock.start();
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &HandshakeTracker::onTimeout);
}

int HandshakeTracker::count()
{
    prune();
    return int(entries.size());
}

void HandshakeTracker::add(QTcpSocket* tcp)
{
    prune();
    entries.push_back({tcp, clock.elapsed() + deadline});
    if (!timer.isActive())
        schedule();
}

bool HandshakeTracker::remove(const QTcpSocket* tcp)
{
    const auto found = std::find_if(entries.begin(), entries.end(), [tcp](const Entry& e) { return e.tcp.data() == tcp; });
    if (!tcp || found == entries.end())
        return false;
    entries.erase(found);
    return true;
}

QTcpSocket* HandshakeTracker::take(const QWebSocket& socket)
{
    // The socket does not tell which connection it runs on; the two ends of it do.
    const auto found = std::find_if(entries.begin(), entries.end(), [&socket](const Entry& e) {
        return e.tcp && e.tcp->peerPort() == socket.peerPort() && e.tcp->localPort() == socket.localPort()
               && e.tcp->peerAddress() == socket.peerAddress() && e.tcp->localAddress() == socket.localAddress();
    });
    if (found == entries.end())
        return nullptr;
    QTcpSocket* tcp = found->tcp;
    entries.erase(found);
    return tcp;
}

void HandshakeTracker::onTimeout()
{
    const qint64 now = clock.elapsed();
    while (!entries.empty() && entries.front().dueMs <= now) {
        const QPointer<QTcpSocket> tcp = entries.front().tcp;
        entries.pop_front();
        if (tcp)
            emit expired(tcp);
    }
    schedule();
}

void HandshakeTracker::schedule()
{
    if (entries.empty())
        return;
    timer.start(int(std::max<qint64>(0, entries.front().dueMs - clock.elapsed())));
}

void HandshakeTracker::prune()
{
    // Connections that went before anyone took them off the list (the WebSocket server deletes
    // those that close in their handshake).
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return e.tcp.isNull(); }),
                  entries.end());
}
