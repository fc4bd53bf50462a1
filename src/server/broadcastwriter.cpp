#include "server/broadcastwriter.h"

void BroadcastWriter::add(QByteArray frames)
{
    pending.push_back(std::move(frames));
    // Frames that arrive in the same turn go out together: one write per client for all.
    if (!dueQueued) {
        dueQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            dueQueued = false;
            emit due();
        }, Qt::QueuedConnection);
    }
}

std::vector<QByteArray> BroadcastWriter::take()
{
    std::vector<QByteArray> frames;
    frames.swap(pending);
    return frames;
}
