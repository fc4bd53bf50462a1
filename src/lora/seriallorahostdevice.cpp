#include "lora/seriallorahostdevice.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace {

// Settings that are not usable give no time on air; the window still must not become a
// poll loop of a few milliseconds.
constexpr int kMinReceptionWindowMs = 20;
// Waits of the work thread are cut into slices this long so that destruction is seen soon.
constexpr int kStopCheckMs = 100;
constexpr int kDiscoveryPauseMs = 5000;

const QByteArray kProbe = QByteArrayLiteral("GETRF");
// A port gets a second to start answering the probe, and then two to finish.
constexpr int kProbeFirstAnswerMs = 1000;
constexpr int kProbeAnswerMs = 2000;
// A port that says something else is asked again after this long, up to this many times in all.
constexpr int kProbeRepeatMs = 250;
constexpr int kProbeQuestions = 4;
// Time the module has to answer a SETRF command before a transmission follows it.
constexpr int kSettingsAnswerMs = 250;
// Reports heard before the device is attached that are kept for delivery after it.
constexpr std::size_t kMaxHeldReports = 64;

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

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits up to `waitMs` for the module to send, and brings what it sent into the port's buffer;
// false when the port failed (a vanished device fails at once). The port's own wait makes a
// translated error text each time it times out, which at the end of every reception window
// was a good part of what an idle module cost; the descriptor is polled here instead, and the
// port reads only once there is something to read. With a wake-up descriptor (an eventfd), its
// wake-up ends the wait too: it is consumed and `woken` is set.
bool waitForBytes(QSerialPort& port, int waitMs, int wakeFd, bool& woken)
{
    const int fd = int(port.handle());
    if (fd < 0)
        return port.waitForReadyRead(waitMs) || port.error() == QSerialPort::TimeoutError;
    pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(watched, wakeFd >= 0 ? 2 : 1, waitMs);
    if (ready > 0 && wakeFd >= 0 && (watched[1].revents & POLLIN)) {
        eventfd_t count = 0;
        eventfd_read(wakeFd, &count);
        woken = true;
    }
    if (ready == 0 || (ready < 0 && errno == EINTR) || (ready > 0 && watched[0].revents == 0))
        return true; // nothing yet: the caller's deadlines decide what comes next
    return port.waitForReadyRead(0) || port.error() == QSerialPort::TimeoutError;
}

// Feeds what the port brings to `reader` until it has a whole item, or the deadline has passed
// with nothing unfinished: an item that has begun is always waited for to its end (a line end,
// a report's end, or the silence that ends it). `raw`, when given, gets every byte read. With
// `stop`, the wait is cut into slices so that a raised flag ends it. A wake-up on `wakeFd` counts
// as the deadline. False when the port failed.
bool gather(QSerialPort& port, LoRaSerialReader& reader, const QDeadlineTimer& deadline,
            const std::atomic<bool>* stop, QByteArray* raw = nullptr, int wakeFd = -1)
{
    bool woken = false;
    for (;;) {
        const QByteArray bytes = port.bytesAvailable() > 0 ? port.readAll() : QByteArray();
        if (raw)
            raw->append(bytes);
        reader.append(bytes, nowMs());
        reader.expire(nowMs());
        const int64_t silence = reader.silenceDeadline();
        const bool over = woken || deadline.hasExpired();
        if (reader.hasItem() || (silence < 0 && over) || (stop && stop->load()))
            return true;
        int64_t waitMs = silence >= 0 ? silence - nowMs() : deadline.remainingTime();
        waitMs = std::max<int64_t>(waitMs, 0);
        if (stop)
            waitMs = std::min<int64_t>(waitMs, kStopCheckMs);
        if (!waitForBytes(port, static_cast<int>(waitMs), woken ? -1 : wakeFd, woken))
            return false;
    }
}

// Asks "GETRF" and waits for the module's report of its settings. A board that resets when its
// port is opened talks before it listens: while the port says other things, the question is
// asked again, a few times. A port that stays silent costs one question and about a second.
// Reception reports met on the way go to `reports`.
bool askForSettings(QSerialPort& port, LoRaSerialReader& reader, std::vector<LoRaSerialReader::Item>* reports)
{
    if (!SerialLoRaHostDevice::writeBytesToPort(port, kProbe))
        return false;
    int asked = 1;
    bool spoke = false;
    QDeadlineTimer end(kProbeFirstAnswerMs);
    QDeadlineTimer askAgain(QDeadlineTimer::Forever);
    for (;;) {
        const QDeadlineTimer until = std::min(end, askAgain);
        if (!gather(port, reader, until, nullptr))
            return false;
        if (!reader.hasItem()) {
            if (end.hasExpired())
                return false;
            SerialLoRaHostDevice::writeBytesToPort(port, kProbe);
            askAgain = ++asked < kProbeQuestions ? QDeadlineTimer(kProbeRepeatMs) : QDeadlineTimer(QDeadlineTimer::Forever);
            continue;
        }
        const LoRaSerialReader::Item item = reader.takeItem();
        if (item.kind == LoRaSerialReader::Item::Line && item.bytes.startsWith(kProbe))
            return true;
        if (item.kind == LoRaSerialReader::Item::Report && reports)
            reports->push_back(item);
        if (!spoke) {
            spoke = true;
            end = QDeadlineTimer(kProbeAnswerMs);
            if (asked < kProbeQuestions)
                askAgain = QDeadlineTimer(kProbeRepeatMs);
        }
    }
}

bool probePort(const QString& name, std::vector<LoRaSerialReader::Item>* reports)
{
    QSerialPort port;
    port.setPortName(name);
    if (!port.open(QIODevice::ReadWrite))
        return false;
    port.clear();
    LoRaSerialReader reader;
    const bool found = askForSettings(port, reader, reports);
    port.clear();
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
    , wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , verboseLog(readVerboseLog())
    , threadControl(std::make_shared<ThreadControl>())
{
    if (wakeFd < 0)
        qWarning() << "LoRa device without a wake-up descriptor: queued frames wait for the end of a reception window";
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
    // What is still queued never goes on air. Its ticket holders hear it here, on the destroying
    // thread, with the device still whole; whoever destroys it must not hold a lock that they
    // take (the manager lets go of its own first). Destruction counts no drops, as ever.
    for (const QueuedFrame& frame : takeQueue())
        finishTransmit(Radio::LoRa, frame.ticket, TransmitResult::Detached);
    if (wakeFd >= 0)
        ::close(wakeFd);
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
    // Computed before taking the queue lock: reading the settings takes the config lock.
    const unsigned long waitMs = static_cast<unsigned long>(
            clampToInt(airTime(static_cast<uint64_t>(data.data.size())) + airTime(64) + 100));
    if (!admit(data))
        return;
    QMutexLocker locker(&queueMutex);
    sendCondition.wait(&queueMutex, waitMs);
}

void SerialLoRaHostDevice::queueCommand(const AbstractHostDevice::WirelessData& data)
{
    admit(data);
}

bool SerialLoRaHostDevice::admit(const AbstractHostDevice::WirelessData& data)
{
    if (!open) {
        emit frameDropped(Radio::LoRa, DropReason::NotOpen);
        finishTransmit(Radio::LoRa, data.ticket, TransmitResult::RadioClosed);
        return false;
    }
    if (!enqueue(data)) {
        emit frameDropped(Radio::LoRa, DropReason::QueueFull);
        finishTransmit(Radio::LoRa, data.ticket, TransmitResult::QueueFull);
        return false;
    }
    return true;
}

bool SerialLoRaHostDevice::hasTransmitRoom() const
{
    // A closed device takes every frame: it drops them.
    QMutexLocker locker(&queueMutex);
    return !open || sendQueue.size() < kQueueLimit;
}

int SerialLoRaHostDevice::queuedFrames() const
{
    QMutexLocker locker(&queueMutex);
    return static_cast<int>(sendQueue.size());
}

bool SerialLoRaHostDevice::enqueue(const AbstractHostDevice::WirelessData& data)
{
    QMutexLocker locker(&queueMutex);
    if (sendQueue.size() >= kQueueLimit)
        return false;
    sendQueue.push_back({LoRaWirelessPacket::fromBytes(data.data), data.ticket});
    const int depth = static_cast<int>(sendQueue.size());
    locker.unlock();
    if (wakeFd >= 0)
        eventfd_write(wakeFd, 1);
    emit transmitQueueChanged(Radio::LoRa, depth);
    return true;
}

bool SerialLoRaHostDevice::takeFrame(QueuedFrame& frame)
{
    QMutexLocker locker(&queueMutex);
    if (sendQueue.empty())
        return false;
    frame = sendQueue.front();
    sendQueue.pop_front();
    const int depth = static_cast<int>(sendQueue.size());
    locker.unlock();
    emit transmitQueueChanged(Radio::LoRa, depth);
    return true;
}

std::deque<SerialLoRaHostDevice::QueuedFrame> SerialLoRaHostDevice::takeQueue()
{
    std::deque<QueuedFrame> taken;
    QMutexLocker locker(&queueMutex);
    taken.swap(sendQueue);
    return taken;
}

void SerialLoRaHostDevice::dropQueuedFrames()
{
    const std::deque<QueuedFrame> dropped = takeQueue();
    if (dropped.empty())
        return;
    qWarning().noquote() << QString("LoRa (%1) detached with %2 frames queued, dropping them")
                                    .arg(openedPort())
                                    .arg(static_cast<int>(dropped.size()));
    for (const QueuedFrame& frame : dropped) {
        emit frameDropped(Radio::LoRa, DropReason::NotOpen);
        finishTransmit(Radio::LoRa, frame.ticket, TransmitResult::Detached);
    }
    emit transmitQueueChanged(Radio::LoRa, 0);
}

void SerialLoRaHostDevice::setPromiscuous(bool on)
{
    promiscuous = on;
}

void SerialLoRaHostDevice::setPort(const QString& name)
{
    {
        QMutexLocker locker(&portNameMutex);
        // Every configuration names the port again; looking for the module anew each time
        // would lose what it hears meanwhile. New settings reach it without that (workLoop).
        if (requestedPortName == name)
            return;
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
    if (!writeBytesToPort(port, bytes) || timeoutMs <= 0)
        return boost::none;

    LoRaSerialReader reader;
    QByteArray reply;
    gather(port, reader, QDeadlineTimer(timeoutMs, Qt::CoarseTimer), nullptr, &reply);
    if (reply.isEmpty()) {
        if (!bytes.isEmpty())
            qWarning() << "Failed to get reply to" << bytes << "Waited " << timeoutMs << "ms";
        return boost::none;
    }
    return reply;
}

bool SerialLoRaHostDevice::testSerialPort(QSerialPort& port)
{
    port.clear();
    LoRaSerialReader reader;
    const bool found = askForSettings(port, reader, nullptr);
    port.clear();
    return found;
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

QStringList SerialLoRaHostDevice::enumeratedPorts()
{
    QStringList ports;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : infos)
        ports.append(info.portName());
    return ports;
}

QStringList SerialLoRaHostDevice::candidatePorts()
{
    const QStringList listed = listedPorts();
    return listed.isEmpty() ? enumeratedPorts() : listed;
}

QString SerialLoRaHostDevice::findLoRaPort() const
{
    return discoverPort(nullptr);
}

// Reports that the found module sent while it was probed go to `reports`.
QString SerialLoRaHostDevice::discoverPort(std::vector<LoRaSerialReader::Item>* reports) const
{
    const auto probe = [reports](const QString& name) {
        std::vector<LoRaSerialReader::Item> heard;
        if (!probePort(name, &heard))
            return false;
        if (reports)
            reports->insert(reports->end(), heard.begin(), heard.end());
        return true;
    };

    const QString requested = requestedPort();
    if (requested.isEmpty()) {
        const QStringList candidates = candidatePorts();
        for (const QString& name : candidates) {
            if (probe(name))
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
    if (name.isEmpty() || !probe(name))
        return QString();
    qDebug() << "Serial port specified manually:" << requested;
    return name;
}

AbstractHostDevice::TransmitResult SerialLoRaHostDevice::send(QSerialPort& port, const LoRaWirelessPacket& frame)
{
    const QByteArray bytes = frame.toBytes();
    if (verboseLog)
        qDebug() << QString("LoRa (%1) TX>> %2").arg(openedPort(), QString::fromLatin1(bytes.toHex()));

    awaitSettingsAnswer(port);
    const QByteArray request = QByteArrayLiteral("TX[") + bytes + QByteArrayLiteral("]");
    const int timeoutMs = clampToInt(airTime(static_cast<uint64_t>(bytes.size())) + 2000);
    const bool written = writeBytesToPort(port, request);
    const boost::optional<QByteArray> reply = written ? awaitReply(port, request, timeoutMs) : boost::none;
    if (reply && reply->startsWith("READY"))
        return TransmitResult::Sent;

    if (verboseLog) {
        const QString answer = reply ? latin1UpToZero(*reply) : QStringLiteral("NO ANSWER");
        qDebug() << QString("LoRa (%1) TX_ERR: %2").arg(openedPort(), answer);
    }
    if (!written)
        return TransmitResult::WriteFailed;
    return reply ? TransmitResult::RadioError : TransmitResult::NoAnswer;
}

// Returns the first line the module answers the written request with. Reports that come
// before it are delivered; a late answer to one of our own probes is not an answer.
boost::optional<QByteArray> SerialLoRaHostDevice::awaitReply(QSerialPort& port, const QByteArray& request, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs, Qt::CoarseTimer);
    while (gather(port, reader, deadline, &stopping) && reader.hasItem()) {
        while (reader.hasItem()) {
            const LoRaSerialReader::Item item = reader.takeItem();
            if (item.kind == LoRaSerialReader::Item::Line && !item.bytes.startsWith(kProbe))
                return item.bytes;
            handleItem(item);
        }
    }
    qWarning() << "Failed to get reply to" << request << "Waited " << timeoutMs << "ms";
    return boost::none;
}

// A module that answers SETRF does so before it hears the next TX; its answer must not be
// taken for the transmission's.
void SerialLoRaHostDevice::awaitSettingsAnswer(QSerialPort& port)
{
    while (settingsAnswerPending && !settingsAnswerDue.hasExpired()) {
        if (!gather(port, reader, settingsAnswerDue, &stopping) || !reader.hasItem())
            break;
        while (reader.hasItem())
            handleItem(reader.takeItem());
    }
    settingsAnswerPending = false;
}

void SerialLoRaHostDevice::writeSettings(QSerialPort& port, const QByteArray& settings)
{
    settingsWritten = writeBytesToPort(port, settings);
    writtenSettings = settings;
    settingsAnswerPending = true;
    settingsAnswerDue = QDeadlineTimer(kSettingsAnswerMs);
}

// Opens the working connection and sets the module up. Opening the port resets some boards:
// the module is asked for its settings first, so that it listens before SETRF is written.
bool SerialLoRaHostDevice::openModule(QSerialPort& port, const QString& name)
{
    port.setPortName(name);
    port.setFlowControl(QSerialPort::NoFlowControl);
    if (!port.open(QIODevice::ReadWrite))
        return false;
    reader.clear();
    askForSettings(port, reader, &heldReports);
    writeSettings(port, loraConfig().toWriteable());
    QThread::msleep(10);
    qDebug() << "LoRa config written";
    return true;
}

void SerialLoRaHostDevice::workLoop()
{
    qDebug() << "LoRa thread started";
    heldReports.clear();

    QString portName;
    while (portName.isEmpty() && !stopRequested()) {
        heldReports.clear();
        portName = discoverPort(&heldReports);
        if (portName.isEmpty()) {
            // No port answered: the settings given so far reach no module in this round.
            settleConfig(Radio::LoRa, configGeneration(), false);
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
        if (openModule(port, portName)) {
            open = true;
            {
                QMutexLocker locker(&portNameMutex);
                openedPortName = portName;
            }
            emit deviceAttached(this);
            for (const LoRaSerialReader::Item& item : heldReports)
                handleItem(item);
        }
    }
    heldReports.clear();

    while (open && !stopRequested()) {
        // New settings reach the module on the open port; unchanged ones are not written again.
        const quint64 generation = configGeneration();
        const QByteArray settings = loraConfig().toWriteable();
        if (settings != writtenSettings) {
            writeSettings(port, settings);
            qDebug() << "LoRa config written";
        }
        // What was given up to `generation` is on the module now: written when it was attached,
        // just above, or unchanged.
        settleConfig(Radio::LoRa, generation, settingsWritten);

        if (!sendQueuedFrame(port))
            break;

        receptionWindow(port);
        {
            QMutexLocker locker(&queueMutex);
            sendCondition.wakeAll();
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
    reader.clear();
    writtenSettings.clear();
    settingsWritten = false;
    settingsAnswerPending = false;
    open = false;
    // The module is looked for afresh, maybe on another port: what was queued for this one does
    // not go on air there, minutes later. Destruction discards the queue anyway.
    if (!stopping)
        dropQueuedFrames();
    {
        QMutexLocker locker(&queueMutex);
        sendCondition.wakeAll();
    }
    emit deviceDetached(this);
}

// Sends the oldest queued frame, if any; false when the module did not take it.
bool SerialLoRaHostDevice::sendQueuedFrame(QSerialPort& port)
{
    QueuedFrame queued;
    if (!takeFrame(queued))
        return true;
    const LoRaWirelessPacket& frame = queued.packet;
    if (!frame.isValid()) {
        // Shorter than two addresses and a payload byte: never written, and counted nowhere.
        // Its ticket holder hears WriteFailed, the one outcome that claims nothing of the
        // module or of the frame's size.
        finishTransmit(Radio::LoRa, queued.ticket, TransmitResult::WriteFailed);
        return true;
    }
    const int length = frame.toBytes().size();
    if (length > kMaxFrame) {
        qWarning() << "LoRa frame of" << length << "bytes dropped: the radio carries at most" << kMaxFrame;
        emit frameDropped(Radio::LoRa, DropReason::TooLong);
        finishTransmit(Radio::LoRa, queued.ticket, TransmitResult::TooLarge);
        return true;
    }
    const TransmitResult result = send(port, frame);
    if (result == TransmitResult::Sent) {
        emit frameTransmitted(Radio::LoRa);
        finishTransmit(Radio::LoRa, queued.ticket, result);
        return true;
    }
    emit frameDropped(Radio::LoRa, DropReason::WriteFailed);
    finishTransmit(Radio::LoRa, queued.ticket, result);
    return false;
}

// Listens for up to the time on air of a 64-byte frame, or until something whole has come, or
// until a frame is queued. A report still coming in then is waited for: it is never cut.
void SerialLoRaHostDevice::receptionWindow(QSerialPort& port)
{
    const int windowMs = std::max(clampToInt(airTime(64) + 5), kMinReceptionWindowMs);
    bool framesWaiting = false;
    {
        QMutexLocker locker(&queueMutex);
        framesWaiting = !sendQueue.empty();
    }
    // With frames waiting the window only takes in what has come.
    const QDeadlineTimer window(framesWaiting ? 0 : windowMs, Qt::CoarseTimer);
    gather(port, reader, window, &stopping, nullptr, wakeFd);
    while (reader.hasItem())
        handleItem(reader.takeItem());
}

void SerialLoRaHostDevice::handleItem(const LoRaSerialReader::Item& item)
{
    switch (item.kind) {
    case LoRaSerialReader::Item::Report:
        cutReported = false;
        if (!open) {
            if (heldReports.size() < kMaxHeldReports)
                heldReports.push_back(item);
            return;
        }
        handleReception(item.bytes, item.rssi);
        return;
    case LoRaSerialReader::Item::Line:
        // Not a report: the answer to SETRF, a late probe answer, a banner. Dropped.
        settingsAnswerPending = false;
        return;
    case LoRaSerialReader::Item::Cut:
        if (!cutReported) {
            cutReported = true;
            qWarning().noquote() << QString("LoRa (%1) dropped %2 bytes that did not make a whole report")
                                            .arg(openedPort())
                                            .arg(item.bytes.size());
        }
        return;
    }
}

void SerialLoRaHostDevice::handleReception(const QByteArray& frame, int32_t rssi)
{
    if (verboseLog) {
        qDebug() << QString("LoRa (%1) RX<< %2; RSSI = %3")
                            .arg(openedPort(), QString::fromLatin1(frame.toHex()), QString::number(rssi));
    }

    const LoRaWirelessPacket packet = LoRaWirelessPacket::fromBytes(frame);
    if (promiscuous || packet.destMac == loraConfig().address)
        emit packetReceived(AbstractHostDevice::WirelessData(Radio::LoRa, frame, rssi));
    else
        emit frameDropped(Radio::LoRa, DropReason::Filtered);
}

LoRaRadioConfig SerialLoRaHostDevice::loraConfig() const
{
    QMutexLocker locker(&configMutex);
    return currentConfig.lora;
}

int64_t SerialLoRaHostDevice::airTime(uint64_t length) const
{
    // Settings outside the module's ranges count nothing: the fixed margins carry the waits.
    return loraConfig().timeOnAirMs(length);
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
