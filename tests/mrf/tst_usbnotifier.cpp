// The hot-plug notifier: one announcement, and a bounded stop at process exit.
#include "mrf/usbnotifier.h"

#include <QtTest>

class TestUsbNotifier : public QObject
{
    Q_OBJECT

private slots:
    void startAnnouncesDongleOnce()
    {
        QSignalSpy attached(UsbNotifier::instance(), &UsbNotifier::usbDeviceAttached);
        UsbNotifier::start();
        UsbNotifier::start();
        QCOMPARE(attached.count(), 1);
        QCOMPARE(attached.first().at(0).value<ushort>(), ushort(0x1234));
        QCOMPARE(attached.first().at(1).value<ushort>(), ushort(0x0001));
    }

    void processExitStopsWatch()
    {
        QProcess child;
        child.start(QStringLiteral(NOTIFIER_CHILD), QStringList());
        QVERIFY(child.waitForFinished(20000)); // the notifier's stop is bounded by 1.5 s
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput(), QByteArray("attached 1234 0001\n"));
    }
};

QTEST_GUILESS_MAIN(TestUsbNotifier)
#include "tst_usbnotifier.moc"
