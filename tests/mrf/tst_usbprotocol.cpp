// The dongle's report protocol, spoken straight to the stand-in.
#include "fakedongle.h"
#include "mrf/usbhostdevice.h"

#include <QtTest>

class TestUsbProtocol : public QObject
{
    Q_OBJECT

private:
    hid_device* handle = nullptr;

private slots:
    void init()
    {
        fakehid_reset();
        handle = hid_open(USBHostDevice::VendorId, USBHostDevice::ProductId, nullptr);
        QVERIFY(handle);
    }
    void cleanup()
    {
        hid_close(handle);
        handle = nullptr;
    }

    void writeTXDataSendsChunks_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("chunks");
        QTest::newRow("1 byte") << 1 << QList<int>{1};
        QTest::newRow("60 bytes") << 60 << QList<int>{60};
        QTest::newRow("61 bytes") << 61 << QList<int>{60, 1};
        QTest::newRow("128 bytes") << 128 << QList<int>{60, 60, 8};
    }
    void writeTXDataSendsChunks()
    {
        QFETCH(int, size);
        QFETCH(QList<int>, chunks);
        QByteArray frame;
        for (int i = 0; i < size; ++i)
            frame.append(char(0x80 + i));

        QVERIFY(USBHostDevice::writeTXData(handle, frame));

        const QList<QByteArray> reports = fakeReports();
        QCOMPARE(reports.size(), chunks.size() + 1);
        QByteArray previous(64, '\0');
        int offset = 0;
        for (int i = 0; i < chunks.size(); ++i) {
            const QByteArray& report = reports[i];
            const int length = chunks[i];
            QCOMPARE(report.size(), 64);
            QCOMPARE(report.left(4), QByteArray::fromRawData("\x00\x05", 2) + char(offset) + char(length));
            QCOMPARE(report.mid(4, length), frame.mid(offset, length));
            // Behind the chunk stands whatever the previous chunk left there.
            QCOMPARE(report.mid(4 + length), previous.mid(4 + length));
            previous = report;
            offset += length;
        }
        QCOMPARE(reports.last(), QByteArray("\x00\x06", 2));
        QCOMPARE(fakeFrames(), QList<QByteArray>{frame});
    }

    void writeTXDataDropsOversizedFrame()
    {
        QTest::ignoreMessage(QtWarningMsg, "Command length > 128! Ignoring");
        QVERIFY(USBHostDevice::writeTXData(handle, QByteArray(129, 'x')));
        QCOMPARE(fakehid_report_count(), size_t(0));
    }

    void writeTXDataReportsFailedWrite()
    {
        fakehid_plug(0);
        QTest::ignoreMessage(QtWarningMsg, "SendRawCommand: Hid write failed! -1 bytes written instead of 64");
        QVERIFY(!USBHostDevice::writeTXData(handle, QByteArray(10, 'x')));

        QTest::ignoreMessage(QtWarningMsg, "SendRawCommand: Hid write failed! -1 bytes written instead of 2");
        QVERIFY(!USBHostDevice::writeTXData(nullptr, QByteArray()));
    }

    void readRXDataReassembles_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("reports");
        for (const auto& row : {QPair<int, int>{1, 1}, {62, 1}, {63, 1}, {64, 2}, {70, 2}, {126, 2}, {127, 3}, {255, 5}})
            QTest::addRow("%d bytes", row.first) << row.first << row.second;
    }
    void readRXDataReassembles()
    {
        QFETCH(int, size);
        QFETCH(int, reports);
        QByteArray message;
        for (int i = 0; i < size; ++i)
            message.append(char(i * 7 + 1));
        QCOMPARE(injectRx(message), reports);

        QByteArray out("stale");
        bool readError = true;
        QVERIFY(USBHostDevice::readRXData(handle, out, 1000, &readError));
        QCOMPARE(out, message);
        QVERIFY(!readError);
        QCOMPARE(fakehid_pending_reports(), size_t(0));
    }

    void readRXDataIgnoresStrayContinuation()
    {
        unsigned char report[64] = {0, 9, 9, 9};
        fakehid_inject_report(report, sizeof report);
        QByteArray out("kept");
        QVERIFY(USBHostDevice::readRXData(handle, out, 1000));
        QCOMPARE(out, QByteArray("kept"));
    }

    void readRXDataTellsQuietFromGone()
    {
        QByteArray out;
        bool readError = true;
        QVERIFY(!USBHostDevice::readRXData(handle, out, 30, &readError));
        QVERIFY(!readError);

        fakehid_plug(0);
        QVERIFY(!USBHostDevice::readRXData(handle, out, 30, &readError));
        QVERIFY(readError);
    }
};

QTEST_GUILESS_MAIN(TestUsbProtocol)
#include "tst_usbprotocol.moc"
