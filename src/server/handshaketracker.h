#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>

class QWebSocket;

// The connections that have been accepted and are not yet WebSocket clients: each has a
// deadline for its whole handshake, TLS included, and only so many may be at it at once, so
// that connections that never finish cannot take every descriptor the gateway has.
class HandshakeTracker : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultDeadlineMs = 10000;
    static constexpr int MaxAtOnce = 256;

    explicit HandshakeTracker(int deadlineMs = DefaultDeadlineMs, QObject* parent = nullptr);

    int deadlineMs() const { return deadline; }
    int count();
    bool hasRoom() { return count() < MaxAtOnce; }

    // Starts the clock for a connection just accepted.
    void add(QTcpSocket* tcp);
    // Takes a connection off the list; false when it was not on it.
    bool remove(const QTcpSocket* tcp);
    // The connection under a socket whose handshake has succeeded, taken off the list; none
    // when it is no longer on it (gone, or past its deadline).
    QTcpSocket* take(const QWebSocket& socket);

signals:
    // A connection whose handshake has not ended in time; it is off the list, still open.
    void expired(QTcpSocket* tcp);

private:
    struct Entry
    {
        QPointer<QTcpSocket> tcp;
        qint64 dueMs = 0;
    };

    void onTimeout();
    void schedule();
    void prune();

    const int deadline;
    QElapsedTimer clock;
    QTimer timer;
    std::deque<Entry> entries; // in the order of their deadlines, which is that of acceptance
};
