// The dongle stand-in itself: that it is the hidapi in use, its control
// socket and command-line client, its frame log, and loading it by LD_PRELOAD.
#include "fakedongle.h"
#include "mrf/usbhostdevice.h"

#include <QtTest>

#include <dlfcn.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

// Gives the client 20 seconds and returns what it printed. A hung client yields the text "timed
// out", which fails the caller's comparison, and `exitCode` is then left as it was.
QByteArray runCtl(const QString& socket, const QStringList& command, int* exitCode = nullptr)
{
    QProcess ctl;
    ctl.start(QStringLiteral(FAKEHID_CTL), QStringList{"-s", socket} + command);
    // Also false when the client could not be started, so "timed out" covers a wrong path in
    // FAKEHID_CTL as well.
    if (!ctl.waitForFinished(20000))
        return "timed out";
    if (exitCode)
        *exitCode = ctl.exitCode();
    return ctl.readAllStandardOutput();
}

// The lengths of the input reports waiting on `dongle`, read as hidapi reads them.
QList<int> readLengths(hid_device* dongle)
{
    QList<int> lengths;
    unsigned char report[64];
    // A timeout of 0 polls without waiting. The loop ends at 0 (nothing waiting) and at -1 alike,
    // so a read error looks like an empty queue here.
    for (int got; (got = hid_read_timeout(dongle, report, sizeof report, 0)) > 0;)
        lengths << got;
    return lengths;
}

// The control socket of this process, for the duration of a test.
struct ControlSocket
{
    // The body runs after all members are set up, so `path` and `started` are ready although
    // declared below. A constructor cannot return the failure, hence `started`, which a test must
    // check before it uses the socket.
    ControlSocket() { started = fakehid_control_start(path.toLocal8Bit().constData()) == 0; }
    ~ControlSocket() { fakehid_control_stop(); }
    // Must stay ahead of `path`, whose initialiser uses it. The destructor body stops the control
    // thread before this directory is removed.
    QTemporaryDir dir;
    QString path = dir.filePath("control");
    bool started = false;
};

} // namespace

class TestFakeHid : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and each data row, since settings such as report sizes or stalls would
    // otherwise carry over into the next one.
    void init() { fakehid_reset(); }

    void hidapiResolvesToStandIn()
    {
        // dladdr names the loaded library that holds an address. Had the system's hidapi won the
        // symbol lookup, its file name would show up here and in the failure message.
        for (void* function : {reinterpret_cast<void*>(&hid_open), reinterpret_cast<void*>(&hid_read_timeout),
                               reinterpret_cast<void*>(&hid_write)}) {
            Dl_info info{};
            QVERIFY(dladdr(function, &info));
            QVERIFY2(QByteArray(info.dli_fname).contains("libtovira-fakehid"), info.dli_fname);
        }
    }

    void controlSocketDrivesDongle()
    {
        QTemporaryDir dir;
        const QString socket = dir.filePath("control");
        QCOMPARE(fakehid_control_start(socket.toLocal8Bit().constData()), 0);

        QVERIFY(runCtl(socket, {"version", "3"}).startsWith("ok"));
        QVERIFY(runCtl(socket, {"status"}).contains("version=\"MRF dongle VER 3\""));
        QVERIFY(runCtl(socket, {"unplug"}).startsWith("ok"));
        QCOMPARE(fakehid_is_plugged(), 0);
        QVERIFY(runCtl(socket, {"plug"}).startsWith("ok"));
        QCOMPARE(fakehid_is_plugged(), 1);
        // 70 bytes need two reports: each 64-byte report opens with a length byte and carries up
        // to 63 more, so 63 + 7.
        QCOMPARE(runCtl(socket, {"rx", QString("ab").repeated(70)}), QByteArray("ok 2 reports queued\n"));
        QCOMPARE(fakehid_pending_reports(), size_t(2));

        int exitCode = 0;
        // An odd number of hex digits cannot make whole bytes. The error has to show both in the
        // reply text and in the client's exit code.
        QVERIFY(runCtl(socket, {"rx", "abc"}, &exitCode).startsWith("error"));
        QCOMPARE(exitCode, 1);
        QVERIFY(runCtl(socket, {"launch"}, &exitCode).startsWith("error unknown command"));
        QCOMPARE(exitCode, 1);

        hid_device* dongle = hid_open(USBHostDevice::VendorId, USBHostDevice::ProductId, nullptr);
        QVERIFY(USBHostDevice::writeTXData(dongle, hexBytes("0102")));
        // Only what was sent to the dongle counts as a frame. The 70 bytes injected above were
        // received, so they are missing from this list.
        QCOMPARE(runCtl(socket, {"frames"}), QByteArray("ok 1 0102\n"));
        hid_close(dongle);

        fakehid_control_stop();
        QVERIFY(!QFile::exists(socket));
    }

    // Reports come at their real length in every shape, replies too, and a
    // message held for a reply comes just ahead of it.
    void reportShapes_data()
    {
        QTest::addColumn<QString>("sizes");
        QTest::addColumn<QList<int>>("messageReports");
        QTest::addColumn<int>("versionReply");
        QTest::newRow("full") << "full" << QList<int>{64, 64} << 64;
        // The 70-byte message again: 63 bytes behind a length byte make 64, and the last 7 make 8.
        // The version text has no length byte and is 16 characters long.
        QTest::newRow("cut to content") << "64" << QList<int>{64, 8} << 16;
        // Each report carries 19 bytes: three of them take 57, and the remaining 13 plus the
        // length byte make 14.
        QTest::newRow("20 bytes") << "20" << QList<int>{20, 20, 20, 14} << 16;
        // A 1-byte report holds its length byte and no content, so the message moves on only in
        // every second report: 63 bytes, then 7. Replies are not cut to these sizes.
        QTest::newRow("1 and 64 bytes in turn") << "1,64" << QList<int>{1, 64, 1, 8} << 16;
    }
    void reportShapes()
    {
        QFETCH(QString, sizes);
        QFETCH(QList<int>, messageReports);
        QFETCH(int, versionReply);
        ControlSocket control;
        QVERIFY(control.started);
        QCOMPARE(runCtl(control.path, {"report-sizes", sizes}), QByteArray("ok\n"));
        hid_device* dongle = hid_open(USBHostDevice::VendorId, USBHostDevice::ProductId, nullptr);

        const QString message = QString("ab").repeated(70);
        QCOMPARE(runCtl(control.path, {"rx", message}),
                 "ok " + QByteArray::number(messageReports.size()) + " reports queued\n");
        QCOMPARE(readLengths(dongle), messageReports);

        // Held for the mode reply: the version reply comes alone, the mode reply behind the message.
        QVERIFY(runCtl(control.path, {"rx-before", "mode", message}).startsWith("ok"));
        QVERIFY(runCtl(control.path, {"status"}).contains(" held=1 "));
        // hidapi takes the first byte of a write as the report ID, 0 here; the request code
        // follows it.
        const unsigned char version[] = {0x00, 0x0B}, mode[] = {0x00, 0x0C, 0x01};
        hid_write(dongle, version, sizeof version);
        QCOMPARE(readLengths(dongle), QList<int>{versionReply});
        hid_write(dongle, mode, sizeof mode);
        // The mode reply is 6 bytes long when cut to its content and filled up to 64 in the "full"
        // shape.
        QCOMPARE(readLengths(dongle), messageReports + QList<int>{versionReply == 64 ? 64 : 6});

        // A raw report bypasses the shaping: it arrives with exactly its 2 bytes, even in the
        // "full" row.
        QCOMPARE(runCtl(control.path, {"report", "00aa"}), QByteArray("ok\n"));
        QCOMPARE(readLengths(dongle), QList<int>{2});
        hid_close(dongle);
        QVERIFY(runCtl(control.path, {"report-sizes", "1"}).startsWith("error")); // would carry nothing
        QVERIFY(runCtl(control.path, {"report-sizes", "65"}).startsWith("error"));
    }

    // A replied-in-order dongle keeps one queue: data waiting comes first.
    void repliesInOrder()
    {
        fakehid_set_replies_in_order(1);
        hid_device* dongle = hid_open(USBHostDevice::VendorId, USBHostDevice::ProductId, nullptr);
        QCOMPARE(injectRx(hexBytes("0102")), 1);
        const unsigned char version[] = {0x00, 0x0B};
        hid_write(dongle, version, sizeof version);
        unsigned char report[64] = {};
        QCOMPARE(hid_read_timeout(dongle, report, sizeof report, 0), 64);
        // The length byte of the injected message. Had the reply overtaken it, this would be the
        // letter M.
        QCOMPARE(report[0], 2);
        QCOMPARE(hid_read_timeout(dongle, report, sizeof report, 0), 64);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(report)), QByteArray("MRF dongle VER 7"));
        hid_close(dongle);
    }

    // A stalled write blocks its caller, not the dongle: reads and control go
    // on; a new setting lets it through, unplugging fails it.
    void stalledWrites()
    {
        hid_device* dongle = hid_open(USBHostDevice::VendorId, USBHostDevice::ProductId, nullptr);
        const unsigned char transmit[2] = {0x00, 0x06};
        // 1 means still waiting: a finished write gives 2, the bytes written, and a failed one -1.
        std::atomic<int> result{1};
        // The pass that unplugs has to come last, as the dongle stays unplugged after it.
        for (const bool unplug : {false, true}) {
            fakehid_stall_writes(60000, 1);
            result = 1;
            std::thread writer([&] { result = hid_write(dongle, transmit, sizeof transmit); });
            // The writer must be held before the test goes on, or the checks below would say
            // nothing about a stalled write.
            QTRY_COMPARE_WITH_TIMEOUT(fakehid_stalled_writes(), size_t(1), 20000);
            QCOMPARE(injectRx(hexBytes("0a")), 1);
            unsigned char report[64];
            QCOMPARE(hid_read_timeout(dongle, report, sizeof report, 0), 64);
            QCOMPARE(result.load(), 1); // still held
            if (unplug)
                fakehid_plug(0);
            else
                fakehid_stall_writes(0, 0);
            writer.join();
            QCOMPARE(result.load(), unplug ? -1 : 2);
        }
        // One frame from the pass that was let through; the write failed by unplugging adds none.
        QCOMPARE(fakehid_frame_count(), size_t(1));
        hid_close(dongle);
    }

    // The settings' time moves with the configuration and register reports only, on the clock
    // other processes read, and goes with a reset.
    void settingsTime()
    {
        ControlSocket control;
        QVERIFY(control.started);
        QCOMPARE(runCtl(control.path, {"settings-time"}), QByteArray("ok none\n"));
        hid_device* dongle = hid_open(USBHostDevice::VendorId, USBHostDevice::ProductId, nullptr);
        auto steadyNs = [] {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
        };
        const unsigned char config[4] = {0x00, 0x02, 0x01, 0x02};
        const unsigned char registerWrite[4] = {0x00, 0x07, 0x00, 0x01};
        for (const auto& report : {config, registerWrite}) {
            const qint64 before = steadyNs();
            QCOMPARE(hid_write(dongle, report, sizeof config), 4);
            const qint64 written = runCtl(control.path, {"settings-time"}).mid(3).trimmed().toLongLong();
            QVERIFY(written >= before && written <= steadyNs());
        }
        const qint64 settled = fakehid_settings_time_ns();
        QVERIFY(USBHostDevice::writeTXData(dongle, hexBytes("0102")));
        const unsigned char version[2] = {0x00, 0x0B};
        hid_write(dongle, version, sizeof version);
        QCOMPARE(fakehid_settings_time_ns(), settled);
        hid_close(dongle);
        fakehid_reset();
        QCOMPARE(fakehid_settings_time_ns(), -1LL);
    }

    void readErrorsKeepTheHandle()
    {
        hid_device* dongle = hid_open(USBHostDevice::VendorId, USBHostDevice::ProductId, nullptr);
        fakehid_read_errors(2);
        unsigned char report[64];
        QCOMPARE(hid_read_timeout(dongle, report, sizeof report, 1000), -1);
        QCOMPARE(hid_read_timeout(dongle, report, sizeof report, 1000), -1);
        // The third read on the same handle finds an empty queue instead of an error, so the
        // handle outlived both failures.
        QCOMPARE(hid_read_timeout(dongle, report, sizeof report, 0), 0);
        hid_close(dongle);
    }

    // Commands from standard input go one at a time: the reply to each comes
    // while the input is still open, so the stand-in can be driven live.
    void ctlSendsEachCommandAsItReadsIt()
    {
        ControlSocket control;
        QVERIFY(control.started);
        QProcess ctl;
        ctl.start(QStringLiteral(FAKEHID_CTL), QStringList{"-s", control.path});
        QVERIFY(ctl.waitForStarted(20000));
        ctl.write("version 3\n");
        QTRY_VERIFY_WITH_TIMEOUT(ctl.canReadLine(), 20000);
        QCOMPARE(ctl.readLine(), QByteArray("ok\n"));
        char status[1024];
        // Asks inside this process, past the client, to show that the command has taken effect
        // while the client's input is still open.
        QCOMPARE(fakehid_command("status", status, sizeof status), 0);
        QVERIFY(QByteArray(status).contains("VER 3"));
        // The empty line gets no reply: the next line read already belongs to `status`.
        ctl.write("\nstatus\n");
        QTRY_VERIFY_WITH_TIMEOUT(ctl.canReadLine(), 20000);
        QVERIFY(ctl.readLine().contains("version=\"MRF dongle VER 3\""));
        // Another client is served meanwhile.
        QCOMPARE(runCtl(control.path, {"version", "4"}), QByteArray("ok\n"));
        ctl.write("launch\n");
        ctl.closeWriteChannel();
        QVERIFY(ctl.waitForFinished(20000));
        QVERIFY(ctl.readAll().startsWith("error unknown command"));
        // One failed command is enough for exit code 1, although the earlier ones succeeded.
        QCOMPARE(ctl.exitCode(), 1);
    }

    // Thousands of commands piped in: every one answered, in order, no deadlock.
    void ctlTakesThousandsOfCommands()
    {
        ControlSocket control;
        QVERIFY(control.started);
        const int count = 4000;
        QByteArray input;
        for (int i = 0; i < count; ++i)
            input += "rx " + rxFrameOfSize(130, i).toHex() + "\n";
        // Its reply differs from the others, so finding it at index `count` proves that the order
        // was kept.
        input += "frames\n";
        QProcess ctl;
        ctl.start(QStringLiteral(FAKEHID_CTL), QStringList{"-s", control.path});
        QVERIFY(ctl.waitForStarted(20000));
        ctl.write(input);
        ctl.closeWriteChannel();
        QVERIFY(ctl.waitForFinished(60000));
        QCOMPARE(ctl.exitCode(), 0);
        const QList<QByteArray> replies = ctl.readAllStandardOutput().split('\n');
        // 4000 replies, the one to `frames`, and the empty piece that split leaves behind the last
        // newline.
        QCOMPARE(replies.size(), count + 2);
        // 130 bytes make 63 + 63 + 4, so three reports each. Nobody reads them, which leaves 12000
        // pending at the end.
        QCOMPARE(replies.count("ok 3 reports queued"), count);
        QCOMPARE(replies[count], QByteArray("ok 0"));
        QCOMPARE(fakehid_pending_reports(), size_t(3 * count));
    }

    void logGetsOneLinePerFrame()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("frames.log");
        QCOMPARE(fakehid_set_log(path.toLocal8Bit().constData()), 0);
        hid_device* dongle = hid_open(USBHostDevice::VendorId, USBHostDevice::ProductId, nullptr);
        QVERIFY(USBHostDevice::writeTXData(dongle, hexBytes("0b0d0188")));
        // With the four bytes that the probe puts ahead of its data, a 64-byte chunk has room for
        // 60. A frame of 61 therefore checks that the log joins chunks into one line.
        QVERIFY(USBHostDevice::writeTXData(dongle, QByteArray(61, '\x11')));
        hid_close(dongle);
        fakehid_set_log(nullptr);

        QFile log(path);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll(), QByteArray("0b0d0188\n") + QByteArray(61, '\x11').toHex() + "\n");
    }

    void preloadReplacesSystemHidapi()
    {
#if defined(__SANITIZE_ADDRESS__)
        // GCC defines this macro while Clang answers through __has_feature. The nested #if below
        // keeps compilers without __has_feature from having to parse its argument.
        QSKIP("a preloaded library cannot come before the address sanitizer's runtime");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
        QSKIP("a preloaded library cannot come before the address sanitizer's runtime");
#endif
#endif
        QTemporaryDir dir;
        const QString socket = dir.filePath("control");
        const QString log = dir.filePath("frames.log");
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", FAKEHID_LIBRARY);
        // The probe has no code for a control socket or a log, so the preloaded library has to
        // take both paths from the environment.
        env.insert("TOVIRA_FAKEHID_CONTROL", socket);
        env.insert("TOVIRA_FAKEHID_LOG", log);
        probe.setProcessEnvironment(env);
        probe.start(QStringLiteral(FAKEHID_PROBE), QStringList());
        QVERIFY(probe.waitForStarted(20000));
        // Also stops waiting when the probe has ended, so that a failed start shows at once in the
        // comparison below.
        QTRY_VERIFY_WITH_TIMEOUT(probe.canReadLine() || probe.state() == QProcess::NotRunning, 20000);
        QCOMPARE(probe.readLine(), QByteArray("opened\n"));

        QCOMPARE(runCtl(socket, {"rx", "0a0b"}), QByteArray("ok 1 reports queued\n"));
        // The probe reads its input to the end before it exits, so this comes after the `rx` reply
        // has arrived.
        probe.closeWriteChannel();
        QVERIFY(probe.waitForFinished(20000));
        // The length byte 02, then the two injected bytes.
        QCOMPARE(probe.readAllStandardOutput(), QByteArray("report 020a0b\n"));
        QFile frames(log);
        QVERIFY(frames.open(QIODevice::ReadOnly));
        // Of the probe's 64-byte chunk only the two bytes given by its length field count as the
        // frame.
        QCOMPARE(frames.readAll(), QByteArray("aabb\n"));
    }
};

QTEST_GUILESS_MAIN(TestFakeHid)
#include "tst_fakehid.moc"
