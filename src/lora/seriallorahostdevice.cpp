#include "lora/seriallorahostdevice.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Settings that are not usable give no time on air; the window still must not become a
// poll loop of a few milliseconds.
constexpr int kMinReceptionWindowMs = 20;
// Waits of the work thread are cut into slices this long so that destruction is seen soon.
constexpr int kStopCheckMs = 100;
constexpr int kDiscoveryPauseMs = 5000;

int clampToInt(int64_t ms)
{
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(ms, 0), INT_MAX / 2));
}

QString latin1UpToZero(const QByteArray& bytes)
{
    const int length = static_cast<int>(qstrnlen(bytes.constData(), static_cast<uint>(bytes.size())));
    return QString::fromLatin1(bytes.constData(), length);
}

// A listed path such as /dev/ttyUSB0 names the same port as the enumerated ttyUSB0.
QString portNameOf(const QString& entry)
{
    return entry.startsWith(QLatin1String("/dev/")) ? entry.mid(5) : entry;
}

QStringList listedPorts()
{
    QStringList ports;
    const QStringList entries = qEnvironmentVariable("TOVIRA_LORA_PORTS").split(QLatin1Char(','));
    for (const QString& entry : entries) {
        const QString name = entry.trimmed();
        if (!name.isEmpty())
            ports.append(name);
    }
    return ports;
}

QStringList enumeratedPorts()
{
    QStringList ports;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : infos)
        ports.append(info.portName());
    return ports;
}

// Waits for readable data; with `stop`, in slices so that a raised stop flag ends the wait.
bool waitForData(QSerialPort& port, int timeoutMs, const std::atomic<bool>* stop)
{
    if (port.bytesAvailable() > 0)
        return true;
    const QDeadlineTimer deadline(timeoutMs, Qt::CoarseTimer);
    for (;;) {
        const int remaining = static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0));
        const int slice = stop ? std::min(remaining, kStopCheckMs) : remaining;
        if (port.waitForReadyRead(slice))
            return true;
        // A vanished device fails at once; only a time-out is worth waiting on.
        if (port.error() != QSerialPort::TimeoutError)
            return false;
        if (deadline.hasExpired() || (stop && stop->load()))
            return false;
    }
}

// `command` with an optional stop flag for the work thread's own exchanges.
boost::optional<QByteArray> exchange(QSerialPort& port, const QByteArray& bytes, int timeoutMs,
                                     const std::atomic<bool>* stop)
{
    if (!SerialLoRaHostDevice::writeBytesToPort(port, bytes) || timeoutMs <= 0)
        return boost::none;

    const QDeadlineTimer deadline(timeoutMs, Qt::CoarseTimer);
    QByteArray reply;
    if (waitForData(port, timeoutMs, stop)) {
        for (;;) {
            reply += port.readAll();
            if (deadline.hasExpired() || !port.waitForReadyRead(2))
                break;
        }
    }

    if (reply.isEmpty()) {
        if (!bytes.isEmpty())
            qWarning() << "Failed to get reply to" << bytes << "Waited " << timeoutMs << "ms";
        return boost::none;
    }
    return reply;
}

bool probePort(const QString& name)
{
    QSerialPort port;
    port.setPortName(name);
    if (!port.open(QIODevice::ReadWrite))
        return false;
    const bool found = SerialLoRaHostDevice::testSerialPort(port);
    port.close();
    return found;
}

bool readVerboseLog()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("TOVIRA_LORA_DEBUG", &ok);
    return ok && value != 0;
}

} // namespace

SerialLoRaHostDevice::SerialLoRaHostDevice(const QString& portName, QObject* parent)
    : AbstractHostDevice(parent)
    , requestedPortName(portName)
    , verboseLog(readVerboseLog())
    , threadControl(std::make_shared<ThreadControl>())
{
    threadControl->thread = &workThread;
    connect(&workThread, &QThread::finished, this, &SerialLoRaHostDevice::startThread, Qt::QueuedConnection);
    connect(&workThread, &QThread::started, this, &SerialLoRaHostDevice::workLoop, Qt::DirectConnection);
    startThread();
}

SerialLoRaHostDevice::~SerialLoRaHostDevice()
{
    disconnect(&workThread, nullptr, this, nullptr);
    {
        // After this no restart, queued or from the pool, touches the thread again.
        QMutexLocker locker(&threadControl->mutex);
        threadControl->stopped = true;
        threadControl->thread = nullptr;
    }
    stopping = true;
    workThread.requestInterruption();
    if (!workThread.wait(30000)) {
        // The loop's waits watch `stopping`, so only a stuck driver call gets here. Waiting on
        // is better than letting a running thread use a destroyed device.
        qWarning() << "LoRa thread did not end within 30000 ms, waiting for it";
        workThread.wait();
    }
}

QString SerialLoRaHostDevice::deviceName() const
{
    return QString("Serial LoRa (%1)").arg(openedPort());
}

bool SerialLoRaHostDevice::isOpen() const
{
    return open;
}

void SerialLoRaHostDevice::sendCommand(const AbstractHostDevice::WirelessData& data)
{
    if (!open)
        return;
    // Computed before taking the queue lock: reading the settings takes the config lock.
    const unsigned long waitMs = static_cast<unsigned long>(
            clampToInt(airTime(static_cast<uint64_t>(data.data.size())) + airTime(64) + 100));

    QMutexLocker locker(&queueMutex);
    if (sendQueue.size() > 15)
        return;
    sendQueue.push_back(LoRaWirelessPacket::fromBytes(data.data));
    sendCondition.wait(&queueMutex, waitMs);
}

void SerialLoRaHostDevice::setPromiscuous(bool on)
{
    promiscuous = on;
}

void SerialLoRaHostDevice::setPort(const QString& name)
{
    {
        QMutexLocker locker(&portNameMutex);
        requestedPortName = name;
    }
    workThread.requestInterruption();
}

void SerialLoRaHostDevice::onCurrentConfigChanged()
{
    // The task holds the control block, not the device: it may run after the device is gone.
    QtConcurrent::run([control = threadControl] {
        QMutexLocker locker(&control->mutex);
        if (!control->stopped && control->thread)
            control->thread->start();
    });
}

void SerialLoRaHostDevice::startThread()
{
    QMutexLocker locker(&threadControl->mutex);
    if (!threadControl->stopped)
        workThread.start();
}

bool SerialLoRaHostDevice::writeBytesToPort(QSerialPort& port, const QByteArray& bytes)
{
    if (!port.isOpen()) {
        qWarning() << "Serial port" << port.portName() << "is not open! Could not write.";
        return false;
    }
    if (bytes.isEmpty())
        return true;
    port.write(bytes);
    if (!port.waitForBytesWritten(1000)) {
        qWarning() << port.portName() << "Failed to write bytes to serial port" << port.errorString();
        return false;
    }
    return true;
}

boost::optional<QByteArray> SerialLoRaHostDevice::command(QSerialPort& port, const QByteArray& bytes, int timeoutMs)
{
    return exchange(port, bytes, timeoutMs, nullptr);
}

bool SerialLoRaHostDevice::testSerialPort(QSerialPort& port)
{
    port.clear();
    if (!writeBytesToPort(port, QByteArrayLiteral("GETRF")))
        return false;

    QByteArray reply;
    port.waitForReadyRead(1000);
    const QDeadlineTimer deadline(1000, Qt::CoarseTimer);
    for (;;) {
        reply += port.readAll();
        if (!port.waitForReadyRead(10) || deadline.hasExpired())
            break;
    }
    reply += port.readAll();
    port.clear();
    return reply.startsWith("GETRF");
}

int32_t SerialLoRaHostDevice::testPortForBreaks(QSerialPort& port)
{
    port.readAll();
    writeBytesToPort(port, QByteArrayLiteral("GETRF"));
    port.waitForReadyRead(1000);

    const QDeadlineTimer deadline(3000);
    int32_t longest = 2;
    while (!deadline.hasExpired()) {
        const QByteArray chunk = port.readAll();
        QElapsedTimer pause;
        pause.start();
        if (!chunk.isEmpty())
            qDebug() << port.portName() << ">>" << chunk;
        while (port.bytesAvailable() == 0 && !deadline.hasExpired())
            port.waitForReadyRead(2);
        if (port.bytesAvailable() > 0)
            longest = std::max<int32_t>(longest, static_cast<int32_t>(pause.elapsed()));
    }
    return longest;
}

QStringList SerialLoRaHostDevice::candidatePorts()
{
    const QStringList listed = listedPorts();
    return listed.isEmpty() ? enumeratedPorts() : listed;
}

QString SerialLoRaHostDevice::findLoRaPort() const
{
    const QString requested = requestedPort();
    if (requested.isEmpty()) {
        const QStringList candidates = candidatePorts();
        for (const QString& name : candidates) {
            if (probePort(name))
                return name;
        }
        return QString();
    }

    QString name;
    const QStringList listed = listedPorts();
    for (const QString& entry : listed) {
        if (entry == requested || portNameOf(entry) == requested) {
            name = entry;
            break;
        }
    }
    if (name.isEmpty() && enumeratedPorts().contains(requested))
        name = requested;
    if (name.isEmpty() || !probePort(name))
        return QString();
    qDebug() << "Serial port specified manually:" << requested;
    return name;
}

bool SerialLoRaHostDevice::send(QSerialPort& port, const LoRaWirelessPacket& frame)
{
    const QByteArray bytes = frame.toBytes();
    if (verboseLog)
        qDebug() << QString("LoRa (%1) TX>> %2").arg(openedPort(), QString::fromLatin1(bytes.toHex()));

    const QByteArray request = QByteArrayLiteral("TX[") + bytes + QByteArrayLiteral("]");
    const int timeoutMs = clampToInt(airTime(static_cast<uint64_t>(bytes.size())) + 2000);
    const boost::optional<QByteArray> reply = exchange(port, request, timeoutMs, &stopping);
    if (reply && reply->startsWith("READY"))
        return true;

    if (verboseLog) {
        const QString answer = reply ? latin1UpToZero(*reply) : QStringLiteral("NO ANSWER");
        qDebug() << QString("LoRa (%1) TX_ERR: %2").arg(openedPort(), answer);
    }
    return false;
}

void SerialLoRaHostDevice::workLoop()
{
    qDebug() << "LoRa thread started";

    QString portName;
    while (portName.isEmpty() && !stopRequested()) {
        portName = findLoRaPort();
        if (portName.isEmpty()) {
            // An interruption does not cut the pause short; only destruction does.
            const QDeadlineTimer pause(kDiscoveryPauseMs);
            while (!pause.hasExpired() && !stopping)
                QThread::msleep(static_cast<unsigned long>(std::min<qint64>(pause.remainingTime(), 50)));
        }
    }

    QSerialPort port;
    if (!portName.isEmpty()) {
        qDebug() << "LoRa port found";
        qDebug() << "LoRa port =" << portName;
        port.setPortName(portName);
        port.setFlowControl(QSerialPort::NoFlowControl);
        if (port.open(QIODevice::ReadWrite)) {
            writeBytesToPort(port, loraConfig().toWriteable());
            QThread::msleep(10);
            qDebug() << "LoRa config written";
            open = true;
            {
                QMutexLocker locker(&portNameMutex);
                openedPortName = portName;
            }
            emit deviceAttached(this);
        }
    }

    while (open && !stopRequested()) {
        LoRaWirelessPacket frame;
        bool taken = false;
        {
            QMutexLocker locker(&queueMutex);
            if (!sendQueue.empty()) {
                frame = sendQueue.front();
                sendQueue.pop_front();
                taken = true;
            }
        }
        if (taken && frame.isValid() && !send(port, frame))
            break;

        const int windowMs = std::max(clampToInt(airTime(64) + 5), kMinReceptionWindowMs);
        const boost::optional<QByteArray> received = exchange(port, QByteArray(), windowMs, &stopping);
        {
            QMutexLocker locker(&queueMutex);
            sendCondition.wakeAll();
        }
        if (received && received->startsWith("RX[")) {
            for (const QByteArray& report : splitReports(*received))
                handleReception(report);
        }

        // A port whose device has gone fails every read at once: without this the loop would
        // spin on it for good, still reported open.
        const QSerialPort::SerialPortError error = port.error();
        if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError || !port.isOpen()) {
            qDebug() << "LoRa port lost:" << port.errorString();
            break;
        }
    }

    qDebug() << "LoRa thread exited";
    if (port.isOpen())
        port.clear();
    open = false;
    {
        QMutexLocker locker(&queueMutex);
        sendCondition.wakeAll();
    }
    emit deviceDetached(this);
}

namespace {

const QRegularExpression& rssiPattern()
{
    static const QRegularExpression pattern(QStringLiteral("RSSI\\=(\\-?[0-9]+)"));
    return pattern;
}

} // namespace

QList<QByteArray> SerialLoRaHostDevice::splitReports(const QByteArray& window)
{
    // The module ends each report with a line. Reports that arrive back to back share one
    // reception window; taken whole they would make one garbled frame and lose the rest.
    // A new report starts at "RX[" right after a line end, once the report before it has
    // its closing "]" and its signal strength.
    QList<QByteArray> reports;
    int start = 0;
    for (int next = window.indexOf("\nRX[", 3); next >= 0; next = window.indexOf("\nRX[", next + 1)) {
        const QByteArray candidate = window.mid(start, next + 1 - start);
        const int close = candidate.lastIndexOf(']');
        if (close >= 0 && rssiPattern().match(latin1UpToZero(candidate.mid(close))).hasMatch()) {
            reports.append(candidate);
            start = next + 1;
        }
    }
    reports.append(window.mid(start));
    return reports;
}

void SerialLoRaHostDevice::handleReception(const QByteArray& report)
{

    const int end = report.lastIndexOf(']');
    const QByteArray tail = end >= 0 ? report.mid(end) : report;
    const QRegularExpressionMatch match = rssiPattern().match(latin1UpToZero(tail));
    const int32_t rssi = match.hasMatch() ? match.captured(1).toInt() : 0;
    const QByteArray frame = end >= 0 ? report.mid(3, end - 3) : report.mid(3);

    if (verboseLog) {
        qDebug() << QString("LoRa (%1) RX<< %2; RSSI = %3")
                            .arg(openedPort(), QString::fromLatin1(frame.toHex()), QString::number(rssi));
    }

    const LoRaWirelessPacket packet = LoRaWirelessPacket::fromBytes(frame);
    if (promiscuous || packet.destMac == loraConfig().address)
        emit packetReceived(AbstractHostDevice::WirelessData(Radio::LoRa, frame, rssi));
}

LoRaRadioConfig SerialLoRaHostDevice::loraConfig() const
{
    QMutexLocker locker(&configMutex);
    return currentConfig.lora;
}

int64_t SerialLoRaHostDevice::airTime(uint64_t length) const
{
    // The formula holds only within the module's ranges (an unset bandwidth gives no time at
    // all); outside them count nothing and let the fixed margins carry the waits.
    const LoRaRadioConfig config = loraConfig();
    return config.isValid() ? config.transmissionTime(length) : 0;
}

QString SerialLoRaHostDevice::requestedPort() const
{
    QMutexLocker locker(&portNameMutex);
    return requestedPortName;
}

QString SerialLoRaHostDevice::openedPort() const
{
    QMutexLocker locker(&portNameMutex);
    return openedPortName;
}

bool SerialLoRaHostDevice::stopRequested() const
{
    return stopping || workThread.isInterruptionRequested();
}
