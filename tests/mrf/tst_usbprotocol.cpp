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

    // Every message length that matters against every way the dongle may cut
    // its reports: padded to 64 bytes, cut after their content, small reports,
    // and an opening report that holds nothing but the length byte.
    void readRXDataReassembles_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("reportSizes");
        const QList<QPair<const char*, QList<int>>> shapes{
            {"64-byte reports", {}},   {"reports cut to content", {64}}, {"20-byte reports", {20}},
            {"2-byte reports", {2}},   {"length byte alone, then 64", {1, 64}}, {"1, 7, 33 bytes", {1, 7, 33}},
        };
        for (const auto& shape : shapes)
            for (int size : {1, 62, 63, 64, 70, 126, 127, 255})
                QTest::addRow("%d bytes, %s", size, shape.first) << size << shape.second;
    }
    void readRXDataReassembles()
    {
        QFETCH(int, size);
        QFETCH(QList<int>, reportSizes);
        QVERIFY(setReportSizes(reportSizes));
        QByteArray message;
        for (int i = 0; i < size; ++i)
            message.append(char(i * 7 + 1));
        const QByteArray next = rxFrameOfSize(16, 3);
        QVERIFY(injectRx(message) > 0);
        QVERIFY(injectRx(next) > 0);

        QByteArray out("stale");
        bool readError = true;
        QVERIFY(USBHostDevice::readRXData(handle, out, 1000, &readError));
        QCOMPARE(out, message);
        QVERIFY(!readError);
        // Not a byte more was read than the message took: the next one comes whole.
        QVERIFY(USBHostDevice::readRXData(handle, out, 1000));
        QCOMPARE(out, next);
        QCOMPARE(fakehid_pending_reports(), size_t(0));
    }

    // With 64-byte reports a message of n bytes takes one report when n <= 63
    // and one more for each further 63 bytes.
    void fullReportsPerMessage()
    {
        for (const auto& row : {QPair<int, int>{1, 1}, {63, 1}, {64, 2}, {126, 2}, {127, 3}, {255, 5}})
            QCOMPARE(injectRx(QByteArray(row.first, 'm')), row.second);
    }

    void readRXDataIgnoresStrayContinuation()
    {
        QVERIFY(injectReport(QByteArray::fromHex("00090909")) > 0);
        QVERIFY(injectReport(QByteArray(1, '\0')) > 0);
        QByteArray out("kept");
        QVERIFY(USBHostDevice::readRXData(handle, out, 1000));
        QVERIFY(USBHostDevice::readRXData(handle, out, 1000));
        QCOMPARE(out, QByteArray("kept"));
    }

    // A message whose continuation comes after a quiet read waits in the
    // assembly; without one it is lost, as the continuation is then a stray.
    void readRXDataKeepsMessageAcrossReads()
    {
        const QByteArray message = rxFrameOfSize(70, 5);
        const QByteArray head = message.left(63), tail = message.mid(63);
        USBHostDevice::RXAssembly assembly;
        QByteArray out;
        QVERIFY(injectReport(char(70) + head) > 0);
        QVERIFY(!USBHostDevice::readRXData(handle, assembly, out, 30));
        QVERIFY(assembly.isOpen());
        QVERIFY(injectReport(char(0) + tail) > 0);
        QVERIFY(USBHostDevice::readRXData(handle, assembly, out, 30));
        QCOMPARE(out, message);

        out = "untouched";
        QVERIFY(injectReport(char(70) + head) > 0);
        QVERIFY(!USBHostDevice::readRXData(handle, out, 30));
        QVERIFY(injectReport(char(0) + tail) > 0);
        QVERIFY(USBHostDevice::readRXData(handle, out, 30));
        QCOMPARE(out, QByteArray("untouched"));
    }

    // Messages cut short by the next one give one warning, not one each, and
    // the message that completes comes whole.
    void abandonedMessagesWarnOnce()
    {
        const QByteArray message = rxFrameOfSize(40, 9);
        USBHostDevice::RXAssembly assembly;
        QByteArray out;
        QTest::ignoreMessage(QtWarningMsg, "USB MRF incomplete message dropped: 63 of 200 bytes arrived");
        for (int i = 0; i < 3; ++i)
            QVERIFY(injectReport(char(200) + QByteArray(63, 'x')) > 0);
        QVERIFY(injectRx(message) > 0);
        QVERIFY(USBHostDevice::readRXData(handle, assembly, out, 1000));
        QCOMPARE(out, message);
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
