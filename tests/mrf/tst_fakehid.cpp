// The dongle stand-in itself: that it is the hidapi in use, its control
// socket and command-line client, its frame log, and loading it by LD_PRELOAD.
#include "fakedongle.h"
#include "mrf/usbhostdevice.h"

#include <QtTest>

#include <dlfcn.h>

namespace {

QByteArray runCtl(const QString& socket, const QStringList& command, int* exitCode = nullptr)
{
    QProcess ctl;
    ctl.start(QStringLiteral(FAKEHID_CTL), QStringList{"-s", socket} + command);
    if (!ctl.waitForFinished(20000))
        return "timed out";
    if (exitCode)
        *exitCode = ctl.exitCode();
    return ctl.readAllStandardOutput();
}

} // namespace

class TestFakeHid : public QObject
{
    Q_OBJECT

private slots:
    void init() { fakehid_reset(); }

    void hidapiResolvesToStandIn()
    {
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
        QCOMPARE(runCtl(socket, {"rx", QString("ab").repeated(70)}), QByteArray("ok 2 reports queued\n"));
        QCOMPARE(fakehid_pending_reports(), size_t(2));

        int exitCode = 0;
        QVERIFY(runCtl(socket, {"rx", "abc"}, &exitCode).startsWith("error"));
        QCOMPARE(exitCode, 1);
        QVERIFY(runCtl(socket, {"launch"}, &exitCode).startsWith("error unknown command"));
        QCOMPARE(exitCode, 1);

        hid_device* dongle = hid_open(USBHostDevice::VendorId, USBHostDevice::ProductId, nullptr);
        QVERIFY(USBHostDevice::writeTXData(dongle, hexBytes("0102")));
        QCOMPARE(runCtl(socket, {"frames"}), QByteArray("ok 1 0102\n"));
        hid_close(dongle);

        fakehid_control_stop();
        QVERIFY(!QFile::exists(socket));
    }

    void logGetsOneLinePerFrame()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("frames.log");
        QCOMPARE(fakehid_set_log(path.toLocal8Bit().constData()), 0);
        hid_device* dongle = hid_open(USBHostDevice::VendorId, USBHostDevice::ProductId, nullptr);
        QVERIFY(USBHostDevice::writeTXData(dongle, hexBytes("0b0d0188")));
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
        env.insert("TOVIRA_FAKEHID_CONTROL", socket);
        env.insert("TOVIRA_FAKEHID_LOG", log);
        probe.setProcessEnvironment(env);
        probe.start(QStringLiteral(FAKEHID_PROBE), QStringList());
        QVERIFY(probe.waitForStarted(20000));
        QTRY_VERIFY_WITH_TIMEOUT(probe.canReadLine() || probe.state() == QProcess::NotRunning, 20000);
        QCOMPARE(probe.readLine(), QByteArray("opened\n"));

        QCOMPARE(runCtl(socket, {"rx", "0a0b"}), QByteArray("ok 1 reports queued\n"));
        QVERIFY(probe.waitForFinished(20000));
        QCOMPARE(probe.readAllStandardOutput(), QByteArray("report 020a0b\n"));
        QFile frames(log);
        QVERIFY(frames.open(QIODevice::ReadOnly));
        QCOMPARE(frames.readAll(), QByteArray("aabb\n"));
    }
};

QTEST_GUILESS_MAIN(TestFakeHid)
#include "tst_fakehid.moc"
