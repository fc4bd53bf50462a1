/*
 * Checks the byte-level codecs against fixed examples, malformed input and seeded random data: the
 * byte reader and checksums, the packets of both radios, the bootloader messages and the JSON
 * decoding of 802.15.4 frames. The helpers build receive forms from bare frames and predict the
 * reader's warning text. Most examples are hex strings whose decoded fields are compared one by
 * one or as a variant map; round trips then feed encoder output back to the decoder. The cases
 * share no mutable state and can run in any order. Where silence is part of the contract, a
 * LogCapture collects messages and must stay empty.
 */
#include "logcapture.h"

#include "bootloader/bootloaderpayload.h"
#include "hostdevice/byteutils.h"
#include "lora/lorawirelesspacket.h"
#include "mrf/ieee802154frame.h"
#include "mrf/wirelesspacket.h"
#include "sniffer/framejson.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// The first number is the offset at which the read would end, not the count asked for: reading 2
// bytes at position 4 of 5 reports 6 and 5. The doubled blanks belong to the text, because
// ignoreMessage matches the whole message.
QString consumerWarning(int end, int size)
{
    return QStringLiteral("Byte consumer trying to consume  %1 bytes when only  %2 bytes are available").arg(end).arg(size);
}

// The pointer is valid only as long as the array passed in lives and stays unchanged.
const uint8_t* u8(const QByteArray& bytes)
{
    return reinterpret_cast<const uint8_t*>(bytes.constData());
}

// The RX form of a frame (without its length byte): length, frame, FCS least significant byte first.
QByteArray rxForm(const QByteArray& frame)
{
    // The length byte includes the two FCS bytes: a frame of 13 bytes gets 0x0f.
    QByteArray out(1, static_cast<char>(frame.size() + 2));
    out += frame;
    out += ByteUtils::fromUnsigned(ByteUtils::kermit_CRC16(frame), 2);
    return out;
}

// The generator is passed in by reference, so successive calls continue one sequence, and a fixed
// seed in the test makes a failure repeatable.
QByteArray randomBytes(QRandomGenerator& random, int count)
{
    QByteArray out(count, '\0');
    for (char& c : out)
        c = static_cast<char>(random.bounded(256));
    return out;
}

// In order: length 0x0f, frame control 0188, sequence number 07, destination PAN 3412 and address
// ffff, source PAN 3412 and address 0100, payload aabb, FCS 26e7, LQI 50, RSSI 80. That makes 18
// bytes, with the FCS at offsets 14 and 15; the tests below cut and change it by these offsets.
const QByteArray kExampleRX = QByteArray::fromHex("0f0188073412ffff34120100aabb26e75080");

// A frame given as hex without its FCS, in the dongle's receive form with LQI 0x50 and RSSI 0x80.
QByteArray receiveForm(const char* hexWithoutFcs)
{
    const QByteArray frame = QByteArray::fromHex(hexWithoutFcs);
    return rxForm(frame) + QByteArray::fromHex("5080");
}

// Every key of `expected` has that value in `actual`; a null in `expected` means the key is absent.
void compareDecoded(const QJsonObject& actual, const QJsonObject& expected)
{
    // Keys of `actual` that `expected` does not name are not looked at, so each row can list just
    // what it is about. The first mismatch ends the comparison, and its message carries the key
    // and the whole decoded object.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const QByteArray context = it.key().toUtf8() + " in " + QJsonDocument(actual).toJson(QJsonDocument::Compact);
        if (it.value().isNull())
            QVERIFY2(!actual.contains(it.key()), context.constData());
        else
            QVERIFY2(actual.value(it.key()) == it.value(), context.constData());
    }
}

} // namespace

// Slots ending in _data supply the rows for the slot of the same name. Tests that provoke a
// warning announce it with ignoreMessage before the call, since a message that comes before its
// announcement is not matched.
class TestCodecs : public QObject
{
    Q_OBJECT

private slots:
    // Byte reader

    void consumerRefusesToReadPastTheEnd()
    {
        const QByteArray input = QByteArray::fromHex("0102030405");
        ByteUtils::Consumer consumer(input);
        QCOMPARE(consumer.consume(4), QByteArray::fromHex("01020304"));
        QTest::ignoreMessage(QtWarningMsg, qPrintable(consumerWarning(6, 5)));
        // The refused read returns nothing and leaves the position at 4, so the one byte left can
        // still be read afterwards. Callers rely on this when a field is cut short.
        QCOMPARE(consumer.consume(2), QByteArray());
        QCOMPARE(consumer.position(), size_t(4));
        QCOMPARE(consumer.remaining(), size_t(1));
        QCOMPARE(consumer.consume(1), QByteArray::fromHex("05"));
        QCOMPARE(consumer.remaining(), size_t(0));
    }

    void consumerByteOrder_data()
    {
        QTest::addColumn<int>("order");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<quint64>("value");
        // The order names how the input is stored, and the result is least significant byte first
        // in both cases. Little endian input 12 34 stays as it is and reads as 0x3412; big endian
        // input is reversed to 34 12 and reads as 0x1234.
        QTest::newRow("little") << int(ByteUtils::LittleEndian) << QByteArray::fromHex("1234") << quint64(0x3412);
        QTest::newRow("big") << int(ByteUtils::BigEndian) << QByteArray::fromHex("3412") << quint64(0x1234);
    }

    void consumerByteOrder()
    {
        // The order travels through the table as an int and is cast back at the call, so the enum
        // needs no registration as a meta type.
        QFETCH(int, order);
        QFETCH(QByteArray, expected);
        QFETCH(quint64, value);
        const QByteArray input = QByteArray::fromHex("1234");
        ByteUtils::Consumer consumer(input);
        const QByteArray out = consumer.consume(2, ByteUtils::ByteOrder(order));
        QCOMPARE(out, expected);
        QCOMPARE(quint64(ByteUtils::toUnsigned(out)), value);
        // Reversing must happen on a copy; the input belongs to the caller and is often read
        // again.
        QCOMPARE(input, QByteArray::fromHex("1234"));
    }

    // Asking for nothing, or for the rest when nothing is left, is no error: it returns an empty
    // array, keeps the position and logs no warning. Messages without a payload are read this way.
    void consumerEmptyReadsAreSilent()
    {
        LogCapture log;
        const QByteArray input = QByteArray::fromHex("aabbcc");
        ByteUtils::Consumer consumer(input);
        QCOMPARE(consumer.consume(1), QByteArray::fromHex("aa"));
        QCOMPARE(consumer.rest(), QByteArray::fromHex("bbcc"));
        QCOMPARE(consumer.position(), size_t(3));
        QCOMPARE(consumer.consume(0), QByteArray());
        QCOMPARE(consumer.rest(), QByteArray());
        QCOMPARE(consumer.position(), size_t(3));

        const QByteArray empty;
        ByteUtils::Consumer onEmpty(empty);
        QCOMPARE(onEmpty.consume(0), QByteArray());
        QCOMPARE(onEmpty.rest(), QByteArray());
        QCOMPARE(onEmpty.remaining(), size_t(0));
        QVERIFY(log.texts().isEmpty());
    }

    void consumerSurvivesAbsurdCounts()
    {
        LogCapture log;
        const QByteArray input = QByteArray::fromHex("aabb");
        ByteUtils::Consumer consumer(input);
        consumer.consume(1);
        // Position 1 plus the largest size_t wraps around to 0, so a check that simply adds the
        // two would find the read within bounds. The reader has to refuse it with one warning and
        // stay at position 1.
        QCOMPARE(consumer.consume(std::numeric_limits<size_t>::max()), QByteArray());
        QCOMPARE(consumer.position(), size_t(1));
        QCOMPARE(log.texts().size(), 1);
        QCOMPARE(consumer.consume(1), QByteArray::fromHex("bb"));
    }

    void unsignedHelpers()
    {
        QCOMPARE(quint64(ByteUtils::toUnsigned(QByteArray())), quint64(0));
        // Nine bytes go in and only the first eight count, least significant first; the trailing
        // ff is ignored.
        QCOMPARE(quint64(ByteUtils::toUnsigned(QByteArray::fromHex("0102030405060708ff"))), quint64(0x0807060504030201));
        QCOMPARE(ByteUtils::fromUnsigned(0x1234, 2), QByteArray::fromHex("3412"));
        // Too small a width keeps the low bytes, so 0x1234 in one byte is 34. Too large a width
        // pads with zero bytes at the end, as the ten-byte case below shows, and a width of zero
        // or less gives an empty array.
        QCOMPARE(ByteUtils::fromUnsigned(0x1234, 1), QByteArray::fromHex("34"));
        QCOMPARE(ByteUtils::fromUnsigned(0x0807060504030201, 10), QByteArray::fromHex("01020304050607080000"));
        QCOMPARE(ByteUtils::fromUnsigned(1, 0), QByteArray());
        QCOMPARE(ByteUtils::fromUnsigned(1, -3), QByteArray());
    }

    // Checksums

    void crcCheckValues()
    {
        // The usual check string of CRC catalogues. Over an empty range each algorithm returns its
        // start value, 0 for Kermit and 0xFFFF for Modbus, and the pointer and QByteArray
        // overloads have to agree.
        const QByteArray check("123456789");
        QCOMPARE(ByteUtils::kermit_CRC16(u8(check), u8(check) + check.size()), uint16_t(0x2189));
        QCOMPARE(ByteUtils::modRTU_CRC16(u8(check), u8(check) + check.size()), uint16_t(0x4B37));
        QCOMPARE(ByteUtils::kermit_CRC16(u8(check), u8(check)), uint16_t(0));
        QCOMPARE(ByteUtils::modRTU_CRC16(u8(check), u8(check)), uint16_t(0xFFFF));
        QCOMPARE(ByteUtils::kermit_CRC16(QByteArray()), uint16_t(0));
        QCOMPARE(ByteUtils::modRTU_CRC16(QByteArray()), uint16_t(0xFFFF));
        QCOMPARE(ByteUtils::kermit_CRC16(check), uint16_t(0x2189));
        QCOMPARE(ByteUtils::modRTU_CRC16(check), uint16_t(0x4B37));
    }

    void crcOverDataAndItsChecksumIsZero()
    {
        // Neither algorithm has a final XOR, so appending the checksum least significant byte first
        // gives a zero residue: this exercises every table entry, not only the check string.
        QRandomGenerator random(1234);
        for (int round = 0; round < 500; ++round) {
            // Lengths run from 0 to 79. The empty array takes part too: Modbus appends ff ff to
            // it, and the CRC over those two bytes is 0.
            QByteArray data = randomBytes(random, random.bounded(0, 80));
            QByteArray withKermit = data + ByteUtils::fromUnsigned(ByteUtils::kermit_CRC16(data), 2);
            QByteArray withModbus = data + ByteUtils::fromUnsigned(ByteUtils::modRTU_CRC16(data), 2);
            QCOMPARE(ByteUtils::kermit_CRC16(withKermit), uint16_t(0));
            QCOMPARE(ByteUtils::modRTU_CRC16(withModbus), uint16_t(0));
        }
    }

    // IEEE 802.15.4 frames

    void rxExampleDecodes()
    {
        LogCapture log;
        const WirelessPacket packet = WirelessPacket::fromRXBytes(kExampleRX);
        QCOMPARE(packet.type, WirelessPacket::ShortAddress);
        QCOMPARE(int(packet.seqNumber), 7);
        QCOMPARE(packet.destPan, QByteArray::fromHex("3412"));
        QCOMPARE(packet.destMac, QByteArray::fromHex("ffff"));
        QCOMPARE(packet.srcPan, QByteArray::fromHex("3412"));
        QCOMPARE(packet.srcMac, QByteArray::fromHex("0100"));
        QCOMPARE(packet.payload, QByteArray::fromHex("aabb"));
        QVERIFY(packet.crcOk);
        QCOMPARE(int(packet.lqi), 0x50);
        QCOMPARE(int(packet.rssi), 0x80);
        QVERIFY(log.texts().isEmpty());

        // The map gives byte fields as hex text in frame order and numbers as plain integers, so
        // the LQI 0x50 appears as 80. Comparing whole maps also fails on an extra key.
        const QVariantMap expected{{"controlFrame", "0188"}, {"seqNumber", 7}, {"destPan", "3412"},
                                   {"destMac", "ffff"}, {"srcPan", "3412"}, {"srcMac", "0100"},
                                   {"payload", "aabb"}, {"lqi", 80}, {"rssi", 128}};
        QCOMPARE(packet.toVariant().toMap(), expected);
    }

    void rxExampleVariants()
    {
        QByteArray badCrc = kExampleRX;
        // Offset 15 is the second FCS byte. A wrong checksum does not make the packet invalid: the
        // fields are still decoded, and only crcOk tells the difference, so callers have to test
        // it themselves.
        badCrc[15] = char(0xE8);
        WirelessPacket packet = WirelessPacket::fromRXBytes(badCrc);
        QCOMPARE(packet.type, WirelessPacket::ShortAddress);
        QCOMPARE(packet.payload, QByteArray::fromHex("aabb"));
        QCOMPARE(int(packet.rssi), 0x80);
        QVERIFY(!packet.crcOk);

        // One trailer byte is not enough for either value.
        packet = WirelessPacket::fromRXBytes(kExampleRX.left(17));
        QCOMPARE(packet.type, WirelessPacket::ShortAddress);
        QCOMPARE(packet.srcMac, QByteArray::fromHex("0100"));
        QVERIFY(packet.crcOk);
        QCOMPARE(int(packet.lqi), 0);
        QCOMPARE(int(packet.rssi), 0);

        // Trailing bytes after the signal strength are ignored.
        packet = WirelessPacket::fromRXBytes(kExampleRX + QByteArray::fromHex("9999"));
        QCOMPARE(packet.payload, QByteArray::fromHex("aabb"));
        QCOMPARE(int(packet.rssi), 0x80);
    }

    void rxUnknownFrameControlIsInvalid()
    {
        // 4188 differs from the known short form 0188 in one bit, PAN ID compression. The type
        // becomes Invalid and the address fields and payload stay empty, but the sequence number,
        // the checksum result and the LQI are still filled in, because they do not depend on the
        // address layout.
        const QByteArray rx = rxForm(QByteArray::fromHex("4188073412ffff34120100aabb")) + QByteArray::fromHex("5080");
        const WirelessPacket packet = WirelessPacket::fromRXBytes(rx);
        QCOMPARE(packet.type, WirelessPacket::Invalid);
        QVERIFY(!packet.isValid());
        QCOMPARE(int(packet.seqNumber), 7);
        QVERIFY(packet.crcOk);
        QCOMPARE(int(packet.lqi), 0x50);
        QVERIFY(packet.destPan.isEmpty() && packet.destMac.isEmpty() && packet.srcPan.isEmpty()
                && packet.srcMac.isEmpty() && packet.payload.isEmpty());
        QCOMPARE(packet.toVariant().toMap().value("controlFrame").toString(), QString("0000"));
    }

    void rxRejectsMalformedInput_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one byte") << QByteArray::fromHex("0f");
        // The length byte matches the one byte that follows, but a frame needs at least its
        // control field and FCS.
        QTest::newRow("two bytes") << QByteArray::fromHex("0101");
        QTest::newRow("length zero") << QByteArray::fromHex("000188073412ffff");
        // The length byte still says 15 while only 14 bytes follow it.
        QTest::newRow("length beyond input") << kExampleRX.left(15);
        // The length byte has to be read as unsigned: as a signed char, ff would be -1 and pass a
        // check against the input size.
        QTest::newRow("length 255") << QByteArray::fromHex("ff01880734");
    }

    void rxRejectsMalformedInput()
    {
        QFETCH(QByteArray, input);
        LogCapture log;
        const WirelessPacket packet = WirelessPacket::fromRXBytes(input);
        QCOMPARE(packet.type, WirelessPacket::Invalid);
        // Rejected input leaves every field at its default, with crcOk false, and does so without
        // a warning, so noise from the radio does not fill the log.
        QCOMPARE(int(packet.seqNumber), 0);
        QCOMPARE(int(packet.rssi), 0);
        QCOMPARE(int(packet.lqi), 0);
        QVERIFY(!packet.crcOk);
        QVERIFY(packet.destPan.isEmpty() && packet.destMac.isEmpty() && packet.srcPan.isEmpty()
                && packet.srcMac.isEmpty() && packet.payload.isEmpty());
        QVERIFY(log.texts().isEmpty());
    }

    void rxTruncatedLongAddressKeepsItsType()
    {
        // Only 4 bytes follow the source PAN: the 8-byte source address cannot be read.
        const QByteArray frame = QByteArray::fromHex("01cc05" "3412" "0102030405060708" "3412" "a1a2a3a4");
        // The reader works on the length byte and the 19 frame bytes, 20 in all, without the FCS.
        // The source address starts at offset 1 + 3 + 2 + 8 + 2 = 16 and would end at 24.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(consumerWarning(24, 20)));
        const WirelessPacket packet = WirelessPacket::fromRXBytes(rxForm(frame));
        QCOMPARE(packet.type, WirelessPacket::LongAddress);
        QCOMPARE(packet.destMac, QByteArray::fromHex("0102030405060708"));
        QCOMPARE(packet.srcPan, QByteArray::fromHex("3412"));
        QVERIFY(packet.srcMac.isEmpty());
        // The refused address read consumes nothing, so the four bytes end up in the payload. The
        // type stays LongAddress, and only the empty srcMac shows that the frame was cut short.
        QCOMPARE(packet.payload, QByteArray::fromHex("a1a2a3a4"));
        QVERIFY(packet.crcOk);
    }

    void txExampleRoundTrip()
    {
        const WirelessPacket packet = WirelessPacket::fromRXBytes(kExampleRX);
        const QByteArray tx = packet.toTXBytes();
        // The TX form starts with two lengths: 0x0b for the 11 header bytes (2 control, 1 sequence
        // number, 2 + 2 destination, 2 + 2 source) and 0x0d for the whole frame with its 2 payload
        // bytes. It carries neither FCS nor link data.
        QCOMPARE(tx, QByteArray::fromHex("0b0d0188073412ffff34120100aabb"));

        const WirelessPacket back = WirelessPacket::fromTXBytes(tx);
        QCOMPARE(back.type, WirelessPacket::ShortAddress);
        QCOMPARE(int(back.seqNumber), 7);
        QCOMPARE(back.destPan, packet.destPan);
        QCOMPARE(back.destMac, packet.destMac);
        QCOMPARE(back.srcPan, packet.srcPan);
        QCOMPARE(back.srcMac, packet.srcMac);
        QCOMPARE(back.payload, packet.payload);
        // With no FCS to check in the TX form, crcOk is simply true, and LQI and RSSI stay 0.
        QVERIFY(back.crcOk);
        QCOMPARE(int(back.rssi), 0);
        QCOMPARE(int(back.lqi), 0);

        // The RX form without the link-quality and signal-strength trailer.
        QCOMPARE(packet.toRXBytes(), kExampleRX.left(16));
    }

    void txMalformedInput()
    {
        LogCapture log;
        QVERIFY(!WirelessPacket::fromTXBytes(QByteArray()).isValid());
        QVERIFY(!WirelessPacket::fromTXBytes(QByteArray::fromHex("0b")).isValid());
        // Header length byte only and a zero frame length: nothing to decode.
        QVERIFY(!WirelessPacket::fromTXBytes(QByteArray::fromHex("0b00")).isValid());
        // A frame length that claims more bytes than follow.
        QVERIFY(!WirelessPacket::fromTXBytes(QByteArray::fromHex("0b200188073412ffff34120100aabb")).isValid());
    }

    void encodingInvalidPacket()
    {
        LogCapture log;
        const WirelessPacket invalid;
        QCOMPARE(invalid.toTXBytes(), QByteArray());
        // The two encoders differ for an invalid packet: the TX form is empty, while the RX form
        // holds an empty frame, length 2 followed by the FCS of no bytes, which is 0.
        QCOMPARE(invalid.toRXBytes(), QByteArray::fromHex("020000"));
        QVERIFY(log.texts().isEmpty());
        QCOMPARE(WirelessPacket::controlFrame(WirelessPacket::PacketType(7)), uint16_t(0));
        // The value 0xCC01 goes out least significant byte first, which is why the variant below
        // shows "01cc".
        QCOMPARE(WirelessPacket::controlFrame(WirelessPacket::LongAddress), uint16_t(0xCC01));
        QCOMPARE(WirelessPacket(WirelessPacket::LongAddress).toVariant().toMap().value("controlFrame").toString(),
                 QString("01cc"));
    }

    void txSizeLimit()
    {
        WirelessPacket packet(WirelessPacket::ShortAddress);
        packet.destPan = packet.srcPan = QByteArray::fromHex("3412");
        packet.destMac = QByteArray::fromHex("ffff");
        packet.srcMac = QByteArray::fromHex("0100");
        // The largest payload that fits: 11 header bytes and 115 payload bytes make a frame of
        // 126, and the two length bytes bring the TX form to 128.
        packet.payload = QByteArray(115, 'x');
        const QByteArray tx = packet.toTXBytes();
        QCOMPARE(tx.size(), 128);
        QCOMPARE(int(uint8_t(tx.at(0))), 11);
        QCOMPARE(int(uint8_t(tx.at(1))), 126);
        QCOMPARE(WirelessPacket::fromTXBytes(tx).payload, packet.payload);

        packet.payload += 'y';
        QString expected;
        // The warning prints the packet itself, so the expected text is made the same way, after
        // the extra byte was added. QDebug writes into the string when the temporary is destroyed
        // and leaves a trailing blank, hence trimmed().
        QDebug(&expected) << "Packet is too big! Ignoring" << packet.toVariant();
        QTest::ignoreMessage(QtWarningMsg, qPrintable(expected.trimmed()));
        QCOMPARE(packet.toTXBytes(), QByteArray());

        // Too big for TX is too big for RX as well.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(expected.trimmed()));
        // The RX encoder logs the same warning and then returns the form of an empty frame, as it
        // does for an invalid packet. Each ignoreMessage covers a single message, so it had to be
        // announced again.
        QCOMPARE(packet.toRXBytes(), QByteArray::fromHex("020000"));
    }

    void generatedFramesRoundTrip()
    {
        QRandomGenerator random(42);
        for (int round = 0; round < 400; ++round) {
            const bool isLong = random.bounded(2) == 1;
            const int addressSize = isLong ? 8 : 2;
            WirelessPacket packet(isLong ? WirelessPacket::LongAddress : WirelessPacket::ShortAddress);
            packet.seqNumber = uint8_t(random.bounded(256));
            packet.destPan = randomBytes(random, 2);
            packet.destMac = randomBytes(random, addressSize);
            packet.srcPan = randomBytes(random, 2);
            packet.srcMac = randomBytes(random, addressSize);
            // The upper bound is exclusive. Long frames have a 23-byte header and take up to 103
            // payload bytes, short ones 11 and 115, so both reach the limit of 126 and never
            // exceed it.
            packet.payload = randomBytes(random, random.bounded(0, isLong ? 104 : 116));

            const WirelessPacket fromTx = WirelessPacket::fromTXBytes(packet.toTXBytes());
            const WirelessPacket fromRx = WirelessPacket::fromRXBytes(packet.toRXBytes());
            for (const WirelessPacket& back : {fromTx, fromRx}) {
                QCOMPARE(back.type, packet.type);
                QVERIFY(back.crcOk);
                // The variant covers the addresses, payload and sequence number at once. Neither
                // form carries link data, so LQI and RSSI are 0 on both sides.
                QCOMPARE(back.toVariant(), packet.toVariant());
            }
        }
    }

    // LoRa frames

    void loraDecoding_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("src");
        QTest::addColumn<QString>("dest");
        QTest::addColumn<QString>("payload");
        QTest::newRow("empty") << QByteArray() << false << "" << "" << "";
        // Four bytes would hold just the two addresses. A valid packet needs at least one payload
        // byte as well, so five is the smallest valid size.
        QTest::newRow("four bytes") << QByteArray::fromHex("12345678") << false << "" << "" << "";
        QTest::newRow("five bytes") << QByteArray::fromHex("123456789a") << true << "1234" << "5678" << "9a";
        QTest::newRow("longer") << QByteArray::fromHex("0030ffff000102") << true << "0030" << "ffff" << "000102";
    }

    void loraDecoding()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, valid);
        QFETCH(QString, src);
        QFETCH(QString, dest);
        QFETCH(QString, payload);
        LogCapture log;
        const LoRaWirelessPacket packet = LoRaWirelessPacket::fromBytes(input);
        QCOMPARE(packet.isValid(), valid);
        const QVariantMap expected{{"srcMac", src}, {"destMac", dest}, {"payload", payload}};
        QCOMPARE(packet.toVariant().toMap(), expected);
        // Only valid input survives the round trip: the four-byte row decodes to empty fields, so
        // its bytes are gone.
        if (valid)
            QCOMPARE(packet.toBytes(), input);
        QVERIFY(log.texts().isEmpty());
    }

    // toBytes joins source, destination and payload as they are, whatever their sizes; a 1-byte
    // and a 3-byte address still give output. Code that sends a packet has to ask isValid() first,
    // which demands two bytes for each address and a payload that is not empty.
    void loraEncodingDoesNotCheck()
    {
        LoRaWirelessPacket packet;
        QVERIFY(!packet.isValid());
        QCOMPARE(packet.toBytes(), QByteArray());
        packet.srcMac = QByteArray::fromHex("01");
        packet.destMac = QByteArray::fromHex("020304");
        packet.payload = QByteArray::fromHex("05");
        QVERIFY(!packet.isValid());
        QCOMPARE(packet.toBytes(), QByteArray::fromHex("0102030405"));

        packet.srcMac = QByteArray::fromHex("0102");
        packet.destMac = QByteArray::fromHex("0304");
        packet.payload.clear();
        QVERIFY(!packet.isValid());
        packet.payload = QByteArray::fromHex("05");
        QVERIFY(packet.isValid());
    }

    // Bootloader messages

    void mrfBootloaderExample()
    {
        // Channel 0b, version 01, command 02, address 1234 most significant byte first, count 02,
        // the data aabb and the checksum ba39. The checksum bytes are read least significant
        // first, giving 0x39BA.
        const MRFBootloaderPayload payload = MRFBootloaderPayload::fromBytes(QByteArray::fromHex("0b01021234" "02" "aabb" "ba39"));
        QCOMPARE(int(payload.channel), 11);
        QCOMPARE(int(payload.version), 1);
        QCOMPARE(int(payload.command), 2);
        QCOMPARE(int(payload.address), 0x1234);
        QCOMPARE(payload.data, QByteArray::fromHex("aabb"));
        QCOMPARE(int(payload.reportedCRC), 0x39BA);
        QCOMPARE(int(payload.realCRC), 0x39BA);
        const QVariantMap expected{{"channel", 11}, {"version", 1}, {"command", 2}, {"address", 4660},
                                   {"realCRC", 14778}, {"reportedCRC", 14778}};
        QCOMPARE(payload.toVariant().toMap(), expected);
    }

    void mrfBootloaderFixedBlock()
    {
        // Version 2 sends a block of 64 bytes whatever the count says. The count of 3 only limits
        // `data` to the first three bytes, 10 11 12, while the checksum runs over the 6 header
        // bytes and the whole block.
        QByteArray message = QByteArray::fromHex("0b02021234" "03");
        for (int i = 0; i < 64; ++i)
            message.append(char(0x10 + i));
        MRFBootloaderPayload payload = MRFBootloaderPayload::fromBytes(message);
        QCOMPARE(int(payload.version), 2);
        QCOMPARE(payload.data, QByteArray::fromHex("101112"));
        QCOMPARE(int(payload.reportedCRC), 0);
        const uint16_t crc = ByteUtils::modRTU_CRC16(message);
        // realCRC is the Modbus CRC with its two bytes swapped. The sender puts the high byte
        // first and the decoder reads the pair low byte first, so swapping the computed value
        // makes the two fields directly comparable.
        QCOMPARE(int(payload.realCRC), int(uint16_t((crc >> 8) | (crc << 8))));

        // With the checksum behind the block, most significant byte first, the two agree.
        message += char(crc >> 8);
        message += char(crc & 0xFF);
        // The checksum is looked for right behind the block and not at the end of the message, so
        // further bytes do no harm.
        message += "trailing";
        payload = MRFBootloaderPayload::fromBytes(message);
        QCOMPARE(payload.reportedCRC, payload.realCRC);
        QCOMPARE(payload.data, QByteArray::fromHex("101112"));
    }

    void mrfBootloaderRejects_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("five bytes") << QByteArray::fromHex("0b01021234");
        // The same bytes would pass as version 1. Version 2 needs 64 bytes behind the count, and
        // only 4 are there.
        QTest::newRow("version 2 without block") << QByteArray::fromHex("0b02021234" "02" "aabb" "ba39");
        QTest::newRow("count beyond input") << QByteArray::fromHex("0b01021234" "05" "aabb" "ba39");
        // The count has to be taken as unsigned, or ff would pass as -1.
        QTest::newRow("count 255") << QByteArray::fromHex("0b01021234" "ff");
    }

    void mrfBootloaderRejects()
    {
        QFETCH(QByteArray, input);
        LogCapture log;
        const MRFBootloaderPayload payload = MRFBootloaderPayload::fromBytes(input);
        // A rejected message leaves realCRC at 0xFFFF, the Modbus CRC of no data, and reportedCRC
        // at 0, so the two never agree for it.
        const QVariantMap expected{{"channel", 0}, {"version", 0}, {"command", 0}, {"address", 0},
                                   {"realCRC", 0xFFFF}, {"reportedCRC", 0}};
        QCOMPARE(payload.toVariant().toMap(), expected);
        QVERIFY(payload.data.isEmpty());
        QVERIFY(log.texts().isEmpty());
    }

    void mrfBootloaderWithoutChecksum()
    {
        // One checksum byte is not enough to read the checksum, so reportedCRC stays 0. The data
        // is still delivered and realCRC still computed; it is up to the caller to compare the
        // two.
        const MRFBootloaderPayload payload = MRFBootloaderPayload::fromBytes(QByteArray::fromHex("0b01021234" "02" "aabb" "ba"));
        QCOMPARE(payload.data, QByteArray::fromHex("aabb"));
        QCOMPARE(int(payload.reportedCRC), 0);
        QCOMPARE(int(payload.realCRC), 0x39BA);
    }

    void loraBootloaderExample()
    {
        const LoRaBootloaderPayload payload = LoRaBootloaderPayload::fromBytes(QByteArray::fromHex("010203040501ccd65e"));
        QCOMPARE(payload.mac, QByteArray::fromHex("01020304"));
        QCOMPARE(int(payload.command), 5);
        QCOMPARE(int(payload.version), 1);
        // The checksum is the last two bytes of the message, and `data` still contains them: cc is
        // the content, d6 5e the checksum, read low byte first as 0x5ED6.
        QCOMPARE(payload.data, QByteArray::fromHex("ccd65e"));
        QCOMPARE(int(payload.reportedCRC), 0x5ED6);
        QCOMPARE(int(payload.realCRC), 0x5ED6);
        const QVariantMap variant = payload.toVariant().toMap();
        // The type is checked on its own because the map holds the MAC as hex text in a QByteArray
        // and not in a QString.
        QCOMPARE(variant.value("mac").userType(), int(QMetaType::QByteArray));
        const QVariantMap expected{{"mac", QByteArray("01020304")}, {"command", 5}, {"version", 1},
                                   {"realCRC", 24278}, {"reportedCRC", 24278}};
        QCOMPARE(variant, expected);
    }

    void loraBootloaderShortMessages()
    {
        LogCapture log;
        // Four bytes would fill the MAC, but without a command the whole message is rejected, and
        // no field is set.
        LoRaBootloaderPayload payload = LoRaBootloaderPayload::fromBytes(QByteArray::fromHex("01020304"));
        QVERIFY(payload.mac.isEmpty());
        QCOMPARE(int(payload.realCRC), 0xFFFF);
        QCOMPARE(int(payload.reportedCRC), 0);
        QVERIFY(log.texts().isEmpty());
    }

    void loraBootloaderFiveBytes()
    {
        const QByteArray message = QByteArray::fromHex("0102030405");
        // The MAC and the command use up all five bytes, so reading the version would end at 6.
        // This length is accepted with a warning, where four bytes are rejected silently.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(consumerWarning(6, 5)));
        const LoRaBootloaderPayload payload = LoRaBootloaderPayload::fromBytes(message);
        QCOMPARE(payload.mac, QByteArray::fromHex("01020304"));
        QCOMPARE(int(payload.command), 5);
        QCOMPARE(int(payload.version), 0);
        QVERIFY(payload.data.isEmpty());
        // The last two bytes are taken as the checksum even here, where they are the end of the
        // MAC and the command: 04 05 gives 0x0504. realCRC then covers just the three bytes ahead
        // of them.
        QCOMPARE(int(payload.reportedCRC), 0x0504);
        const uint16_t crc = ByteUtils::modRTU_CRC16(message.left(3));
        QCOMPARE(int(payload.realCRC), int(uint16_t((crc >> 8) | (crc << 8))));
    }

    void loraBootloaderResult_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("command");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("read");
        // The answer is the 4-byte MAC, the command and a status text. The status counts as
        // success only if it starts with "OK" and a blank in upper case; what follows the blank is
        // ignored.
        QTest::newRow("ok") << QByteArray::fromHex("0102030407") + "OK " << 7 << true << true;
        QTest::newRow("ok with more") << QByteArray::fromHex("0102030407") + "OK and more" << 7 << true << true;
        QTest::newRow("ok without blank") << QByteArray::fromHex("0102030407") + "OK!" << 7 << false << true;
        QTest::newRow("lower case") << QByteArray::fromHex("0102030407") + "ok " << 7 << false << true;
        QTest::newRow("error") << QByteArray::fromHex("0102030409") + "ERR" << 9 << false << true;
        // Eight bytes are needed, five of header and three of status. One less and nothing is
        // taken over, not even the MAC.
        QTest::newRow("seven bytes") << QByteArray::fromHex("0102030407") + "OK" << 0 << false << false;
        QTest::newRow("empty") << QByteArray() << 0 << false << false;
    }

    void loraBootloaderResult()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, command);
        QFETCH(bool, ok);
        QFETCH(bool, read);
        const LoRaBootloaderResult result = LoRaBootloaderResult::fromBytes(input);
        QCOMPARE(int(result.command), command);
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.mac, read ? QByteArray::fromHex("01020304") : QByteArray());
    }

    // IEEE 802.15.4 frames of every kind, as `watch` and other programs see them

    void ieee802154Decoding_data()
    {
        QTest::addColumn<QByteArray>("rx");
        QTest::addColumn<QByteArray>("expected");

        // Addresses and payload keep frame order, but frameControl and fcs are given most
        // significant byte first: 0188 becomes "8801" and 26e7 becomes "e726".
        QTest::newRow("data, short addresses, both PANs") << receiveForm("0188073412ffff34120100aabb") << QByteArray(R"({
            "valid": true, "reason": null, "frameControl": "8801", "frameType": "data", "frameVersion": 0,
            "security": false, "framePending": false, "ackRequest": false, "panIdCompression": false,
            "destAddrMode": "short", "srcAddrMode": "short", "seq": 7, "destPan": "3412", "destAddr": "ffff",
            "srcPan": "3412", "srcAddr": "0100", "payload": "aabb", "text": null, "fcs": "e726", "fcsOk": true,
            "lqi": 80, "rssi": 128, "rssiDbm": -62.4, "headerIes": null, "auxSecurity": null})");
        // 0x8871 sets the pending, acknowledgement request and PAN ID compression bits. With
        // compression the frame has a single PAN, reported as the destination's, and srcPan is
        // left out.
        QTest::newRow("intra-PAN data, ack request, pending") << receiveForm("71880a3412000001006869")
            << QByteArray(R"({"valid": true, "frameControl": "8871", "panIdCompression": true, "ackRequest": true,
            "framePending": true, "seq": 10, "destPan": "3412", "destAddr": "0000", "srcPan": null,
            "srcAddr": "0100", "payload": "6869", "text": "hi"})");
        QTest::newRow("acknowledgement") << receiveForm("020009") << QByteArray(R"({
            "valid": true, "frameType": "ack", "seq": 9, "destAddrMode": "none", "destPan": null,
            "destAddr": null, "srcAddr": null, "payload": ""})");
        // The superframe bytes ff cf read as 0xcfff: three nibbles of 15, then the coordinator and
        // association bits set and the battery bit clear. 80 is the GTS field with permit set and
        // no descriptors, 01 announces one short pending address, 4200, and the rest is payload.
        QTest::newRow("beacon with a pending address") << receiveForm("00800134120000ffcf8001420062706c")
            << QByteArray(R"({"valid": true, "frameType": "beacon", "srcPan": "3412", "srcAddr": "0000",
            "destAddrMode": "none", "beacon": {"beaconOrder": 15, "superframeOrder": 15, "finalCapSlot": 15,
            "batteryLifeExtension": false, "panCoordinator": true, "associationPermit": true, "gtsPermit": true,
            "gtsCount": 0, "pendingShort": ["4200"], "pendingExtended": []}, "payload": "62706c", "text": "bpl"})");
        QTest::newRow("command, extended source") << receiveForm("63c803341200000807060504030201" "04")
            << QByteArray(R"({"valid": true, "frameType": "command", "srcAddrMode": "extended", "destAddr": "0000",
            "srcAddr": "0807060504030201", "command": 4, "commandName": "data request", "payload": ""})");
        // The security control byte 1e holds level 6 in its low three bits and key mode 3 in the
        // next two. Mode 3 brings an 8-byte key source and an index behind the 4-byte counter, and
        // level 6 cuts the last 8 bytes off the payload as the MIC.
        QTest::newRow("secured, version 1, key source and index")
            << receiveForm("49980b3412ffff01001e01000000010203040506070809aabb1122334455667788")
            << QByteArray(R"({"valid": true, "frameVersion": 1, "security": true, "auxSecurity": {
            "securityLevel": 6, "keyIdMode": 3, "frameCounterSuppressed": false, "asnInNonce": false,
            "frameCounter": 1, "keySource": "0102030405060708", "keyIndex": 9, "micLength": 8},
            "payload": "aabb", "mic": "1122334455667788"})");
        // In 2d, bit 5 suppresses the frame counter, so the key index 07 follows at once. Level 5
        // makes the last 4 bytes the MIC.
        QTest::newRow("version 2, frame counter suppressed")
            << receiveForm("49a8093412ffff01002d07aabbccdd11223344") << QByteArray(R"({"valid": true,
            "frameVersion": 2, "auxSecurity": {"securityLevel": 5, "keyIdMode": 1, "frameCounterSuppressed": true,
            "asnInNonce": false, "keyIndex": 7, "micLength": 4}, "payload": "aabbccdd", "mic": "11223344"})");
        // Header IE 020d reads as 0x0d02: length 2 in the low seven bits, id 26 above them. 003f
        // is id 126 with length 0, which ends the header IEs and starts the payload IEs; there
        // 0288 is id 1 with length 2, and 00f8 is id 15, which ends the list before the payload.
        QTest::newRow("version 2, header and payload IEs")
            << receiveForm("41aa053412ffff0100020dabcd003f0288eeff00f8aabb") << QByteArray(R"({"valid": true,
            "iePresent": true, "headerIes": [26, 126], "payloadIes": [1, 15], "payload": "aabb"})");
        QTest::newRow("version 2, header IEs up to the end") << receiveForm("022208010055") << QByteArray(R"({
            "valid": true, "frameType": "ack", "frameVersion": 2, "headerIes": [0], "payloadIes": [],
            "payload": ""})");
        // The compression bit is clear here, yet there is only one PAN: version 2 has its own
        // table for which PANs are present, and two extended addresses differ from the older rule.
        QTest::newRow("version 2, extended addresses share one PAN")
            << receiveForm("01ec06341208070605040302011112131415161718cc") << QByteArray(R"({"valid": true,
            "destPan": "3412", "srcPan": null, "destAddr": "0807060504030201", "srcAddr": "1112131415161718",
            "payload": "cc"})");
        QTest::newRow("version 2, no addresses, destination PAN") << receiveForm("41200a3412ee") << QByteArray(R"({
            "valid": true, "destPan": "3412", "destAddr": null, "srcPan": null, "payload": "ee"})");
        QTest::newRow("sequence number suppressed") << receiveForm("41893412ffff0100aabb") << QByteArray(R"({
            "valid": true, "seqSuppressed": true, "seq": null, "destPan": "3412", "srcAddr": "0100"})");
        QTest::newRow("bad FCS") << QByteArray::fromHex("0f0188073412ffff34120100aabb26e85080") << QByteArray(R"({
            "valid": true, "fcs": "e826", "fcsOk": false, "payload": "aabb"})");
        // LQI and RSSI are reported only as a pair; a single trailing byte leaves out both.
        QTest::newRow("no link data") << QByteArray::fromHex("0f0188073412ffff34120100aabb26e750") << QByteArray(R"({
            "valid": true, "fcsOk": true, "lqi": null, "rssi": null, "rssiDbm": null})");

        // An undecodable frame must give the exact reason and no payload. The reason goes into the
        // JSON unescaped, so it must not contain quotes or backslashes.
        const auto invalid = [](const char* reason) {
            return QByteArray(R"({"valid": false, "payload": null, "reason": ")") + reason + "\"}";
        };
        QTest::newRow("reserved frame version") << receiveForm("013007cc") << invalid("reserved frame version 3");
        QTest::newRow("reserved frame type") << receiveForm("048807") << invalid("reserved frame type 4");
        QTest::newRow("multipurpose frame") << receiveForm("0500") << invalid("multipurpose frames (type 5) are not decoded");
        QTest::newRow("reserved address mode") << receiveForm("010407cc")
                                               << invalid("reserved destination addressing mode 1");
        QTest::newRow("compression without a source") << receiveForm("4108073412ffffcc")
                                                       << invalid("PAN ID compression set without both addresses present");
        QTest::newRow("truncated address") << receiveForm("4188073412ffff01")
                                           << invalid("truncated: the source address needs 2 byte(s), 1 left");
        // Security control 15 means level 5 with key mode 2, whose key source takes 4 bytes; only
        // aa bb are left behind the counter.
        QTest::newRow("key source past the end") << receiveForm("49980b3412ffff01001501000000aabb")
                                                 << invalid("truncated: the key source needs 4 byte(s), 2 left");
        QTest::newRow("MIC longer than the rest") << receiveForm("49980b3412ffff01000701000000aabbcc")
                                                  << invalid("truncated: security level 7 needs a 16-byte MIC, 3 byte(s) left");
        // 0a0d reads as 0x0d0a, an IE with a length of 10, but only ab cd follow.
        QTest::newRow("header IE past the end") << receiveForm("41aa053412ffff01000a0dabcd")
                                                << invalid("truncated: a header IE needs 10 byte(s), 2 left");
        // The length byte is right here, but 3 bytes cannot hold a 2-byte control field and a
        // 2-byte FCS.
        QTest::newRow("no room for an FCS") << QByteArray::fromHex("030188aa")
                                            << invalid("3 bytes: too short for a frame control field and an FCS");
        QTest::newRow("empty receive form") << QByteArray() << invalid("malformed receive form: length byte 0, 0 byte(s)");
        QTest::newRow("length byte past the end") << QByteArray::fromHex("090188")
                                                  << invalid("malformed receive form: length byte 9, 3 byte(s)");
    }

    void ieee802154Decoding()
    {
        QFETCH(QByteArray, rx);
        QFETCH(QByteArray, expected);
        QJsonParseError error;
        const QJsonObject wanted = QJsonDocument::fromJson(expected, &error).object();
        // Checks the row itself: a typing error in its JSON would give an empty object, and
        // compareDecoded would then pass without comparing anything.
        QCOMPARE(error.error, QJsonParseError::NoError);
        compareDecoded(FrameJson::decodedMrf(rx), wanted);
    }

    // Random frames of every length an 802.15.4 frame can have, often with plausible frame
    // controls, never crash the decoder or make it read out of bounds (run under ASan), and
    // what it accepts accounts for no more bytes than the frame has.
    void ieee802154TakesArbitraryFrames()
    {
        QRandomGenerator random(15);
        for (int length = 0; length <= 127; ++length) {
            for (int round = 0; round < 60; ++round) {
                QByteArray bytes = randomBytes(random, length);
                if (length >= 2 && round % 2)
                    bytes[1] = char((bytes.at(1) & 0xf3) | 0x08); // no reserved destination mode
                // Wraps the bytes without copying them, so `bytes` has to stay alive and unchanged
                // while the frame is decoded.
                const QByteArray frame = QByteArray::fromRawData(bytes.constData(), bytes.size());
                const Ieee802154Frame decoded = Ieee802154Frame::fromFrame(frame);
                // A frame is either valid or has a reason, never both and never neither; the JSON
                // output builds on this.
                QCOMPARE(decoded.valid, decoded.reason.isEmpty());
                // The 4 stands for the frame control field and the FCS, which a valid frame has at
                // the least.
                if (decoded.valid)
                    QVERIFY(decoded.payload.size() + decoded.mic.size() + 4 <= length);
                // Sends the same bytes through the receive form, with no link data behind them.
                // Lengths stop at 127, so the cast to char keeps the value.
                FrameJson::decodedMrf(char(length) + bytes);
            }
        }
    }

    // Every reader takes arbitrary bytes without crashing or reading out of bounds (run under ASan).
    void readersTakeArbitraryInput()
    {
        // Random input makes the byte reader warn again and again. The messages are captured and
        // not checked, since truncated fields are expected here.
        LogCapture log;
        QRandomGenerator random(7);
        for (int round = 0; round < 3000; ++round) {
            QByteArray input = randomBytes(random, random.bounded(0, 160));
            // Make plausible length bytes and frame controls common.
            if (!input.isEmpty() && random.bounded(2))
                input[0] = char(random.bounded(0, input.size() + 2));
            // Sets the frame control to one of the two known values, 0188 or 01cc. Purely random
            // bytes would hardly ever hit them, and the address decoding would go almost untested.
            if (input.size() > 2 && random.bounded(2))
                input[1] = char(0x01), input[2] = random.bounded(2) ? char(0x88) : char(0xCC);

            const WirelessPacket rx = WirelessPacket::fromRXBytes(input);
            if (rx.isValid()) {
                const int addressSize = rx.type == WirelessPacket::LongAddress ? 8 : 2;
                // The comparison is not for equality because a truncated frame keeps its type
                // while an address that could not be read stays empty.
                QVERIFY(rx.destMac.size() <= addressSize && rx.srcMac.size() <= addressSize);
                QVERIFY(rx.payload.size() < input.size());
            } else {
                QVERIFY(rx.payload.isEmpty() && rx.srcMac.isEmpty());
            }
            // Re-encoding has to cope with packets whose addresses are missing or whose payload is
            // too big; the results are not looked at.
            rx.toTXBytes();
            rx.toRXBytes();
            WirelessPacket::fromTXBytes(input).toVariant();
            LoRaWirelessPacket::fromBytes(input).toVariant();
            MRFBootloaderPayload::fromBytes(input).toVariant();
            LoRaBootloaderPayload::fromBytes(input).toVariant();
            LoRaBootloaderResult::fromBytes(input);
        }
    }
};

QTEST_GUILESS_MAIN(TestCodecs)
#include "tst_codecs.moc"
