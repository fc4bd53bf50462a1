#include "mrf/usbhostdevice.h"

#include "mrf/mrfradioconfig.h"
#include "mrf/wirelesspacket.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cstring>

namespace {

constexpr int ReportSize = 64;
constexpr int MaxFrame = 128;
constexpr int ChunkSize = 60;
constexpr int ReplyTimeoutMs = 100;
constexpr int SliceMs = 30;
constexpr int RetryMs = 5000;
constexpr qint64 QuietLimitMs = 60000;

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

QByteArray littleEndian16(uint16_t value)
{
    return bytes({uchar(value & 0xff), uchar(value >> 8)});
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
    if (workThread.wait(20000))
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
    if (data.type != Radio::MRF || !open)
        return;
    QMutexLocker locker(&txMutex);
    pendingTx = data.data;
    // Wait until the work thread has taken the frame, so that the next call
    // cannot overwrite it before it went out; bounded by 5 s and the pass.
    QDeadlineTimer deadline(5000);
    while (!pendingTx.isEmpty() && open) {
        if (!txDone.wait(&txMutex, deadline))
            break;
    }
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
    unsigned char reply[ReportSize] = {};
    if (hid_read_timeout(handle, reply, ReportSize, ReplyTimeoutMs) < ReportSize)
        return 0;
    const auto text = QString::fromLatin1(reinterpret_cast<const char*>(reply),
                                          int(strnlen(reinterpret_cast<const char*>(reply), ReportSize)));
    static const QRegularExpression versionText(QStringLiteral("ver (\\d+)"),
                                                QRegularExpression::CaseInsensitiveOption);
    const auto match = versionText.match(text);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

bool USBHostDevice::setMode(USBHostMode mode)
{
    const int written = writeReport(bytes({0x00, 0x0C, uchar(mode)}));
    if (written < 3) {
        qWarning() << "SetMode: Hid write failed!" << written << "bytes written instead of 3";
        return false;
    }
    unsigned char reply[ReportSize] = {};
    if (hid_read_timeout(handle, reply, ReportSize, ReplyTimeoutMs) < ReportSize)
        return false;
    const auto* zero = static_cast<const unsigned char*>(std::memchr(reply, 0, ReportSize));
    if (!zero)
        return false;
    const int next = zero + 1 < reply + ReportSize ? zero[1] : 0;
    return next == mode;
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

bool USBHostDevice::readRXData(hid_device* handle, QByteArray& out, int timeoutMs, bool* readError)
{
    if (readError)
        *readError = false;
    int outstanding = 0;
    for (;;) {
        unsigned char report[ReportSize] = {};
        const int got = handle ? hid_read_timeout(handle, report, ReportSize, timeoutMs) : -1;
        if (got < ReportSize) {
            if (readError)
                *readError = got < 0;
            return false;
        }
        if (report[0] != 0) {
            out.clear();
            outstanding = report[0];
        } else if (outstanding == 0) {
            return true;
        }
        const char* payload = reinterpret_cast<const char*>(report + 1);
        if (outstanding <= ReportSize - 2) {
            out.append(payload, outstanding);
            return true;
        }
        out.append(payload, ReportSize - 1);
        outstanding -= ReportSize - 1;
        if (outstanding == 0)
            return true;
    }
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
        // Retry later, but let a stop request cut the wait short.
        QDeadlineTimer retry(RetryMs);
        while (!retry.hasExpired() && !workThread.isInterruptionRequested())
            QThread::msleep(50);
    }
}

void USBHostDevice::configureDongle()
{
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
}

void USBHostDevice::runMainLoop()
{
    while (!workThread.isInterruptionRequested() && handle) {
        QByteArray frame;
        {
            QMutexLocker locker(&txMutex);
            frame.swap(pendingTx);
            if (!frame.isEmpty())
                txDone.wakeAll();
        }
        if (!frame.isEmpty() && !writeTXData(handle, frame)) {
            deinitialize();
            break;
        }
        receiveSlice();
        {
            QMutexLocker locker(&txMutex);
            txDone.wakeOne();
        }
        if (idleMs > QuietLimitMs && !filtersDisabled) {
            idleMs = 0;
            disableHardwareFilters();
        }
    }
}

void USBHostDevice::receiveSlice()
{
    QDeadlineTimer slice(SliceMs, Qt::CoarseTimer);
    do {
        QByteArray rx;
        bool readError = false;
        if (!readRXData(handle, rx, SliceMs, &readError)) {
            idleMs += SliceMs;
            if (readError) {
                // A failing read means the dongle is gone: close it so the next
                // pass finds it again, instead of spinning on a dead handle.
                qWarning() << "USB MRF dongle read failed, closing it";
                deinitialize();
                return;
            }
            continue;
        }
        idleMs = 0;
        int dBm = 0;
        if (accepts(rx, dBm))
            emit packetReceived(AbstractHostDevice::WirelessData(Radio::MRF, rx, dBm));
    } while (!slice.hasExpired());
}

bool USBHostDevice::accepts(const QByteArray& rx, int& dBm) const
{
    const WirelessPacket packet = WirelessPacket::fromRXBytes(rx);
    // A sniffer in promiscuous reception passes on whatever the dongle delivers;
    // clients judge the frames by the FCS and link data they keep.
    const bool sniffing = sniffer && promiscuous && !rx.isEmpty();
    if (!sniffing && (!packet.isValid() || !packet.crcOk))
        return false;
    if (filtersDisabled && !promiscuous && !passesAddressFilter(packet.destMac, packet.destPan))
        return false;
    // rssi * 0.2 - 88, truncated toward zero, in exact integer steps.
    dBm = (int(packet.rssi) * 2 - 880) / 10;
    return true;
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
    const bool macMatches = destMac == mac || destMac == littleEndian16(address) || destMac == broadcast;
    const bool panMatches = destPan == littleEndian16(pan) || destPan == broadcast;
    return macMatches && panMatches;
}
