#include "server/broadcastwriter.h"

#include "devices/wireprotocol.h"
#include "server/websocketframes.h"

void BroadcastWriter::add(int radioType, const QByteArray& frame)
{
    pending.push_back(WebSocketFrames::binary(WireProtocol::receive(radioType, frame)));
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
