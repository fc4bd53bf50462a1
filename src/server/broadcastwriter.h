#pragma once

#include <QByteArray>
#include <QObject>

#include <vector>

// Messages on their way to every client (received radio frames): each encoded once, as the
// WebSocket frames of its message, and sent to all together at the end of the turn in which
// it came (or before anything else goes to a client, so that nothing overtakes it), with one
// write per client for all of them.
class BroadcastWriter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The WebSocket frames of one message to go out; due() is signalled once per turn that has any.
    void add(QByteArray frames);
    bool hasPending() const { return !pending.empty(); }
    // The frames so far, oldest first, for one write per client.
    std::vector<QByteArray> take();

signals:
    void due();

private:
    std::vector<QByteArray> pending;
    bool dueQueued = false;
};
