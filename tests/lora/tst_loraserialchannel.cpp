// The module's serial channel: write, command with reply collection and the probe, on a
// pseudo-terminal driven byte for byte.

#include "logcapture.h"
#include "lora/seriallorahostdevice.h"
#include "ptypeer.h"

#include <QSerialPort>
#include <QtTest>

#include <memory>

class TestLoRaSerialChannel : public QObject
{
    Q_OBJECT

private:
    // Returns null when the port does not open, since QVERIFY cannot be used in a function that
    // returns a value; the callers check the pointer. They declare the peer before the port, so
    // the port is destroyed first.
    std::unique_ptr<QSerialPort> openPort(const PtyPeer& peer)
    {
        auto port = std::make_unique<QSerialPort>();
        port->setPortName(peer.path);
        if (!port->open(QIODevice::ReadWrite))
            return nullptr;
        return port;
    }

private slots:
    void commandWithoutTimeWritesButReadsNothing()
    {
        PtyPeer peer;
        auto port = openPort(peer);
        QVERIFY(port);
        // With a time of 0 the result is empty although the bytes are written, so an empty result
        // does not by itself mean that the write failed.
        QVERIFY(!SerialLoRaHostDevice::command(*port, "abc", 0));
        // Polls with the event loop running, which lets bytes that are still on their way reach
        // the peer.
        QTRY_COMPARE_WITH_TIMEOUT(peer.received(), QByteArray("abc"), 20000);
    }

    void emptyCommandOnlyListens()
    {
        PtyPeer peer;
        auto port = openPort(peer);
        QVERIFY(port);
        {
            // The capture lives only in this block. It shows that an empty command that hears
            // nothing for 50 ms stays silent, where a command with text would log a warning.
            LogCapture capture;
            QVERIFY(!SerialLoRaHostDevice::command(*port, QByteArray(), 50));
            QCOMPARE(capture.texts(), QStringList());
        }
        peer.writeLater(20, "RX[abcde]");
        const boost::optional<QByteArray> reply = SerialLoRaHostDevice::command(*port, QByteArray(), 20000);
        QVERIFY(reply);
        QCOMPARE(*reply, QByteArray("RX[abcde]"));
        QCOMPARE(peer.received(), QByteArray());
    }

    void unansweredCommandWarns()
    {
        PtyPeer peer;
        auto port = openPort(peer);
        QVERIFY(port);
        // The text must match exactly, including the two spaces before 30, and the test fails if
        // the message does not come.
        QTest::ignoreMessage(QtWarningMsg, "Failed to get reply to \"TX[abc]\" Waited  30 ms");
        QVERIFY(!SerialLoRaHostDevice::command(*port, "TX[abc]", 30));
    }

    void closedPortIsNotWritten()
    {
        QSerialPort port;
        port.setPortName("ttyLoRaNone");
        QTest::ignoreMessage(QtWarningMsg, "Serial port \"ttyLoRaNone\" is not open! Could not write.");
        QVERIFY(!SerialLoRaHostDevice::writeBytesToPort(port, "x"));
        // Each expected message is used up by one warning, so the second call needs its own.
        QTest::ignoreMessage(QtWarningMsg, "Serial port \"ttyLoRaNone\" is not open! Could not write.");
        QVERIFY(!SerialLoRaHostDevice::command(port, "x", 100));
    }

    // Bytes that follow at once belong to the reply; a pause ends it.
    void replyEndsAtAPause()
    {
        PtyPeer peer;
        auto port = openPort(peer);
        QVERIFY(port);
        // The first two writes must come back as one reply. The third must come later than the
        // pause that ends a reply, or it would be joined to READY.
        peer.writeLater(10, "READY");
        peer.writeLater(10, "\r\n");
        peer.writeLater(400, "RX[late]");
        const boost::optional<QByteArray> reply = SerialLoRaHostDevice::command(*port, "TX[abcde]", 20000);
        QVERIFY(reply);
        QCOMPARE(*reply, QByteArray("READY\r\n"));
        // An empty command sends nothing, so what it returns is the late report itself and not an
        // answer to a second question.
        const boost::optional<QByteArray> next = SerialLoRaHostDevice::command(*port, QByteArray(), 20000);
        QVERIFY(next);
        QCOMPARE(*next, QByteArray("RX[late]"));
    }

    // A port that says something other than the answer is asked again, a few times in all: a
    // board reset by the opening of its port talks before it listens.
    void probe_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("module");
        QTest::addColumn<int>("questions");
        QTest::newRow("report") << QByteArray("GETRF FREQ=868000000;PWR=14;BW=9;SF=7;CR=1;PRL=8;\r\n") << true << 1;
        QTest::newRow("bare keyword") << QByteArray("GETRF") << true << 1;
        // A leading line end is accepted while the leading x below is not: the keyword must be the
        // first text, but not the first byte.
        QTest::newRow("after a blank line") << QByteArray("\r\nGETRF FREQ=1\r\n") << true << 1;
        QTest::newRow("too short") << QByteArray("GETR") << false << 4;
        QTest::newRow("leading bytes") << QByteArray("xGETRF FREQ=1\r\n") << false << 4;
        QTest::newRow("lower case") << QByteArray("getrf FREQ=1") << false << 4;
        // Silence is not asked again: one question, against four for a wrong answer.
        QTest::newRow("silent") << QByteArray() << false << 1;
    }

    void probe()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, module);
        QFETCH(int, questions);
        PtyPeer peer(reply);
        auto port = openPort(peer);
        QVERIFY(port);
        QCOMPARE(SerialLoRaHostDevice::testSerialPort(*port), module);
        // Compares everything that was sent, so it checks the count as well as the text: four
        // questions are GETRF four times in a row, 20 bytes with nothing between them.
        QCOMPARE(peer.received(), QByteArray("GETRF").repeated(questions));
    }
};

QTEST_GUILESS_MAIN(TestLoRaSerialChannel)
#include "tst_loraserialchannel.moc"
