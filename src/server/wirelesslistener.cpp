/*
 * Received frames arrive here through a queued connection, are emitted again at once and then kept
 * in a ring of 128 that callers draw from. Both take and collect go through takeLocked, which
 * splits the ring into matches and leftovers; collect also sleeps on the condition that
 * onPacketReceived wakes. The ring is shared between threads, so takeLocked needs bufferLock held
 * by its caller.
 */
#include "server/wirelesslistener.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <algorithm>

WirelessListener::WirelessListener(QObject* parent)
    : QObject(parent)
    , buffer(capacity)
{
    AbstractHostDevice::registerMetaTypes();
    qRegisterMetaType<HostDevice::DeviceType>("HostDevice::DeviceType");
    // Queued, so the slot runs on this object's thread whichever thread emits; Qt must know the
    // argument type by then.
    connect(&manager, &HostDevice::packetReceived, this, &WirelessListener::onPacketReceived,
            Qt::QueuedConnection);
}

WirelessListener::~WirelessListener()
{
    if (thread.isRunning()) {
        thread.requestInterruption();
        thread.exit(0);
        thread.wait(5000);
    }
}

void WirelessListener::onPacketReceived(AbstractHostDevice::WirelessData packet)
{
    // Emitted before locking: the mutex is not recursive, so a directly connected slot that calls
    // take would otherwise deadlock.
    emit wirelessDataReceived(packet);
    QMutexLocker locker(&bufferLock);
    if (!packet.data.isEmpty())
        buffer.push_back(packet);
    arrival.wakeAll();
}

WirelessListener::Records WirelessListener::take(Predicate predicate, int count)
{
    QMutexLocker locker(&bufferLock);
    return takeLocked(predicate, count);
}

WirelessListener::Records WirelessListener::takeLocked(const Predicate& predicate, int count)
{
    std::size_t limit = buffer.size();
    if (count > 0 && std::size_t(count) < limit)
        limit = std::size_t(count);
    Records taken;
    taken.reserve(limit);
    boost::circular_buffer<AbstractHostDevice::WirelessData> kept(capacity);
    // The predicate sees every record once, also after the limit is reached.
    for (const auto& record : buffer) {
        if (predicate(record) && taken.size() < limit)
            taken.push_back(record);
        else
            kept.push_back(record);
    }
    // The leftovers keep their order and the ring its capacity, so a full ring still drops its
    // oldest record first.
    buffer.swap(kept);
    return taken;
}

WirelessListener::Records WirelessListener::collect(int timeout, Predicate predicate, int count)
{
    Records gathered;
    // Room for what the buffer can hold at once; a huge count must not reserve its own size.
    gathered.reserve(count > 0 ? std::min(std::size_t(count), capacity) : capacity);
    // Taking and waiting under the buffer lock means no frame can slip in between the two.
    QMutexLocker locker(&bufferLock);
    Records first = takeLocked(predicate, count);
    gathered.insert(gathered.end(), first.begin(), first.end());
    const QDeadlineTimer deadline(timeout); // negative: never expires
    for (;;) {
        if (deadline.hasExpired())
            break;
        // A count of 0 returns what was buffered without waiting. -1 runs until the deadline.
        if (count != -1 && gathered.size() >= std::size_t(unsigned(count)))
            break;
        arrival.wait(&bufferLock, deadline);
        // With a count of 5 and 3 gathered this asks for 2. It cannot reach 0, which takeLocked
        // would read as no limit, because the loop has ended by then.
        const int remaining = count > 0 ? count - int(gathered.size()) : -1;
        Records batch = takeLocked(predicate, remaining);
        gathered.insert(gathered.end(), batch.begin(), batch.end());
    }
    return gathered;
}

void WirelessListener::startThread()
{
    if (!thread.isRunning())
        thread.start(QThread::InheritPriority);
}

void WirelessListener::stopThread()
{
    if (thread.isRunning())
        thread.requestInterruption();
}
