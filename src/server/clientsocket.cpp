#include "server/clientsocket.h"

// The size of the socket's read blocks is kept in Qt's private part of the device, and no public
// interface changes it.
#include <QtCore/private/qiodevice_p.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// sendmsg takes at most this many parts per call here.
constexpr int MaxParts = 64;
// Keep-alive: the first probe after this many seconds of quiet, then one every interval, and
// the connection is dropped after this many probes go unanswered.
constexpr int KeepAliveIdleS = 60;
constexpr int KeepAliveIntervalS = 10;
constexpr int KeepAliveProbes = 6;
// A block this small is kept between reads; a larger one goes once read out.
constexpr int ReadBlock = 512;

// The private part's layout is that of the Qt the program was built with; on any other, the
// socket is left as Qt makes it.
bool sameQtAsBuilt()
{
    static const bool same = std::strcmp(qVersion(), QT_VERSION_STR) == 0;
    return same;
}

QIODevicePrivate* devicePrivate(QIODevice* device)
{
    return static_cast<QIODevicePrivate*>(QObjectPrivate::get(device));
}

} // namespace

void writeStraight(int fd, const QByteArray* frames, int count, int& first, qint64& offset)
{
    while (first < count) {
        iovec parts[MaxParts];
        int used = 0;
        size_t offered = 0;
        for (int i = first; i < count && used < MaxParts; ++i, ++used) {
            const qint64 skip = i == first ? offset : 0;
            parts[used].iov_base = const_cast<char*>(frames[i].constData() + skip);
            parts[used].iov_len = size_t(frames[i].size() - skip);
            offered += parts[used].iov_len;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(used);
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        for (qint64 left = sent; left > 0;) {
            const qint64 rest = frames[first].size() - offset;
            if (left < rest) {
                offset += left;
                break;
            }
            left -= rest;
            ++first;
            offset = 0;
        }
        if (size_t(sent) < offered)
            return;
    }
}

void enableKeepAlive(int fd)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepAliveIdleS, sizeof KeepAliveIdleS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepAliveIntervalS, sizeof KeepAliveIntervalS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KeepAliveProbes, sizeof KeepAliveProbes);
}

bool peerHasClosed(int fd)
{
    char byte;
    return fd >= 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

ClientSocket::ClientSocket(QObject* parent) : HoldableSocket<QTcpSocket>(parent)
{
    // Read buffers are made with this size when the connection is opened.
    if (sameQtAsBuilt())
        devicePrivate(this)->readBufferChunkSize = ReadBlock;
}

bool ClientSocket::hasSmallReadBlocks() const
{
    if (!sameQtAsBuilt())
        return false;
    auto* d = devicePrivate(const_cast<ClientSocket*>(this));
    return d->readBufferChunkSize == ReadBlock
           && std::all_of(d->readBuffers.cbegin(), d->readBuffers.cend(),
                          [](const QRingBuffer& buffer) { return buffer.chunkSize() == ReadBlock; });
}

QByteArray SubprotocolAnswer::withSubprotocol(const char* data, qint64 size)
{
    QByteArray bytes(data, int(size));
    const int statusEnd = bytes.indexOf("\r\n");
    if (bytes.startsWith("HTTP/1.1 101 ") && statusEnd > 0) {
        bytes.insert(statusEnd + 2, "Sec-WebSocket-Protocol: " + chosen + "\r\n");
        answered = chosen;
    }
    chosen.clear();
    return bytes;
}

qint64 ClientSocket::writeOut(const char* data, qint64 size)
{
    const qintptr fd = socketDescriptor();
    if (size <= 0 || fd < 0 || state() != ConnectedState || bytesToWrite() > 0)
        return QTcpSocket::writeData(data, size);
    const QByteArray bytes = QByteArray::fromRawData(data, int(size));
    int first = 0;
    qint64 offset = 0;
    writeStraight(int(fd), &bytes, 1, first, offset);
    if (first == 1)
        return size;
    // The rest waits in the socket, which sends it once the kernel has room again, or reports
    // why it could not.
    if (QTcpSocket::writeData(data + offset, size - offset) < 0)
        return offset > 0 ? size : -1;
    return size;
}
