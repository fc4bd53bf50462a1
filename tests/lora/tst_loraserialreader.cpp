// What the LoRa module writes, cut into reports and lines however the bytes are split, and
// what a silence ends.

#include "lora/loraserialreader.h"

#include <QtTest>

#include <random>

namespace {

using Item = LoRaSerialReader::Item;

// The default strength of 0 is what a report without a strength item is expected to carry, so
// `report(a)` and `report(a, 0)` mean the same.
Item report(const QByteArray& frame, int rssi = 0)
{
    Item item;
    item.kind = Item::Report;
    item.bytes = frame;
    item.rssi = rssi;
    return item;
}

// `rssi` keeps the value a new Item has. describe() prints it for lines and cuts too, so the
// reader has to leave it alone as well.
Item line(const QByteArray& text)
{
    Item item;
    item.kind = Item::Line;
    item.bytes = text;
    return item;
}

Item cut(const QByteArray& bytes)
{
    Item item;
    item.kind = Item::Cut;
    item.bytes = bytes;
    return item;
}

// Both sides of a comparison go through this text, with the bytes in hex so that zero bytes and
// line ends stay visible: `report(a, -87)` becomes "report(123456780a,-87)".
QString describe(const QList<Item>& items)
{
    QStringList parts;
    for (const Item& item : items) {
        const char* kind = item.kind == Item::Report ? "report" : item.kind == Item::Line ? "line" : "cut";
        parts.append(QString("%1(%2,%3)").arg(kind, QString::fromLatin1(item.bytes.toHex())).arg(item.rssi));
    }
    return parts.join(' ');
}

QByteArray rx(const QByteArray& frame, int rssi)
{
    return "RX[" + frame + "]RSSI=" + QByteArray::number(rssi) + "\r\n";
}

// Feeds `stream` in pieces of the given sizes, 1 ms apart, then lets the line fall silent.
QList<Item> feed(const QByteArray& stream, const QList<int>& pieces)
{
    LoRaSerialReader reader;
    QList<Item> items;
    int64_t now = 1000;
    int at = 0;
    for (int i = 0; at < stream.size(); ++i) {
        // An empty list means the whole stream at once. Other lists are used round and round: {2,
        // 3} cuts seven bytes into 2, 3 and 2. mid() shortens the last piece where the stream
        // ends.
        const int size = pieces.isEmpty() ? stream.size() : pieces.at(i % pieces.size());
        // The piece carries the time before the increment, so the expire() below runs 1 ms after
        // it and must not end an item that is still coming in.
        reader.append(stream.mid(at, size), now++);
        at += size;
        reader.expire(now);
        while (reader.hasItem())
            items.append(reader.takeItem());
    }
    // The long wait is used here because the short one would leave a report that is held back for
    // its strength item.
    reader.expire(now + LoRaSerialReader::kStallMs);
    while (reader.hasItem())
        items.append(reader.takeItem());
    return items;
}

} // namespace

// Lets the list be a column of test data and be fetched again, since QTest handles columns by
// their meta type.
Q_DECLARE_METATYPE(QList<Item>)

class TestLoRaSerialReader : public QObject
{
    Q_OBJECT

private slots:
    // Each stream gives the same items whole, byte by byte, in adapter-sized chunks and in
    // random pieces, as long as the line does not fall silent inside an item.
    void itemsDoNotDependOnHowBytesCome_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QList<Item>>("items");

        // `a` ends in 0x0a, a line feed, and `b` holds what looks like the end of one report and
        // the start of another, so neither a line end nor a "]" alone tells where the frame stops.
        const QByteArray a = QByteArray::fromHex("123456780a");
        const QByteArray b = QByteArray::fromHex("12345678") + "]\r\nRX[x]\r";
        QTest::newRow("one report") << rx(a, -87) << QList<Item>{report(a, -87)};
        QTest::newRow("back to back") << rx(a, -70) + rx(b, -71) + rx(a, 5)
                                      << QList<Item>{report(a, -70), report(b, -71), report(a, 5)};
        QTest::newRow("brackets and line ends in the frame") << rx(b, -1) << QList<Item>{report(b, -1)};
        const QByteArray lined = "ab]\r\ncd\r\nef";
        QTest::newRow("a bracket, then a line in the frame")
                << rx(a, -2) + rx(lined, -3) << QList<Item>{report(a, -2), report(lined, -3)};
        QTest::newRow("RX[ after a line end in the frame")
                << QByteArray("RX[\x12\nRX[\x34]RSSI=1\r\n") << QList<Item>{report("\x12\nRX[\x34", 1)};
        QTest::newRow("more text around the strength")
                << QByteArray("RX[" + a + "] len=5 RSSI=-87 SNR=7\r\n") << QList<Item>{report(a, -87)};
        const QByteArray c = QByteArray::fromHex("1234567800") + "]x";
        QTest::newRow("without strength items")
                << QByteArray("RX[" + a + "]\r\nRX[" + c + "]\r\n") << QList<Item>{report(a), report(c)};
        // A report without strength item ends at its "]" and line end when a line follows that
        // could not end it, whatever the module sent before.
        const QByteArray bare = "RX[" + a + "]\r\n";
        QTest::newRow("without strength item, before a reply")
                << bare + "READY\r\n" << QList<Item>{report(a), line("READY")};
        QTest::newRow("without strength item after reports with one, before a reply")
                << rx(a, -60) + bare + "READY\r\n" << QList<Item>{report(a, -60), report(a), line("READY")};
        QTest::newRow("without strength item after reports with one, then silence")
                << rx(a, -60) + bare << QList<Item>{report(a, -60), report(a)};
        QTest::newRow("without strength item, before a reply cut short")
                << bare + "REA" << QList<Item>{report(a), line("REA")};
        // The line "cd]" could end the report itself, so the first "]" counts as part of the frame
        // and the last one ends it.
        QTest::newRow("without strength item, bracket and line end in the frame")
                << QByteArray("RX[ab]\r\ncd]\r\n") << QList<Item>{report("ab]\r\ncd")};
        QTest::newRow("reply") << QByteArray("READY\r\n") << QList<Item>{line("READY")};
        QTest::newRow("report before a reply")
                << rx(a, -60) + "READY\r\n" << QList<Item>{report(a, -60), line("READY")};
        // The text before and after the report is joined to one line. The report comes out first
        // because it is complete first.
        QTest::newRow("report inside a reply")
                << "RE" + rx(a, -60) + "ADY\r\n" << QList<Item>{report(a, -60), line("READY")};
        QTest::newRow("report before the probe answer")
                << rx(a, -60) + "GETRF FREQ=868000000;\r\n"
                << QList<Item>{report(a, -60), line("GETRF FREQ=868000000;")};
        QTest::newRow("lines with bare line ends") << QByteArray("OK\rREADY\n") << QList<Item>{line("OK"), line("READY")};
        // The lengths are given because the text starts with a zero byte, where a QByteArray made
        // from a plain literal would stop.
        QTest::newRow("a line of noise") << QByteArray("\x00\xff noise\r\n", 10) << QList<Item>{line(QByteArray("\x00\xff noise", 8))};
        QTest::newRow("reply without line end") << QByteArray("READY") << QList<Item>{line("READY")};
        QTest::newRow("report without line end") << QByteArray("RX[" + a + "]RSSI=12") << QList<Item>{report(a, 12)};
        // The unfinished start comes out as one cut of 303 bytes, its "RX[" included, and the
        // report behind it is still read whole.
        QTest::newRow("noise running into a report")
                << "RX[" + QByteArray(300, 'z') + rx(a, -5) << QList<Item>{cut("RX[" + QByteArray(300, 'z')), report(a, -5)};
        QTest::newRow("stopped before its end") << QByteArray("RX[\x01\x02") << QList<Item>{cut("RX[\x01\x02")};
        // A "]" with neither a line end nor a strength behind it ends nothing, so the silence cuts
        // all of it, not just the "cd".
        QTest::newRow("stopped after a bracket in the frame") << QByteArray("RX[ab]cd") << QList<Item>{cut("RX[ab]cd")};
    }

    void itemsDoNotDependOnHowBytesCome()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QList<Item>, items);
        // The fixed seed gives the same pieces on each run with the same standard library, so a
        // failing split can be repeated.
        std::mt19937 random(7);
        QList<QList<int>> splits = {{}, {1}, {8}, {62}, {2, 3}};
        for (int i = 0; i < 20; ++i) {
            QList<int> pieces;
            for (int j = 0; j < 10; ++j)
                pieces.append(std::uniform_int_distribution<int>(1, 12)(random));
            splits.append(pieces);
        }
        for (const QList<int>& pieces : splits) {
            const QList<Item> got = feed(stream, pieces);
            // The message names only the first piece size; 0 stands for the whole stream, because
            // value(0) of the empty list is 0.
            QVERIFY2(describe(got) == describe(items),
                     qPrintable(QString("pieces %1: %2").arg(QString::number(pieces.value(0)), describe(got))));
        }
    }

    // A report whose end is late is waited for; the silence ends only what has stopped.
    void silenceEndsOnlyWhatStopped()
    {
        LoRaSerialReader reader;
        // -1 means that nothing is waiting for a silence to end it.
        QCOMPARE(reader.silenceDeadline(), int64_t(-1));
        reader.append("RX[\x01\x02\x03\x04\x05]", 100);
        QCOMPARE(reader.silenceDeadline(), int64_t(100 + LoRaSerialReader::kSilenceMs));
        reader.expire(100 + LoRaSerialReader::kSilenceMs - 1);
        QVERIFY(!reader.hasItem());
        // New bytes start the wait again: it now counts from 140, not from 100.
        reader.append("RSSI=-9", 140);
        reader.expire(140 + LoRaSerialReader::kSilenceMs - 1);
        QVERIFY(!reader.hasItem());
        // Once the module has shown that it sends strength items, a report without one is not
        // whole yet and gets the long wait.
        reader.append("\r\n", 180);
        // The line end completes the report at once, with no call of expire().
        QVERIFY(reader.hasItem());
        reader.takeItem();
        reader.append("RX[\x01\x02\x03\x04\x05]", 200);
        QCOMPARE(reader.silenceDeadline(), int64_t(200 + LoRaSerialReader::kStallMs));
        reader.expire(200 + LoRaSerialReader::kSilenceMs);
        QVERIFY(!reader.hasItem());
        // The end comes 700 ms after the bracket and still joins it, giving one report with its
        // strength.
        reader.append("RSSI=-9\r\n", 900);
        QVERIFY(reader.hasItem());
        QCOMPARE(describe({reader.takeItem()}), describe({report("\x01\x02\x03\x04\x05", -9)}));
        QCOMPARE(reader.silenceDeadline(), int64_t(-1));
        // One without it all the same: held through the long wait, then delivered with strength 0.
        reader.append("RX[\x01\x02\x03\x04\x05]\r\n", 1000);
        QCOMPARE(reader.silenceDeadline(), int64_t(1000 + LoRaSerialReader::kStallMs));
        // The line end is there this time, but it does not shorten the wait. One millisecond
        // before the deadline nothing may come out; at the deadline itself the report must.
        reader.expire(1000 + LoRaSerialReader::kStallMs - 1);
        QVERIFY(!reader.hasItem());
        reader.expire(1000 + LoRaSerialReader::kStallMs);
        QVERIFY(reader.hasItem());
        QCOMPARE(describe({reader.takeItem()}), describe({report("\x01\x02\x03\x04\x05", 0)}));
        QCOMPARE(reader.silenceDeadline(), int64_t(-1));
    }

    // Bytes that never make an item are dropped in bounded pieces; what follows is read again.
    void endlessInputIsCutAndForgotten()
    {
        LoRaSerialReader reader;
        QList<Item> items;
        // 3003 bytes with no "]" come in at one and the same time and without expire(), so only
        // their number can make the reader cut them.
        const QByteArray noise = "RX[" + QByteArray(3000, 'a');
        for (int at = 0; at < noise.size(); at += 100)
            reader.append(noise.mid(at, 100), 1);
        reader.append(rx("\x12\x34\x56\x78\x9a", -3), 2);
        while (reader.hasItem())
            items.append(reader.takeItem());
        QVERIFY2(items.size() >= 3, qPrintable(describe(items)));
        for (const Item& item : items.mid(0, items.size() - 1)) {
            QCOMPARE(item.kind, Item::Cut);
            // The allowance of 100 is one piece as fed above, by which the input can pass the
            // limit before the reader gets to cut it.
            QVERIFY(item.bytes.size() <= LoRaSerialReader::kMaxItem + 100);
        }
        // The last cut must not take any of the report's bytes with it.
        QCOMPARE(describe({items.last()}), describe({report("\x12\x34\x56\x78\x9a", -3)}));
    }
};

QTEST_GUILESS_MAIN(TestLoRaSerialReader)
#include "tst_loraserialreader.moc"
