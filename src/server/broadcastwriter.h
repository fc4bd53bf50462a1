#pragma once

#include <QByteArray>
#include <QObject>

#include <vector>

// Received radio frames on their way to every client: each encoded once, as the frames of its
// Receive message, and sent to all together at the end of the turn in which it came (or
// before anything else goes to a client, so that nothing overtakes it).
class BroadcastWriter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // A frame of `radioType` to go out; due() is signalled once per turn that has any.
    void add(int radioType, const QByteArray& frame);
    bool hasPending() const { return !pending.empty(); }
    // The frames so far, oldest first, for one write per client.
    std::vector<QByteArray> take();

signals:
    void due();

private:
    std::vector<QByteArray> pending;
    bool dueQueued = false;
};
