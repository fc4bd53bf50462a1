// The LoRa module simulator on its own, driven through its pseudo-terminal like a host would.

#include "loramodulesimulator.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Upper limit in milliseconds for waits that end as soon as their condition holds, so its length
// costs time only when something fails.
constexpr int kLong = 20000;

// The monotonic clock has one time base for all processes, so these values can be compared with
// the simulator's own. Widening tv_sec before multiplying keeps the product in 64 bits.
qint64 steadyNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Frames hold zero bytes, at which a plain literal would end: "00300031" gives the four bytes 00
// 30 00 31.
QByteArray hex(const char* digits)
{
    return QByteArray::fromHex(digits);
}

// The host's side of the module's terminal.
class Host
{
public:
    explicit Host(const QString& path)
    {
        // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_NONBLOCK
        // keeps read() from hanging. A failed open leaves `fd` negative, which isOpen() reports.
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios raw {};
        // Without raw mode the terminal would echo, translate carriage returns and hold input back
        // until a line end, and the bytes would not arrive as they were sent.
        if (fd >= 0 && ::tcgetattr(fd, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(fd, TCSANOW, &raw);
        }
    }
    ~Host()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool isOpen() const { return fd >= 0; }
    // A short write counts as a failure. QCOMPARE then marks the test as failed but leaves only
    // this method; the calling test runs on.
    void write(const QByteArray& bytes) { QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size())); }

    // Reads until `expected` bytes have come (true) or the time is up; keeps what came.
    bool readUntil(const QByteArray& expected, int timeoutMs = kLong)
    {
        QDeadlineTimer deadline(timeoutMs);
        // What is already in `input` counts, so an old "\r\n" would satisfy the next wait at once.
        // Tests therefore clear `input` before they wait for a new answer.
        while (!input.contains(expected) && !deadline.hasExpired()) {
            pollfd poller {fd, POLLIN, 0};
            // Waits in slices of 50 ms so that the deadline is looked at again. A hang-up also
            // wakes poll(); the read then brings nothing and the wait ends early with false.
            if (::poll(&poller, 1, 50) > 0) {
                char buffer[1024];
                const ssize_t count = ::read(fd, buffer, sizeof buffer);
                if (count <= 0)
                    return false;
                input.append(buffer, int(count));
            }
        }
        return input.contains(expected);
    }

    QByteArray input;

private:
    int fd = -1;
};

} // namespace

class TestLoRaSim : public QObject
{
    Q_OBJECT

private slots:
    void reportsAndAppliesSettings()
    {
        LoRaModuleSimulator module;
        QVERIFY2(module.start(), qPrintable(module.errorString()));
        Host host(module.portPath());
        QVERIFY(host.isOpen());

        // readUntil() blocks this thread without running an event loop, so the module has to
        // answer without help from the test's thread.
        host.write("GETRF");
        QVERIFY(host.readUntil("\r\n"));
        QCOMPARE(host.input, QByteArray("GETRF FREQ=868000000;PWR=14;BW=9;SF=7;CR=1;PRL=8;MODE=N;ADDR=EMPTY;\r\n"));

        // Starting from the defaults leaves just two fields different from the first answer.
        LoRaRadioConfig settings = LoRaModuleSimulator::defaultSettings();
        settings.frequency = 433175000;
        settings.spreadingFactor = 9;
        const qint64 before = steadyNs();
        host.write(settings.toWriteable());
        host.input.clear();
        // Sent without waiting for the settings to be taken: commands are handled in order, so
        // this answer must already show them.
        host.write("GETRF");
        QVERIFY(host.readUntil("\r\n"));
        const LoRaRadioConfig reported = LoRaRadioConfig::parseConfig(host.input);
        QCOMPARE(reported.frequency, quint64(433175000));
        QCOMPARE(reported.spreadingFactor, 9u);
        QCOMPARE(module.setrfCommands(), QList<QByteArray>{settings.toWriteable()});
        // Taken when it came in, on the clock other processes read.
        QCOMPARE(module.setrfTimes().size(), 1);
        QVERIFY(module.setrfTimes().first() >= before && module.setrfTimes().first() <= steadyNs());
        // Two GETRF were sent; the command that changes the settings does not count as a probe.
        QCOMPARE(module.probeCount(), 2);
    }

    void transmissionAndFailures()
    {
        LoRaModuleSimulator module;
        QVERIFY(module.start());
        Host host(module.portPath());
        // The frame has a "]" inside and another as its last byte, so the module must not stop at
        // the first one it sees.
        const QByteArray framed = hex("0030003161") + "]b]";

        host.write("TX[" + framed + "]");
        QVERIFY(host.readUntil("READY\r\n"));
        QCOMPARE(module.transmitted(), QList<QByteArray>{framed});

        // The 1 limits the failure to one transmission. The failed frame is missing from
        // transmitted() below, where `framed` appears once although it was sent twice.
        module.setFailMode(LoRaModuleSimulator::FailMode::Error, 1, "ERR:-5\r\n");
        host.input.clear();
        host.write("TX[" + framed + "]");
        QVERIFY(host.readUntil("\r\n"));
        QCOMPARE(host.input, QByteArray("ERR:-5\r\n"));

        // A silent failure answers nothing, so the next answer is the READY of the next frame.
        module.setFailMode(LoRaModuleSimulator::FailMode::Silent, 1);
        host.input.clear();
        host.write("TX[" + hex("00300031aa") + "]");
        // The third request is the silent one. Waiting until it is counted keeps it from running
        // together with the next write.
        QTRY_COMPARE_WITH_TIMEOUT(module.transmitRequests().size(), 3, kLong);
        host.write("TX[" + hex("00300031bb") + "]");
        QVERIFY(host.readUntil("\r\n"));
        QCOMPARE(host.input, QByteArray("READY\r\n"));
        QCOMPARE(module.transmitted(), (QList<QByteArray>{framed, hex("00300031bb")}));
    }

    void injectedReports()
    {
        LoRaModuleSimulator module;
        QVERIFY(module.start());
        Host host(module.portPath());
        module.injectReception(hex("123456789a"), -87);
        module.injectReception(hex("12345678"));
        // Waiting for the second report means both are in `input`, so the comparison below also
        // checks their order and that nothing else came.
        QVERIFY(host.readUntil("RX[" + hex("12345678") + "]\r\n"));
        QCOMPARE(host.input, "RX[" + hex("123456789a") + "]RSSI=-87\r\nRX[" + hex("12345678") + "]\r\n");
    }

    // What one module transmits, the others on the channel hear; an answering node replies.
    void sharedChannel()
    {
        // A directory of its own keeps other simulators off this channel. Declared first, it is
        // removed only after both modules are gone.
        QTemporaryDir dir;
        LoRaModuleSimulator::Options options;
        options.channelDir = dir.filePath("channel");
        LoRaModuleSimulator gateway(options);
        // Set after the gateway was made, so only the node answers and reports -42; the gateway is
        // expected to stay at -60.
        options.answer = true;
        options.rssi = -42;
        LoRaModuleSimulator node(options);
        QVERIFY(gateway.start());
        QVERIFY(node.start());
        Host gatewayHost(gateway.portPath());
        Host nodeHost(node.portPath());

        const QByteArray request = hex("00300031") + "hi";
        gatewayHost.write("TX[" + request + "]");
        // Each receiver reports its own strength.
        QVERIFY(nodeHost.readUntil("RX[" + request + "]RSSI=-42\r\n"));
        // The answer swaps the two address fields: a request with 0030 0031 is answered with 0031
        // 0030, and "ack:" goes before the text.
        const QByteArray answer = hex("00310030") + "ack:hi";
        QVERIFY(gatewayHost.readUntil("RX[" + answer + "]RSSI=-60\r\n"));
        QVERIFY(gatewayHost.input.startsWith("READY\r\n"));

        // Not addressed to the node: heard, not answered.
        nodeHost.input.clear();
        gatewayHost.input.clear();
        gateway.transmit(hex("00300099") + "x");
        // Gives the gateway's side something certain to wait for, so that the missing answer can
        // be checked without sitting out a time limit.
        node.transmit(hex("00310030") + "mark");
        QVERIFY(nodeHost.readUntil("RX[" + hex("00300099") + "x]RSSI=-42\r\n"));
        QVERIFY(gatewayHost.readUntil("mark]"));
        QVERIFY(!gatewayHost.input.contains("ack:x"));
    }

    void vanishesAndComesBackAtItsLink()
    {
        QTemporaryDir dir;
        LoRaModuleSimulator::Options options;
        options.linkPath = dir.filePath("lora0");
        LoRaModuleSimulator module(options);
        QVERIFY(module.start());
        // Compared with devicePath() here and again after the return, because the terminal behind
        // the link may be a different one by then.
        QCOMPARE(QFileInfo(options.linkPath).symLinkTarget(), module.devicePath());
        Host before(options.linkPath);

        module.vanish();
        QVERIFY(!QFileInfo::exists(options.linkPath));
        QVERIFY(module.devicePath().isEmpty());
        // Once the far end is closed, reading brings nothing and this returns false without
        // waiting out its 20 s.
        QVERIFY(!before.readUntil("anything"));

        QVERIFY(module.comeBack());
        QCOMPARE(QFileInfo(options.linkPath).symLinkTarget(), module.devicePath());
        // A new Host is needed, since the old descriptor still belongs to the terminal that went
        // away.
        Host after(options.linkPath);
        after.write("GETRF");
        QVERIFY(after.readUntil("\r\n"));
        QVERIFY(after.input.startsWith("GETRF FREQ="));
    }

    void commandLineProgram()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("lora0");
        QProcess program;
        program.start(LORASIM_PROGRAM, {"--link", link, "--no-channel", "--freq", "869000000"});
        QVERIFY(program.waitForStarted());
        // The QTRY macros run the event loop while they wait, which lets QProcess collect the
        // program's output.
        QTRY_VERIFY_WITH_TIMEOUT(program.canReadLine(), kLong);
        const QByteArray first = program.readLine();
        QVERIFY2(first.startsWith("PTY /dev/"), first.constData());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(link), kLong);

        {
            Host host(link);
            host.write("GETRF");
            QVERIFY(host.readUntil("\r\n"));
            QVERIFY(host.input.startsWith("GETRF FREQ=869000000;"));
            program.write("rx 123456789a -7\n");
            // QProcess only buffers what is written, and readUntil() runs no event loop, so the
            // command has to be pushed out here or it would never reach the program.
            QVERIFY(program.waitForBytesWritten(kLong));
            QVERIFY2(host.readUntil("RX[" + hex("123456789a") + "]RSSI=-7\r\n"), program.readAll().constData());
        }

        program.write("quit\n");
        QVERIFY(program.waitForFinished(kLong));
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(link));
    }

    // What each profile hands over, on a clock of its own: piece sizes and the times between
    // pieces, for a 124-byte write and one byte 1 ms later.
    void deliveryProfiles_data()
    {
        QTest::addColumn<int>("profile");
        QTest::addColumn<bool>("pacing");
        QTest::addColumn<int>("largestPiece");
        QTest::addColumn<int>("shortestGapUs"); // between pieces, -1: one piece only
        QTest::addColumn<int>("longestGapUs");
        QTest::addColumn<int>("doneAfterUs");   // when the last byte was handed over
        using P = LineDelivery::Profile;
        // Cut down to 1041 us by the cast, which is one reason why the checks allow 2 us either
        // way.
        const int line = int(std::chrono::duration_cast<std::chrono::microseconds>(LineDelivery::kByteTime).count());
        QTest::newRow("whole at once") << int(P::Whole) << false << 124 << 1000 << 1000 << 1000;
        // 125 bytes at 1041.667 us each; chunk ticks start with the first byte on the line.
        QTest::newRow("whole paced") << int(P::Whole) << true << 124 << line << line << 130208;
        QTest::newRow("trickle") << int(P::Trickle) << false << 1 << line << line << 130208;
        QTest::newRow("chunks62 at once") << int(P::Chunks62) << false << 62 << 16000 << 16000 << 2 * 16000;
        // In 16 ms the line carries 15.36 bytes, so chunks stay at 16 or fewer. One byte is there
        // at the first tick, 123 by the eighth after it, and all 125 by the ninth.
        QTest::newRow("chunks62 paced") << int(P::Chunks62) << true << 16 << 16000 << 16000 << line + 9 * 16000;
        // 8333 us are eight byte times: 1 + 15 * 8 = 121 bytes by the fifteenth tick after the
        // first, so the last four need a sixteenth.
        QTest::newRow("chunks8 paced") << int(P::Chunks8) << true << 8 << 8333 << 8333 << line + 16 * 8333;
    }

    void deliveryProfiles()
    {
        QFETCH(int, profile);
        QFETCH(bool, pacing);
        QFETCH(int, largestPiece);
        QFETCH(int, shortestGapUs);
        QFETCH(int, longestGapUs);
        QFETCH(int, doneAfterUs);
        using Clock = LineDelivery::Clock;
        LineDelivery delivery(LineDelivery::Profile(profile), pacing, 1);
        const Clock::time_point start = Clock::now();
        QByteArray bytes(124, 'x');
        // Each byte has its own value, so a lost, doubled or swapped one shows in the comparison.
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i);
        delivery.write(bytes, start);
        delivery.write("y", start + std::chrono::milliseconds(1));

        QByteArray got;
        QList<Clock::time_point> times;
        int largest = 0;
        // Time is only passed in, never slept: the loop jumps from one due time to the next until
        // max() says that nothing is left.
        for (Clock::time_point at = delivery.nextDue(); at != Clock::time_point::max(); at = delivery.nextDue()) {
            for (const QByteArray& piece : delivery.takeDue(at)) {
                got += piece;
                times.append(at);
                largest = std::max(largest, int(piece.size()));
            }
        }
        QCOMPARE(got, bytes + "y");
        QCOMPARE(largest, largestPiece);
        const auto us = [](Clock::duration d) { return int(std::chrono::duration_cast<std::chrono::microseconds>(d).count()); };
        int shortest = INT_MAX;
        int longest = 0;
        for (int i = 1; i < times.size(); ++i) {
            // Pieces handed over together share one time, and their gap of 0 would spoil the
            // shortest.
            if (times[i] == times[i - 1])
                continue;
            shortest = std::min(shortest, us(times[i] - times[i - 1]));
            longest = std::max(longest, us(times[i] - times[i - 1]));
        }
        QVERIFY2(qAbs(shortest - shortestGapUs) <= 2 && qAbs(longest - longestGapUs) <= 2,
                 qPrintable(QString("%1..%2").arg(shortest).arg(longest)));
        QVERIFY2(qAbs(us(times.last() - start) - doneAfterUs) <= 2, qPrintable(QString::number(us(times.last() - start))));
    }

    // The random profile cuts each write into one to three pieces at most 20 ms apart, the
    // same way for the same seed.
    void randomProfileIsSeeded()
    {
        using Clock = LineDelivery::Clock;
        const auto run = [](uint32_t seed) {
            LineDelivery delivery(LineDelivery::Profile::Random, false, seed);
            const Clock::time_point start = Clock::now();
            QList<int> shape;
            for (int i = 0; i < 50; ++i)
                delivery.write(QByteArray(40, char(i)), start);
            Clock::time_point last = start;
            for (Clock::time_point at = delivery.nextDue(); at != Clock::time_point::max(); at = delivery.nextDue()) {
                const QList<QByteArray> pieces = delivery.takeDue(at);
                for (const QByteArray& piece : pieces) {
                    // Two numbers per piece: its size, then the milliseconds since the piece
                    // before it. Only differences are kept, because `start` is another time in
                    // each run.
                    shape << piece.size() << int(std::chrono::duration_cast<std::chrono::milliseconds>(at - last).count());
                    last = at;
                }
            }
            return shape;
        };
        const QList<int> shape = run(5);
        QCOMPARE(run(5), shape);
        QVERIFY(run(6) != shape);
        // 50 writes of one to three pieces make 50 to 150 pieces, at two entries each.
        QVERIFY(shape.size() / 2 >= 50 && shape.size() / 2 <= 150);
        // The odd entries are the times.
        for (int i = 1; i < shape.size(); i += 2)
            QVERIFY(shape[i] <= 20);
    }
};

QTEST_GUILESS_MAIN(TestLoRaSim)
#include "tst_lorasim.moc"
