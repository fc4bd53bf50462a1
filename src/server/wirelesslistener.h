#pragma once

#include "hostdevice/abstracthostdevice.h"
#include "hostdevice/hostdevice.h"

#include <QMutex>
#include <QObject>
#include <QThread>
#include <QWaitCondition>

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <functional>
#include <vector>

// Carries the manager's received frames to the main thread, passes them on and keeps the
// most recent ones so that other code can take or await them by predicate.
class WirelessListener : public QObject
{
    Q_OBJECT
public:
    using Predicate = std::function<bool(const AbstractHostDevice::WirelessData&)>;
    using Records = std::vector<AbstractHostDevice::WirelessData>;

    explicit WirelessListener(QObject* parent = nullptr);
    ~WirelessListener() override;

    HostDevice& hostDevice() { return manager; }
    const HostDevice& hostDevice() const { return manager; }

    // Removes and returns buffered matches, oldest first: at most `count` when positive, else all.
    Records take(Predicate predicate, int count);
    // As take, then waits for further matches until `count` are gathered or `timeout` ms
    // (negative: no limit) have passed. Meant for a thread other than the listener's.
    Records collect(int timeout, Predicate predicate, int count);

    void startThread();
    void stopThread();

signals:
    void wirelessDataReceived(AbstractHostDevice::WirelessData data);

private slots:
    void onPacketReceived(AbstractHostDevice::WirelessData packet);

private:
    Records takeLocked(const Predicate& predicate, int count);

    HostDevice manager;
    const std::size_t capacity = 128;
    QMutex bufferLock;
    boost::circular_buffer<AbstractHostDevice::WirelessData> buffer;
    QWaitCondition arrival;
    QThread thread;
};
