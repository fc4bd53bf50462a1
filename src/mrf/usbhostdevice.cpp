#include "mrf/usbhostdevice.h"

#include "hostdevice/byteutils.h"
#include "mrf/mrfradioconfig.h"
#include "mrf/wirelesspacket.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cstring>

namespace {

constexpr int ReportSize = 64;
constexpr int MaxFrame = USBHostDevice::MaxTxFrame;
constexpr int ChunkSize = 60;
constexpr int ReplyTimeoutMs = 100;
constexpr int SliceMs = 30;
constexpr int RetryMs = 5000;
constexpr qint64 QuietLimitMs = 60000;
constexpr int SendWaitMs = 5000;
constexpr int StopWaitMs = 20000;
// Frames that may wait for the work thread, e.g. while a write is held up.
constexpr size_t TxQueueLimit = 16;
// A message whose continuation has not come this long after its last report is
// given up; the dongle sends the reports of one message back to back.
constexpr qint64 ContinuationMs = 100;
// After a read that came back empty before its time-out: a dongle that answers
// every read at once must not make the work thread spin.
constexpr unsigned long EmptyReadPauseMs = 2;
// The receive form: length byte L, L frame bytes (FCS included), link quality,
// signal strength. A message is L + 3 bytes long.
constexpr int RxFormOverhead = 3;

// A closed dongle never reaches hidapi; it counts as a failed write.
int hidWrite(hid_device* handle, const void* data, int size)
{
    if (!handle)
        return -1;
    return hid_write(handle, static_cast<const unsigned char*>(data), size_t(size));
}

QByteArray bytes(std::initializer_list<uchar> values)
{
    QByteArray out;
    for (uchar value : values)
        out.append(char(value));
    return out;
}

int remainingMs(const QDeadlineTimer& deadline)
{
    return int(qMax<qint64>(0, deadline.remainingTime()));
}

// The firmware version a report announces ("ver N" in its text, up to its first
// zero byte), or -1 when it is no version reply.
int announcedVersion(const uchar* report, int length)
{
    const char* text = reinterpret_cast<const char*>(report);
    static const QRegularExpression versionText(QStringLiteral("ver (\\d+)"),
                                                QRegularExpression::CaseInsensitiveOption);
    const auto match = versionText.match(QString::fromLatin1(text, int(strnlen(text, size_t(length)))));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

USBHostDevice::USBHostDevice(QObject* parent)
    : AbstractHostDevice(parent)
{
    connect(&workThread, &QThread::started, this, &USBHostDevice::workLoop, Qt::DirectConnection);
    connect(&workThread, &QThread::finished, this, &USBHostDevice::startWorkThread, Qt::QueuedConnection);
    workThread.start();
}

USBHostDevice::~USBHostDevice()
{
    disconnect(&workThread, &QThread::finished, this, &USBHostDevice::startWorkThread);
    workThread.requestInterruption();
    if (!workThread.wait(StopWaitMs)) {
        // Held up in a dongle write. Going on would free what the thread is
        // still using, so wait for the write to come back.
        qWarning() << "USB RX thread still busy after" << StopWaitMs << "ms, waiting for it to end";
        workThread.wait();
    }
    // What is still queued never goes on air. Its ticket holders hear it here, on the destroying
    // thread, with the device still whole; whoever destroys it must not hold a lock that they
    // take (the manager lets go of its own first). Destruction counts no drops, as ever.
    for (const PendingFrame& frame : takePendingQueue())
        finishTransmit(Radio::MRF, frame.ticket, TransmitResult::Detached);
    deinitialize();
}

QString USBHostDevice::deviceName() const
{
    return QStringLiteral("USB device");
}

bool USBHostDevice::isOpen() const
{
    return open;
}

void USBHostDevice::sendCommand(const AbstractHostDevice::WirelessData& data)
{
    if (!acceptsForSending(data))
        return;
    // Frames queue up in order; the caller waits (5 s at most, and no longer
    // than the pass) for room and then until the work thread has taken its frame.
    QMutexLocker locker(&txMutex);
    QDeadlineTimer deadline(SendWaitMs);
    while (pendingTx.size() >= TxQueueLimit && open) {
        if (!txDone.wait(&txMutex, deadline))
            break;
    }
    const quint64 queued = enqueue(data);
    const int depth = int(pendingTx.size());
    locker.unlock();
    if (!queued) {
        dropForWantOfRoom(data);
        return;
    }
    emit transmitQueueChanged(Radio::MRF, depth);
    locker.relock();
    while (txTaken < queued && open) {
        if (!txDone.wait(&txMutex, deadline))
            break;
    }
}

void USBHostDevice::queueCommand(const AbstractHostDevice::WirelessData& data)
{
    if (!acceptsForSending(data))
        return;
    QMutexLocker locker(&txMutex);
    const quint64 queued = enqueue(data);
    const int depth = int(pendingTx.size());
    locker.unlock();
    if (queued)
        emit transmitQueueChanged(Radio::MRF, depth);
    else
        dropForWantOfRoom(data);
}

bool USBHostDevice::hasTransmitRoom() const
{
    // A closed device takes every frame: it drops them.
    QMutexLocker locker(&txMutex);
    return !open || pendingTx.size() < TxQueueLimit;
}

int USBHostDevice::queuedFrames() const
{
    QMutexLocker locker(&txMutex);
    return int(pendingTx.size());
}

// Frames of another radio are no business of this device, and it tells nothing of them. Empty
// ones are passed over, counted nowhere; their ticket holders hear WriteFailed, the one outcome
// that claims nothing of the dongle or of the frame's size. Frames while it is closed are dropped.
bool USBHostDevice::acceptsForSending(const AbstractHostDevice::WirelessData& data)
{
    if (data.type != Radio::MRF)
        return false;
    if (data.data.isEmpty()) {
        finishTransmit(Radio::MRF, data.ticket, TransmitResult::WriteFailed);
        return false;
    }
    if (!open) {
        emit frameDropped(Radio::MRF, DropReason::NotOpen);
        finishTransmit(Radio::MRF, data.ticket, TransmitResult::RadioClosed);
        return false;
    }
    return true;
}

// Under txMutex: appends the frame and returns its number, or 0 when the queue is full.
quint64 USBHostDevice::enqueue(const AbstractHostDevice::WirelessData& data)
{
    if (pendingTx.size() >= TxQueueLimit)
        return 0;
    pendingTx.push_back({data.data, data.ticket});
    return ++txQueued;
}

void USBHostDevice::dropForWantOfRoom(const AbstractHostDevice::WirelessData& data)
{
    qWarning() << "USB MRF send queue full! Dropping frame of" << data.data.size() << "bytes";
    emit frameDropped(Radio::MRF, DropReason::QueueFull);
    finishTransmit(Radio::MRF, data.ticket, TransmitResult::QueueFull);
}

void USBHostDevice::setPromiscuous(bool on)
{
    promiscuous = on;
    workThread.requestInterruption();
}

void USBHostDevice::onCurrentConfigChanged()
{
    workThread.requestInterruption();
}

void USBHostDevice::deviceAttachedHandler(ushort, ushort)
{
}

void USBHostDevice::deviceDetachedHandler(ushort, ushort)
{
}

void USBHostDevice::startWorkThread()
{
    workThread.start();
}

void USBHostDevice::disableHardwareFilters()
{
    qDebug() << "USBHost disabling hardware filters";
    filtersDisabled = true;
    writeShort(0x00, 0x01);
    QThread::msleep(30);
}

void USBHostDevice::enableHardwareFilters()
{
    qDebug() << "USBHost enabling hardware filters";
    filtersDisabled = false;
    writeShort(0x00, 0x00);
    QThread::msleep(30);
}

// --- report protocol -------------------------------------------------------

bool USBHostDevice::initialize()
{
    if (handle)
        return false;
    hid_init();
    idleMs = 0;
    // A new handle starts clean: nothing half-received, nothing held from a refused dongle.
    rxAssembly.abandon(true);
    heldRx.clear();
    handle = hid_open(VendorId, ProductId, nullptr);
    return handle != nullptr;
}

void USBHostDevice::deinitialize()
{
    if (!handle)
        return;
    hid_close(handle);
    handle = nullptr;
}

int USBHostDevice::writeReport(const QByteArray& report)
{
    return hidWrite(handle, report.constData(), report.size());
}

int USBHostDevice::readVersion()
{
    const int written = writeReport(bytes({0x00, 0x0B}));
    if (written < 2) {
        qWarning() << "ReadVersion: Hid write failed!" << written << "bytes written instead of 2";
        return -1;
    }
    int version = 0;
    awaitReply([&](const uchar* report, int length) {
        const int announced = announcedVersion(report, length);
        version = qMax(announced, 0);
        return announced >= 0;
    });
    return version;
}

bool USBHostDevice::setMode(USBHostMode mode)
{
    const int written = writeReport(bytes({0x00, 0x0C, uchar(mode)}));
    if (written < 3) {
        qWarning() << "SetMode: Hid write failed!" << written << "bytes written instead of 3";
        return false;
    }
    bool accepted = false;
    awaitReply([&](const uchar* report, int length) {
        // A version reply that came late is not the answer; nor is a report
        // without the zero byte that the mode follows.
        const auto* zero = static_cast<const uchar*>(std::memchr(report, 0, size_t(length)));
        if (!zero || announcedVersion(report, length) >= 0)
            return false;
        const int next = zero + 1 < report + length ? zero[1] : 0;
        accepted = next == mode;
        return true;
    });
    return accepted;
}

// Reads reports for up to the reply time until `isReply` takes one. Received
// messages met on the way are gathered and held for delivery once attached;
// reports that are neither are passed over.
template <typename IsReply>
bool USBHostDevice::awaitReply(IsReply isReply)
{
    QDeadlineTimer deadline(ReplyTimeoutMs);
    do {
        uchar report[ReportSize] = {};
        QElapsedTimer took;
        took.start();
        const int wait = remainingMs(deadline);
        const int got = handle ? hid_read_timeout(handle, report, ReportSize, wait) : -1;
        if (got < 0)
            return false;
        if (got == 0) {
            if (took.elapsed() < wait)
                QThread::msleep(EmptyReadPauseMs);
            continue;
        }
        idleMs = 0;
        if (!continuesOrOpensMessage(report, got)) {
            if (isReply(report, got))
                return true;
            continue;
        }
        QByteArray rx;
        if (rxAssembly.add(report, got, rx) == RXAssembly::Complete)
            heldRx.append(rx);
    } while (!deadline.hasExpired());
    return false;
}

// Received data and replies share the one stream of input reports. A report is
// received data when it continues the message being gathered (byte 0 is 0 and a
// message is open), or when it opens one in the receive form: byte 0, the
// message length, is the frame length that follows it plus 3 (or the report has
// nothing beyond its length byte). A reply, text or a zero byte and the mode,
// would be taken for received data only if it began that way by chance.
bool USBHostDevice::continuesOrOpensMessage(const uchar* report, int length) const
{
    if (report[0] == 0)
        return rxAssembly.isOpen();
    return length == 1 || int(report[0]) == int(report[1]) + RxFormOverhead;
}

bool USBHostDevice::writeShort(uchar reg, uchar value)
{
    const int written = writeReport(bytes({0x00, 0x07, reg, value}));
    if (written >= 4)
        return true;
    qWarning() << "WriteShort: Hid write failed," << written << "bytes written instead of" << 4;
    return false;
}

bool USBHostDevice::writeHostConfig()
{
    qDebug() << "Writing USB-host config" << currentConfig.toPrintable();
    MRFRadioConfig mrf = currentConfig.mrf;
    mrf.mac = (mrf.mac + QByteArray(8, '\0')).left(8);
    // The dongle's firmware takes no mode bytes from us.
    mrf.receptionMode = 0;
    mrf.frameControlFilter = 0;
    QByteArray report = bytes({0x00, 0x02}) + mrf.toByteArray();
    report.append(QByteArray(ReportSize - report.size(), '\0'));

    const int written = writeReport(report);
    if (written < ReportSize) {
        qWarning() << "WriteHostConfig: Hid write failed!" << written << "bytes written instead of 64";
        return false;
    }
    QThread::msleep(100);
    return writeShort(0x00, promiscuous || filtersDisabled ? 0x01 : 0x00);
}

bool USBHostDevice::writeTXData(hid_device* handle, const QByteArray& frame)
{
    if (frame.size() > MaxFrame) {
        qWarning() << "Command length > 128! Ignoring";
        return true;
    }
    // Cleared once per frame: later chunks keep what earlier ones left behind,
    // which the dongle ignores.
    unsigned char report[ReportSize] = {};
    report[1] = 0x05;
    for (int offset = 0; offset < frame.size(); offset += ChunkSize) {
        const int length = qMin(ChunkSize, frame.size() - offset);
        report[2] = uchar(offset);
        report[3] = uchar(length);
        std::memcpy(report + 4, frame.constData() + offset, size_t(length));
        const int written = hidWrite(handle, report, ReportSize);
        if (written < ReportSize) {
            qWarning() << "SendRawCommand: Hid write failed!" << written << "bytes written instead of 64";
            return false;
        }
    }
    const unsigned char transmit[2] = {0x00, 0x06};
    const int written = hidWrite(handle, transmit, 2);
    if (written < 2) {
        qWarning() << "SendRawCommand: Hid write failed!" << written << "bytes written instead of 2";
        return false;
    }
    return true;
}

USBHostDevice::RXAssembly::Step USBHostDevice::RXAssembly::add(const uchar* report, int length, QByteArray& out)
{
    if (length < 1)
        return Incomplete;
    if (report[0] != 0) {
        if (isOpen())
            abandon();
        message.clear();
        outstanding = report[0];
    } else if (!isOpen()) {
        return Stray;
    }
    // A report carries what it holds: 63 bytes in a full report, fewer in a short one.
    const int carried = qMin(outstanding, length - 1);
    message.append(reinterpret_cast<const char*>(report + 1), carried);
    outstanding -= carried;
    if (outstanding > 0) {
        lastReport.start();
        return Incomplete;
    }
    out = message;
    message.clear();
    return Complete;
}

bool USBHostDevice::RXAssembly::isStale() const
{
    return isOpen() && lastReport.hasExpired(ContinuationMs);
}

void USBHostDevice::RXAssembly::abandon(bool quietly)
{
    if (isOpen() && !quietly && !warned) {
        qWarning() << "USB MRF incomplete message dropped:" << message.size() << "of"
                   << message.size() + outstanding << "bytes arrived";
        warned = true;
    }
    message.clear();
    outstanding = 0;
}

bool USBHostDevice::readRXData(hid_device* handle, RXAssembly& assembly, QByteArray& out, int timeoutMs,
                               bool* readError)
{
    if (readError)
        *readError = false;
    // Each read may wait `timeoutMs`; none starts once that has passed since the
    // call began, so that a stream of reports completing nothing cannot hold it.
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        uchar report[ReportSize] = {};
        const int got = handle ? hid_read_timeout(handle, report, ReportSize, timeoutMs) : -1;
        if (got <= 0) {
            if (readError)
                *readError = got < 0;
            return false;
        }
        if (assembly.add(report, got, out) != RXAssembly::Incomplete)
            return true;
        if (deadline.hasExpired())
            return false;
    }
}

bool USBHostDevice::readRXData(hid_device* handle, QByteArray& out, int timeoutMs, bool* readError)
{
    RXAssembly assembly;
    return readRXData(handle, assembly, out, timeoutMs, readError);
}

// --- work loop -------------------------------------------------------------

void USBHostDevice::workLoop()
{
    qDebug() << "USB RX thread started";
    if (!handle)
        openDongle();
    if (handle)
        configureDongle();
    runMainLoop();

    open = false;
    // A dongle that is gone may come back as another one, minutes later: what was queued for
    // this one does not go on air then.
    if (!handle)
        dropQueuedFrames();
    emit deviceDetached(this);
    {
        QMutexLocker locker(&txMutex);
        txDone.wakeAll();
    }
    qDebug() << "USB RX thread stopped";
    workThread.quit();
}

void USBHostDevice::openDongle()
{
    while (!handle) {
        if (workThread.isInterruptionRequested())
            return;
        if (initialize()) {
            const int version = readVersion();
            if (version == -1) {
                deinitialize();
            } else if (version <= 1) {
                qDebug() << "USB MRF unsupported device version";
                deinitialize();
            }
        }
        if (handle)
            return;
        // This attempt found no dongle to use: the settings given so far reach none now.
        settleConfig(Radio::MRF, configGeneration(), false);
        // Retry later, but let a stop request cut the wait short.
        QDeadlineTimer retry(RetryMs);
        while (!retry.hasExpired() && !workThread.isInterruptionRequested())
            QThread::msleep(50);
    }
}

void USBHostDevice::configureDongle()
{
    const quint64 generation = configGeneration(); // before the settings are read
    if (!setMode(MrfMode))
        deinitialize();
    if (handle) {
        QMutexLocker locker(&configMutex);
        sniffer = currentConfig.mrf.sniffer;
        if (!writeHostConfig())
            deinitialize();
    }
    // Announced even after a failed step: the main loop then ends at once and
    // the pass closes with deviceDetached.
    open = true;
    emit deviceAttached(this);
    // Frames that came in among the replies follow the announcement.
    for (const QByteArray& rx : qAsConst(heldRx))
        deliver(rx);
    heldRx.clear();
    // A step that failed has closed the dongle: the settings did not reach it.
    settleConfig(Radio::MRF, generation, handle != nullptr);
}

void USBHostDevice::runMainLoop()
{
    while (!workThread.isInterruptionRequested() && handle) {
        if (!sendPendingFrames())
            break;
        receiveSlice();
        if (idleMs > QuietLimitMs && !filtersDisabled) {
            idleMs = 0;
            disableHardwareFilters();
        }
    }
}

// Hands the frames waiting now to the dongle, oldest first; false when the dongle failed a
// write and was closed. Frames queued meanwhile wait for the next slice: a queue kept full
// must not keep the loop from reading.
bool USBHostDevice::sendPendingFrames()
{
    size_t waiting = 0;
    {
        QMutexLocker locker(&txMutex);
        waiting = pendingTx.size();
    }
    PendingFrame frame;
    for (; waiting > 0 && takePendingFrame(frame); --waiting) {
        if (!writeTXData(handle, frame.bytes)) {
            emit frameDropped(Radio::MRF, DropReason::WriteFailed);
            finishTransmit(Radio::MRF, frame.ticket, TransmitResult::WriteFailed);
            deinitialize();
            return false;
        }
        if (frame.bytes.size() > MaxFrame) { // refused by writeTXData
            emit frameDropped(Radio::MRF, DropReason::TooLong);
            finishTransmit(Radio::MRF, frame.ticket, TransmitResult::TooLarge);
        } else {
            emit frameTransmitted(Radio::MRF);
            finishTransmit(Radio::MRF, frame.ticket, TransmitResult::Sent);
        }
    }
    return true;
}

// The oldest waiting frame, if any; its sender is told that it was taken.
bool USBHostDevice::takePendingFrame(PendingFrame& frame)
{
    QMutexLocker locker(&txMutex);
    if (pendingTx.empty())
        return false;
    frame = pendingTx.front();
    pendingTx.pop_front();
    ++txTaken;
    txDone.wakeAll();
    const int depth = int(pendingTx.size());
    locker.unlock();
    emit transmitQueueChanged(Radio::MRF, depth);
    return true;
}

bool USBHostDevice::framesWaiting() const
{
    QMutexLocker locker(&txMutex);
    return !pendingTx.empty();
}

std::deque<USBHostDevice::PendingFrame> USBHostDevice::takePendingQueue()
{
    std::deque<PendingFrame> taken;
    QMutexLocker locker(&txMutex);
    taken.swap(pendingTx);
    txTaken = txQueued;
    return taken;
}

void USBHostDevice::dropQueuedFrames()
{
    const std::deque<PendingFrame> dropped = takePendingQueue();
    if (dropped.empty())
        return;
    qWarning() << "USB MRF dongle lost with" << int(dropped.size()) << "frames queued, dropping them";
    for (const PendingFrame& frame : dropped) {
        emit frameDropped(Radio::MRF, DropReason::NotOpen);
        finishTransmit(Radio::MRF, frame.ticket, TransmitResult::Detached);
    }
    emit transmitQueueChanged(Radio::MRF, 0);
}

// Reads received messages until the slice is over. hidapi's read cannot be woken, so no read
// waits beyond the slice, and a frame queued meanwhile ends the slice at the next read's end.
void USBHostDevice::receiveSlice()
{
    QDeadlineTimer slice(SliceMs);
    do {
        QByteArray rx;
        bool readError = false;
        QElapsedTimer took;
        took.start();
        const int wait = remainingMs(slice);
        if (readRXData(handle, rxAssembly, rx, wait, &readError)) {
            idleMs = 0;
            deliver(rx);
        } else {
            idleMs += wait;
            if (readError) {
                // A failing read means the dongle is gone: close it so the next
                // pass finds it again, instead of spinning on a dead handle.
                qWarning() << "USB MRF dongle read failed, closing it";
                deinitialize();
                return;
            }
            if (rxAssembly.isStale())
                rxAssembly.abandon();
            if (took.elapsed() < wait)
                QThread::msleep(EmptyReadPauseMs);
        }
    } while (!slice.hasExpired() && !framesWaiting());
}

void USBHostDevice::deliver(const QByteArray& rx)
{
    const WirelessPacket packet = WirelessPacket::fromRXBytes(rx);
    // A sniffer in promiscuous reception passes on whatever the dongle delivers;
    // clients judge the frames by the FCS and link data they keep.
    const bool sniffing = sniffer && promiscuous && !rx.isEmpty();
    const bool sound = packet.isValid() && packet.crcOk;
    if (!sniffing && !sound) {
        emit frameDropped(Radio::MRF, DropReason::BadChecksum);
        return;
    }
    // The dongle delivers sound frames again: a later fault may be told once more.
    if (sound)
        rxAssembly.warned = false;
    if (filtersDisabled && !promiscuous && !passesAddressFilter(packet.destMac, packet.destPan)) {
        emit frameDropped(Radio::MRF, DropReason::Filtered);
        return;
    }
    emit packetReceived(AbstractHostDevice::WirelessData(Radio::MRF, rx, packet.rssiDbm()));
}

bool USBHostDevice::passesAddressFilter(const QByteArray& destMac, const QByteArray& destPan) const
{
    QByteArray mac;
    uint16_t address = 0;
    uint16_t pan = 0;
    {
        QMutexLocker locker(&configMutex);
        mac = currentConfig.mrf.mac;
        address = currentConfig.mrf.address;
        pan = currentConfig.mrf.pan;
    }
    const QByteArray broadcast = bytes({0xff, 0xff});
    const bool macMatches = destMac == mac || destMac == ByteUtils::fromUnsigned(address, 2) || destMac == broadcast;
    const bool panMatches = destPan == ByteUtils::fromUnsigned(pan, 2) || destPan == broadcast;
    return macMatches && panMatches;
}
