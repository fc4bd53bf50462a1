/*
 * Checks how radio settings move between records, variants, JSON text, device bytes and command
 * lines, which values count as valid, how time on air is worked out, and how a host device stores
 * its configuration. Most tests come in pairs: a slot ending in _data fills a table, and Qt Test
 * runs the slot of the same name once per row, where QFETCH picks up the columns by name. A
 * column's name and type must therefore match in both slots. Small helpers build JSON variants and
 * LoRa records, and a stub device stands in for real hardware. Each test builds its own records,
 * so none depends on values left by another.
 */
#include "hostdevice/abstracthostdevice.h"
#include "hostdevice/hostdeviceconfig.h"
#include "lora/loraradioconfig.h"
#include "mrf/mrfradioconfig.h"
#include "mrf/wirelesspacket.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <limits>

namespace {

// Turns a literal from a test into the variant that fromVariant takes. A typo in the literal ends
// the whole run through qFatal; otherwise it would come back as an invalid variant, which several
// tests use as proper input, and the mistake could pass unnoticed.
QVariant json(const char* text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad JSON in test: %s", text);
    return document.toVariant();
}

// The variant forms hold every field, so comparing them compares the records.
void compareMrf(const MRFRadioConfig& actual, const MRFRadioConfig& expected)
{
    // A failing QCOMPARE returns from this helper, not from the test that called it. The failure
    // is still recorded, but the caller carries on with its next statement.
    QCOMPARE(actual.toVariant(), expected.toVariant());
}

// Frequency and power are fixed at values inside the valid ranges, so the four arguments alone
// decide whether the record is valid. The address keeps its default of two bytes, 00 30.
LoRaRadioConfig loraConfig(uint32_t bandwidth, uint32_t spreadingFactor, uint32_t codingRate, uint32_t preambleLength)
{
    LoRaRadioConfig config;
    config.frequency = 868100000;
    config.power = 14;
    config.bandwidth = bandwidth;
    config.spreadingFactor = spreadingFactor;
    config.codingRate = codingRate;
    config.preambleLength = preambleLength;
    return config;
}

// The smallest concrete device: it does nothing with commands and notes how the configuration hook
// is called. It has no Q_OBJECT, so its meta object is that of AbstractHostDevice, which
// setConfigStoresAndCallsHook relies on when it lists the signals.
class RecordingDevice : public AbstractHostDevice
{
public:
    QString deviceName() const override { return "recording"; }
    bool isOpen() const override { return false; }
    void sendCommand(const AbstractHostDevice::WirelessData&) override {}
    void setPromiscuous(bool) override {}

    int hookCalls = 0;
    bool mutexFreeInHook = true;
    QVariant configInHook;

protected:
    void onCurrentConfigChanged() override
    {
        ++hookCalls;
        // Tests whether the caller has released the mutex before calling the hook. With a
        // non-recursive mutex still held, tryLock fails and the flag turns false, where a plain
        // lock() would hang the test. The configuration is read only while the lock is held.
        if (configMutex.tryLock()) {
            configInHook = currentConfig.toVariant();
            configMutex.unlock();
        } else {
            mutexFreeInHook = false;
        }
    }
};

} // namespace

// Qt Test finds the tests through the meta object and runs the private slots in the order of
// declaration. Slots ending in _data are not tests themselves, and a helper placed among the slots
// would be run as one.
class TestConfig : public QObject
{
    Q_OBJECT

private slots:
    // MRF settings

    void mrfDefaultsAndInvalid()
    {
        const MRFRadioConfig config;
        QVERIFY(config.isValid());
        // The address is a plain number here, 12288 or 0x3000, while the MAC is lower-case hex
        // text without separators. The sniffer switch is off by default and so does not appear.
        const QVariantMap expected{{"address", 12288}, {"channel", 11}, {"frameControlFilter", 0},
                                   {"mac", "000000feffa30400"}, {"pan", 0}, {"receptionMode", 0}};
        QCOMPARE(config.toVariant().toMap(), expected);
        QCOMPARE(config.mac, QByteArray::fromHex("000000feffa30400"));

        // The MAC still has its eight bytes, so its length does not give the record away. Channel
        // 0, however, lies below the lowest channel, 11.
        const MRFRadioConfig invalid = MRFRadioConfig::invalidConfig();
        QVERIFY(!invalid.isValid());
        QCOMPARE(invalid.mac, QByteArray(8, '\0'));
        QCOMPARE(int(invalid.pan), 0);
        QCOMPARE(int(invalid.address), 0xFFFF);
        QCOMPARE(int(invalid.channel), 0);
        QCOMPARE(int(invalid.receptionMode), 0);
        QCOMPARE(int(invalid.frameControlFilter), 0);
    }

    void mrfValidity_data()
    {
        // Each row that must fail breaks one rule: the channel rows keep an 8-byte MAC, and the
        // MAC rows keep channel 15, which is in range. Both ends of the range 11 to 26 are tried,
        // with the neighbour outside each.
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("macSize");
        QTest::addColumn<bool>("valid");
        QTest::newRow("channel 10") << 10 << 8 << false;
        QTest::newRow("channel 11") << 11 << 8 << true;
        QTest::newRow("channel 26") << 26 << 8 << true;
        QTest::newRow("channel 27") << 27 << 8 << false;
        QTest::newRow("mac 7") << 15 << 7 << false;
        QTest::newRow("mac 9") << 15 << 9 << false;
        QTest::newRow("mac empty") << 15 << 0 << false;
    }

    void mrfValidity()
    {
        QFETCH(int, channel);
        QFETCH(int, macSize);
        QFETCH(bool, valid);
        MRFRadioConfig config;
        config.channel = uint8_t(channel);
        config.mac = QByteArray(macSize, '\x5a');
        // PAN, address and reception mode are set to the largest values they hold. The rows for
        // channels 11 and 26 must still be valid, which shows that these fields do not restrict
        // validity.
        config.pan = 0xFFFF;
        config.address = 0xFFFF;
        config.receptionMode = 0xFF;
        QCOMPARE(config.isValid(), valid);
    }

    void mrfFromVariant_data()
    {
        // The expected values show that a missing or unreadable field becomes zero or empty. It
        // does not fall back to the default of a fresh record, so an empty map gives channel 0 and
        // not 11.
        QTest::addColumn<QVariant>("input");
        QTest::addColumn<QByteArray>("mac");
        QTest::addColumn<int>("pan");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("receptionMode");
        QTest::addColumn<int>("frameControlFilter");

        QTest::newRow("empty map") << json("{}") << QByteArray() << 0 << 0 << 0 << 0 << 0;
        QTest::newRow("not a map") << json("[1, 2]") << QByteArray() << 0 << 0 << 0 << 0 << 0;
        QTest::newRow("invalid variant") << QVariant() << QByteArray() << 0 << 0 << 0 << 0 << 0;
        QTest::newRow("upper-case mac")
                << json(R"({"mac": "000000FEFFA30400", "channel": 11})")
                << QByteArray::fromHex("000000feffa30400") << 0 << 0 << 11 << 0 << 0;
        QTest::newRow("mac with colons")
                << json(R"({"mac": "00:00:00:fe:ff:a3:04:00"})")
                << QByteArray::fromHex("000000feffa30400") << 0 << 0 << 0 << 0 << 0;
        // QByteArray::fromHex pairs digits from the right, so an odd count gets a leading zero:
        // abc becomes the bytes 0a and bc. It also skips characters that are not hex digits, which
        // is why colons do no harm and xyz leaves nothing.
        QTest::newRow("odd digits") << json(R"({"mac": "abc"})") << QByteArray::fromHex("0abc") << 0 << 0 << 0 << 0 << 0;
        QTest::newRow("non-hex mac") << json(R"({"mac": "xyz"})") << QByteArray() << 0 << 0 << 0 << 0 << 0;
        // Numbers too large for a field lose their upper bits instead of being refused: -1 becomes
        // 0xFFFF, 65537 becomes 1, 256 becomes 0 and 511 becomes 255. Channel 267 turns into 267 -
        // 256 = 11, which is a valid channel.
        QTest::newRow("cut to width")
                << json(R"({"pan": -1, "address": 65537, "channel": 267, "receptionMode": 256, "frameControlFilter": 511})")
                << QByteArray() << 0xFFFF << 1 << 11 << 0 << 255;
        // QVariant does the conversion: 11.6 is rounded to 12, the text 4660 is parsed as a
        // number, true counts as 1, and text that is no number gives 0.
        QTest::newRow("rounded, text, bool")
                << json(R"({"pan": 11.6, "address": "4660", "channel": true, "receptionMode": "x"})")
                << QByteArray() << 12 << 4660 << 1 << 0 << 0;
        QTest::newRow("wrong types")
                << json(R"({"mac": [1], "pan": {}, "address": [12], "channel": null})")
                << QByteArray() << 0 << 0 << 0 << 0 << 0;
    }

    void mrfFromVariant()
    {
        QFETCH(QVariant, input);
        QFETCH(QByteArray, mac);
        QFETCH(int, pan);
        QFETCH(int, address);
        QFETCH(int, channel);
        QFETCH(int, receptionMode);
        QFETCH(int, frameControlFilter);
        const MRFRadioConfig config = MRFRadioConfig::fromVariant(input);
        QCOMPARE(config.mac, mac);
        // The casts bring both sides to int, which also makes a failure show a number where a
        // uint8_t could be printed as a character.
        QCOMPARE(int(config.pan), pan);
        QCOMPARE(int(config.address), address);
        QCOMPARE(int(config.channel), channel);
        QCOMPARE(int(config.receptionMode), receptionMode);
        QCOMPARE(int(config.frameControlFilter), frameControlFilter);
    }

    void mrfVariantRoundTrip()
    {
        MRFRadioConfig config;
        config.mac = QByteArray::fromHex("0102030405060708");
        config.pan = 0xABCD;
        config.address = 0xFFFE;
        config.channel = 26;
        config.receptionMode = 3;
        config.frameControlFilter = 255;
        // The comparison is between records that have been read back, not between raw variants.
        // JSON turns numbers into other variant types, and fromVariant brings them back to the
        // field types before they are compared.
        compareMrf(MRFRadioConfig::fromVariant(config.toVariant()), config);
        // Through JSON text, as it travels on the wire.
        const QByteArray text = QJsonDocument::fromVariant(config.toVariant()).toJson();
        compareMrf(MRFRadioConfig::fromVariant(QJsonDocument::fromJson(text).toVariant()), config);
        // Also for a record that is not valid.
        const MRFRadioConfig invalid = MRFRadioConfig::invalidConfig();
        compareMrf(MRFRadioConfig::fromVariant(invalid.toVariant()), invalid);
    }

    // The sniffer switch is opt-in: only a JSON true turns it on, and the variant form
    // names it only when it is on, so every configuration without it reads and prints
    // exactly as before.
    void mrfSnifferSwitch_data()
    {
        // Holds the JSON literal as it is pasted after the key, quotes included, so that text and
        // number forms can be told apart. An empty value means the key is left out altogether.
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("on");
        QTest::newRow("absent") << QByteArray() << false;
        QTest::newRow("true") << QByteArray("true") << true;
        QTest::newRow("false") << QByteArray("false") << false;
        QTest::newRow("text true") << QByteArray("\"true\"") << false;
        QTest::newRow("number 1") << QByteArray("1") << false;
        QTest::newRow("null") << QByteArray("null") << false;
    }

    void mrfSnifferSwitch()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, on);
        const QByteArray text = R"({"mac": "000000feffa30400", "channel": 11)"
                                + (value.isEmpty() ? QByteArray() : ", \"sniffer\": " + value) + "}";
        const MRFRadioConfig config = MRFRadioConfig::fromVariant(json(text.constData()));
        QCOMPARE(config.sniffer, on);
        QCOMPARE(config.toVariant().toMap().contains("sniffer"), on);
        // Six keys are always written, and the switch adds a seventh when it is on.
        QCOMPARE(config.toVariant().toMap().size(), on ? 7 : 6);
        if (on)
            QCOMPARE(config.toVariant().toMap().value("sniffer"), QVariant(true));
        QCOMPARE(MRFRadioConfig::fromVariant(config.toVariant()).sniffer, on);
        // The byte form must be the same as for a configuration without the key, whatever the
        // switch says. The switch is therefore not carried in the bytes sent to the device.
        QCOMPARE(config.toByteArray(), MRFRadioConfig::fromVariant(json(R"({"mac": "000000feffa30400", "channel": 11})")).toByteArray());
    }

    void mrfDeviceForm()
    {
        const MRFRadioConfig defaults;
        const QByteArray bytes = defaults.toByteArray();
        // The layout is MAC, address, PAN, channel, reception mode and frame control filter: 8 + 2
        // + 2 + 1 + 1 + 1 = 15 bytes. The address comes before the PAN, and both are
        // little-endian, so 0x3000 is written as 00 30.
        QCOMPARE(bytes, QByteArray::fromHex("000000feffa30400" "0030" "0000" "0b" "00" "00"));

        // The reader expects one leading byte; the plain 15 bytes are too short.
        MRFRadioConfig other;
        // A channel other than the default makes the next check tell something: had the 15 bytes
        // been read, the result would carry channel 20 and differ from the defaults.
        other.channel = 20;
        compareMrf(MRFRadioConfig::fromByteArray(other.toByteArray()), defaults);
        compareMrf(MRFRadioConfig::fromByteArray(QByteArray()), defaults);
        // Here a proper read and the fallback give the same record, so this line alone cannot tell
        // them apart. The last check of this test does so, with values that all differ from the
        // defaults.
        compareMrf(MRFRadioConfig::fromByteArray(QByteArray(1, '\x07') + bytes), defaults);

        // The fields have different values, and both bytes of address and PAN differ, so swapped
        // fields or a wrong byte order would show: 0x1234 must become 34 12 and 0xBEEF must become
        // ef be.
        other.mac = QByteArray::fromHex("1112131415161718");
        other.address = 0x1234;
        other.pan = 0xBEEF;
        other.receptionMode = 1;
        other.frameControlFilter = 2;
        QCOMPARE(other.toByteArray(), QByteArray::fromHex("1112131415161718" "3412" "efbe" "14" "01" "02"));
        // Bytes after the record are ignored: the reader gets 1 + 15 + 4 bytes and uses the 15
        // after the leading one.
        compareMrf(MRFRadioConfig::fromByteArray(QByteArray(1, '\x07') + other.toByteArray() + "tail"), other);
    }

    // LoRa settings

    // 32 us a byte over the MAC frame and the 6 bytes of preamble, delimiter and length.
    void mrfTimeOnAir_data()
    {
        // For 5 bytes the sum is (5 + 6) * 32 us = 352 us, and for 127 bytes it is 133 * 32 us =
        // 4256 us. A negative count is treated as zero, which leaves the 6 fixed bytes: 192 us.
        QTest::addColumn<int>("frameBytes");
        QTest::addColumn<double>("ms");
        QTest::newRow("acknowledgement, 5 bytes") << 5 << 0.352;
        QTest::newRow("longest frame, 127 bytes") << 127 << 4.256;
        QTest::newRow("nothing") << 0 << 0.192;
        QTest::newRow("negative count") << -3 << 0.192;
    }
    void mrfTimeOnAir()
    {
        QFETCH(int, frameBytes);
        QFETCH(double, ms);
        QCOMPARE(MRFRadioConfig::timeOnAirMs(frameBytes), ms);
    }

    // The transmit form is as long as the MAC frame it becomes, whose length the receive form
    // starts with, FCS counted.
    void mrfTimeOnAirOfTransmitForm_data()
    {
        // The frame lengths are 23 and 125 bytes, so the times are (23 + 6) * 32 us = 928 us and
        // (125 + 6) * 32 us = 4192 us. Long addresses add 6 bytes to each of the two address
        // fields, hence 23 header bytes where short ones need 11.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("payload");
        QTest::addColumn<double>("ms");
        QTest::newRow("short addresses, 10 bytes") << int(WirelessPacket::ShortAddress) << 10 << 0.928; // 11 + 10 + 2
        QTest::newRow("long addresses, 100 bytes") << int(WirelessPacket::LongAddress) << 100 << 4.192; // 23 + 100 + 2
    }
    void mrfTimeOnAirOfTransmitForm()
    {
        QFETCH(int, type);
        QFETCH(int, payload);
        QFETCH(double, ms);
        WirelessPacket packet{WirelessPacket::PacketType(type)};
        // The byte count must suit the packet type, 2 for short and 8 for long addresses, or the
        // frame lengths worked out in the table no longer hold.
        const int address = type == WirelessPacket::ShortAddress ? 2 : 8;
        packet.destPan = packet.srcPan = QByteArray::fromHex("3412");
        packet.destMac = packet.srcMac = QByteArray(address, '\x01');
        packet.payload = QByteArray(payload, 'p');
        const QByteArray tx = packet.toTXBytes();
        // The first byte of the receive form is compared as an unsigned number, since a plain char
        // may be signed. Both forms must agree on the length, because the time on air is computed
        // from the size of the transmit form.
        QCOMPARE(tx.size(), int(quint8(packet.toRXBytes().at(0))));
        QCOMPARE(MRFRadioConfig::timeOnAirMs(tx.size()), ms);
    }

    void loraDefaults()
    {
        const LoRaRadioConfig config;
        QVERIFY(!config.isValid());
        // A fresh record is not valid, as frequency, power and the modulation settings are 0. The
        // preamble length and the address are the two fields that start with something else.
        const QVariantMap expected{{"frequency", 0}, {"power", 0}, {"bandwidth", 0}, {"spreadingFactor", 0},
                                   {"codingRate", 0}, {"preambleLength", 8}, {"address", "0030"}};
        const QVariantMap variant = config.toVariant().toMap();
        QCOMPARE(variant.keys(), expected.keys());
        // Values are compared as text because the literals above are plain ints while the record
        // yields unsigned types of its own. The exact types are checked separately below for
        // frequency and power.
        for (const QString& key : expected.keys())
            QCOMPARE(variant.value(key).toString(), expected.value(key).toString());
        QCOMPARE(variant.value("frequency").userType(), int(QMetaType::ULongLong));
        QCOMPARE(variant.value("power").userType(), int(QMetaType::UInt));
        QCOMPARE(config.address, QByteArray::fromHex("0030"));
    }

    void loraValidity_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<quint64>("value");
        QTest::addColumn<bool>("valid");
        // Each entry gives the lowest and highest accepted value and yields four rows. For power
        // 10 to 30 these are 9 refused, 10 and 30 accepted, 31 refused. The lower bounds must stay
        // above 0, since low - 1 is unsigned and would wrap.
        const QList<std::tuple<const char*, quint64, quint64>> ranges{
            {"power", 10, 30}, {"bandwidth", 6, 9}, {"spreadingFactor", 6, 12},
            {"codingRate", 1, 4}, {"preambleLength", 1, 255}};
        for (const auto& [field, low, high] : ranges) {
            QTest::addRow("%s %llu", field, low - 1) << field << low - 1 << false;
            QTest::addRow("%s %llu", field, low) << field << low << true;
            QTest::addRow("%s %llu", field, high) << field << high << true;
            QTest::addRow("%s %llu", field, high + 1) << field << high + 1 << false;
        }
        QTest::newRow("frequency 0") << "frequency" << quint64(0) << false;
        QTest::newRow("frequency 1") << "frequency" << quint64(1) << true;
    }

    void loraValidity()
    {
        QFETCH(QString, field);
        QFETCH(quint64, value);
        QFETCH(bool, valid);
        // Starts from a valid record and replaces a single field, so the row's verdict depends on
        // that field alone. The map key must be spelt as toVariant writes it; a misspelt one would
        // leave the good value in place.
        QVariantMap map = loraConfig(7, 7, 1, 8).toVariant().toMap();
        map.insert(field, value);
        map.insert("address", "");
        const LoRaRadioConfig config = LoRaRadioConfig::fromVariant(map);
        // Makes sure the address really is empty here, so that the rows expected to be valid also
        // show that a record needs no address.
        QVERIFY(config.address.isEmpty());
        QCOMPARE(config.isValid(), valid);
    }

    void loraBandwidth_data()
    {
        // Codes 6 to 9 are accepted, each step doubling the bandwidth from 62500 to 500000 Hz. A
        // code outside them gives 0, which the time on air must not use as a divisor.
        QTest::addColumn<uint>("code");
        QTest::addColumn<qint64>("hz");
        QTest::newRow("0") << 0u << qint64(0);
        QTest::newRow("5") << 5u << qint64(0);
        QTest::newRow("6") << 6u << qint64(62500);
        QTest::newRow("7") << 7u << qint64(125000);
        QTest::newRow("8") << 8u << qint64(250000);
        QTest::newRow("9") << 9u << qint64(500000);
        QTest::newRow("10") << 10u << qint64(0);
    }

    void loraBandwidth()
    {
        QFETCH(uint, code);
        QFETCH(qint64, hz);
        LoRaRadioConfig config;
        config.bandwidth = code;
        QCOMPARE(qint64(config.bandwidthInHz()), hz);
    }

    void loraTimeOnAir_data()
    {
        QTest::addColumn<uint>("bandwidth");
        QTest::addColumn<uint>("spreadingFactor");
        QTest::addColumn<uint>("codingRate");
        QTest::addColumn<quint64>("payload");
        QTest::addColumn<qint64>("ms");
        // At 125000 Hz and SF7 a symbol lasts 128 / 125000 s = 1.024 ms. The preamble takes 8 +
        // 4.25 symbols. Ten bytes need 8 + ceil(96 / 28) * 5 = 28 symbols, so the total is 40.25 *
        // 1.024 = 41.216 ms, rounded up to 42.
        QTest::newRow("SF7 10 B") << 7u << 7u << 1u << quint64(10) << qint64(42);
        QTest::newRow("SF7 0 B") << 7u << 7u << 1u << quint64(0) << qint64(26);
        QTest::newRow("SF7 64 B") << 7u << 7u << 1u << quint64(64) << qint64(119);
        QTest::newRow("SF9 64 B") << 7u << 9u << 1u << quint64(64) << qint64(391);
        // A symbol lasts 32.768 ms here, so low data rate mode applies and two bits per symbol are
        // given up. The payload takes 8 + ceil(508 / 40) * 5 = 73 symbols, and 85.25 * 32.768 ms
        // rounds up to 2794.
        QTest::newRow("SF12 64 B, low data rate") << 7u << 12u << 1u << quint64(64) << qint64(2794);
        // A symbol of 16.384 ms is just long enough for low data rate mode. The divisor is then 4
        // * (11 - 2) = 36, not 44, so 40 bits need two groups of 5 symbols where one would do
        // otherwise: 496 ms instead of 414.
        QTest::newRow("SF11 5 B, just over 16 ms") << 7u << 11u << 1u << quint64(5) << qint64(496);
        // Coding rate 4 makes each group 8 symbols long: 12.25 + 8 + 8 = 28.25 symbols of 0.256 ms
        // are 7.232 ms, rounded up to 8.
        QTest::newRow("BW9 SF7 CR4 1 B") << 9u << 7u << 4u << quint64(1) << qint64(8);
        // x <= 0: the payload counts as exactly 8 symbols (12.25 + 8 symbols of 32.768 ms).
        QTest::newRow("SF12 0 B") << 7u << 12u << 1u << quint64(0) << qint64(664);
        // Unknown bandwidth: no meaningful time on air.
        QTest::newRow("bandwidth 0") << 0u << 7u << 1u << quint64(64) << qint64(0);
        QTest::newRow("bandwidth 10") << 10u << 12u << 4u << quint64(255) << qint64(0);
        // SF 0 carries no bits per symbol: 8 payload symbols of 0.016 ms after the preamble.
        QTest::newRow("SF0") << 6u << 0u << 1u << quint64(64) << qint64(1);
    }

    void loraTimeOnAir()
    {
        QFETCH(uint, bandwidth);
        QFETCH(uint, spreadingFactor);
        QFETCH(uint, codingRate);
        QFETCH(quint64, payload);
        QFETCH(qint64, ms);
        QCOMPARE(qint64(loraConfig(bandwidth, spreadingFactor, codingRate, 8).transmissionTime(payload)), ms);
    }

    // What the device counts: the same times while the settings are valid, none otherwise.
    void loraDeviceTimeOnAir_data() { loraTimeOnAir_data(); }
    void loraDeviceTimeOnAir()
    {
        QFETCH(uint, bandwidth);
        QFETCH(uint, spreadingFactor);
        QFETCH(uint, codingRate);
        QFETCH(quint64, payload);
        QFETCH(qint64, ms);
        const LoRaRadioConfig config = loraConfig(bandwidth, spreadingFactor, codingRate, 8);
        // The rows with bandwidth 0 and 10 expect 0 from both functions. The SF0 row tells them
        // apart: transmissionTime gives 1 ms there, while timeOnAirMs must give 0 because the
        // record is not valid.
        QCOMPARE(qint64(config.timeOnAirMs(payload)), config.isValid() ? ms : 0);
    }

    void loraTimeOnAirStaysSane()
    {
        // One day, 86400000 ms, is the upper bound of transmissionTime. Results above it are cut
        // to this value, so absurd settings cannot yield a negative or wrapped time.
        const qint64 day = 24LL * 60 * 60 * 1000;
        const uint32_t big = std::numeric_limits<uint32_t>::max();
        // Most of these records are not valid, and transmissionTime must cope with them all the
        // same. A spreading factor of 2000 asks for 2 to the power of 2000 chips per symbol, far
        // beyond an integer shift, and the largest field values would overflow 32-bit sums.
        const QList<LoRaRadioConfig> configs{loraConfig(6, 12, 4, 255), loraConfig(6, 12, big, big),
                                             loraConfig(6, 2000, 1, 8), loraConfig(9, big, big, 0),
                                             loraConfig(6, 1, 1, 8), loraConfig(7, 13, 1, 8)};
        // With the last payload, counting bits as 8 * payload no longer fits into 64 bits.
        const QList<quint64> payloads{0, 1, 255, 1ULL << 40, std::numeric_limits<quint64>::max()};
        for (const LoRaRadioConfig& config : configs) {
            for (quint64 payload : payloads) {
                const qint64 ms = config.transmissionTime(payload);
                QVERIFY2(ms >= 0 && ms <= day, qPrintable(QString::number(ms)));
            }
        }
        // These two pin the bound itself: the first reaches it through the symbol length with a
        // payload of one byte, the second through the payload alone with valid settings.
        QCOMPARE(qint64(loraConfig(6, 2000, 1, 8).transmissionTime(1)), day);
        QCOMPARE(qint64(loraConfig(7, 7, 1, 8).transmissionTime(std::numeric_limits<quint64>::max())), day);
        // The longest frame a module takes at the slowest valid settings is well below the bound.
        QCOMPARE(qint64(loraConfig(6, 12, 4, 255).transmissionTime(255)), qint64(44254));

        // More payload never takes less time.
        for (uint32_t sf = 6; sf <= 12; ++sf) {
            const LoRaRadioConfig config = loraConfig(6, sf, 4, 8);
            qint64 previous = 0;
            for (quint64 payload = 0; payload <= 300; ++payload) {
                const qint64 ms = config.transmissionTime(payload);
                // Equal times are allowed, since the payload is sent in whole groups of symbols.
                // At SF12 in low data rate mode a group carries 40 bits, so up to five
                // neighbouring sizes share one time.
                QVERIFY(ms >= previous);
                previous = ms;
            }
        }
    }

    void loraWriteable()
    {
        // The command ends in a carriage return and line feed, and its items come in a fixed
        // order. The address is not sent: the record holds 00 30, yet the text says EMPTY.
        QCOMPARE(loraConfig(7, 9, 1, 8).toWriteable(),
                 QByteArray("SETRF FREQ=868100000;PWR=14;BW=7;SF=9;CR=1;PRL=8;MODE=N;ADDR=EMPTY;\r\n"));
        QCOMPARE(LoRaRadioConfig().toWriteable(),
                 QByteArray("SETRF FREQ=0;PWR=0;BW=0;SF=0;CR=0;PRL=8;MODE=N;ADDR=EMPTY;\r\n"));
        LoRaRadioConfig big;
        // No range check takes place when the command is built. The largest values must appear
        // with all their digits, which a signed or narrower conversion would spoil, and setting an
        // address changes nothing in the text.
        big.frequency = std::numeric_limits<quint64>::max();
        big.power = std::numeric_limits<uint32_t>::max();
        big.address = QByteArray::fromHex("abcd");
        QCOMPARE(big.toWriteable(),
                 QByteArray("SETRF FREQ=18446744073709551615;PWR=4294967295;BW=0;SF=0;CR=0;PRL=8;MODE=N;ADDR=EMPTY;\r\n"));
    }

    void loraParseConfig_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("expected"); // empty: the default record

        // The numbers stand in the order in which loraParseConfig prints them: frequency, power,
        // bandwidth, spreading factor, coding rate and preamble length.
        const QString standard = "868100000 14 7 9 1 8";
        QTest::newRow("standard") << QByteArray("GETRF FREQ=868100000;PWR=14;BW=7;SF=9;CR=1;PRL=8;MODE=N;ADDR=EMPTY;\r\n") << standard;
        // Items are found by their key, so neither their order nor the semicolons matter.
        QTest::newRow("reordered") << QByteArray("GETRF PRL=8 CR=1 SF=9 BW=7 PWR=14 FREQ=868100000") << standard;
        QTest::newRow("noise before") << QByteArray("\r\nxx GETRF FREQ=868100000;PWR=14;BW=7;SF=9;CR=1;PRL=8;") << standard;
        QTest::newRow("line break after GETRF") << QByteArray("GETRF\r\n FREQ=868100000;PWR=14;BW=7;SF=9;CR=1;PRL=8;") << standard;
        QTest::newRow("huge frequency") << QByteArray("GETRF FREQ=18446744073709551615;PWR=1;BW=2;SF=3;CR=4;PRL=5")
                                        << "18446744073709551615 1 2 3 4 5";
        // Both numbers are one more than their fields can hold, 64 bits for the frequency and 32
        // for the power. Such an item reads as 0, while the others are still taken and the reply
        // counts as parsed.
        QTest::newRow("overflowing digits") << QByteArray("GETRF FREQ=18446744073709551616;PWR=4294967296;BW=2;SF=3;CR=4;PRL=5")
                                            << "0 0 2 3 4 5";
        QTest::newRow("no GETRF") << QByteArray("FREQ=868100000;PWR=14;BW=7;SF=9;CR=1;PRL=8;") << QString();
        QTest::newRow("no blank after GETRF") << QByteArray("GETRFFREQ=868100000;PWR=14;BW=7;SF=9;CR=1;PRL=8;") << QString();
        QTest::newRow("lower-case keys") << QByteArray("GETRF freq=868100000;pwr=14;bw=7;sf=9;cr=1;prl=8;") << QString();
        // A reply without all six items is dropped as a whole. The result is the default record,
        // not one filled in part.
        QTest::newRow("item missing") << QByteArray("GETRF FREQ=868100000;PWR=14;BW=7;SF=9;CR=1;") << QString();
        // The items must share one line. A line break directly after GETRF is accepted, one
        // between the items is not.
        QTest::newRow("items on two lines") << QByteArray("GETRF FREQ=868100000;PWR=14;BW=7;\nSF=9;CR=1;PRL=8;") << QString();
        // The length has to be given, since a QByteArray made from a bare literal would end at the
        // NUL. The 49 bytes reach up to PRL=8 without its semicolon, which other rows show to be
        // optional, so it is the NUL that makes the reply fail.
        QTest::newRow("cut by NUL") << QByteArray("GETRF FREQ=868100000;PWR=14;BW=7;SF=9;CR=1;\0PRL=8;", 49) << QString();
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("binary") << QByteArray::fromHex("ff00fe47455452460a") << QString();
    }

    void loraParseConfig()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, expected);
        const LoRaRadioConfig config = LoRaRadioConfig::parseConfig(reply);
        // The address keeps its default in every row, whether or not the reply parses and whatever
        // its ADDR item says.
        QCOMPARE(config.address, QByteArray::fromHex("0030"));
        const QString actual = QStringLiteral("%1 %2 %3 %4 %5 %6").arg(config.frequency).arg(config.power)
                .arg(config.bandwidth).arg(config.spreadingFactor).arg(config.codingRate).arg(config.preambleLength);
        QCOMPARE(actual, expected.isEmpty() ? QString("0 0 0 0 0 8") : expected);
    }

    void loraFromVariant()
    {
        LoRaRadioConfig config = LoRaRadioConfig::fromVariant(QVariantMap());
        // A missing preamble length reads as 0 and a missing address as empty, unlike in a fresh
        // record, which has 8 and 00 30. Reading an empty map is therefore not the same as using
        // the defaults.
        QCOMPARE(config.toVariant().toMap().value("preambleLength").toUInt(), 0u);
        QCOMPARE(config.toVariant().toMap().value("address").toString(), QString());
        QVERIFY(config.address.isEmpty());
        QCOMPARE(LoRaRadioConfig::fromVariant(json("[]")).toVariant(), config.toVariant());

        // An address is not padded to two bytes: 30 stays a single byte, and an odd count of
        // digits gets a leading zero as for the MAC.
        QCOMPARE(LoRaRadioConfig::fromVariant(json(R"({"address": "30"})")).address, QByteArray::fromHex("30"));
        QCOMPARE(LoRaRadioConfig::fromVariant(json(R"({"address": "abc"})")).address, QByteArray::fromHex("0abc"));
        QCOMPARE(LoRaRadioConfig::fromVariant(json(R"({"address": "AB:CD"})")).address, QByteArray::fromHex("abcd"));

        // Each field goes through QVariant's own conversion: numeric text is parsed, 14.4 is
        // rounded to 14, true becomes 1, and words, lists and objects become 0. The address 12 is
        // first turned into text and then read as hex, giving the byte 0x12 and not the number
        // twelve.
        config = LoRaRadioConfig::fromVariant(json(
                R"({"frequency": "868100000", "power": 14.4, "bandwidth": "seven", "spreadingFactor": [9],
                    "codingRate": true, "preambleLength": {}, "address": 12})"));
        QCOMPARE(quint64(config.frequency), quint64(868100000));
        QCOMPARE(config.power, 14u);
        QCOMPARE(config.bandwidth, 0u);
        QCOMPARE(config.spreadingFactor, 0u);
        QCOMPARE(config.codingRate, 1u);
        QCOMPARE(config.preambleLength, 0u);
        QCOMPARE(config.address, QByteArray::fromHex("12"));
    }

    void loraVariantRoundTrip()
    {
        LoRaRadioConfig config = loraConfig(9, 12, 4, 255);
        config.frequency = 4294967296ULL * 3 + 5; // beyond 32 bits, still exact as a JSON number
        // Above the largest signed 32-bit number, so a detour through int on the way would change
        // it.
        config.power = 4000000000u;
        config.address = QByteArray::fromHex("beef");
        QCOMPARE(LoRaRadioConfig::fromVariant(config.toVariant()).toVariant(), config.toVariant());
        const QByteArray text = QJsonDocument::fromVariant(config.toVariant()).toJson();
        QCOMPARE(LoRaRadioConfig::fromVariant(QJsonDocument::fromJson(text).toVariant()).toVariant(),
                 config.toVariant());
        QCOMPARE(LoRaRadioConfig::fromVariant(LoRaRadioConfig().toVariant()).toVariant(), LoRaRadioConfig().toVariant());
    }

    // Host-device configuration

    void hostConfigValidity()
    {
        // The MRF part of a fresh record is valid, but its LoRa part is not, and the whole needs
        // both. Below, filling in LoRa makes the record valid, and channel 27 in the MRF part
        // alone makes it invalid again.
        QVERIFY(!HostDeviceConfig().isValid());
        const HostDeviceConfig invalid = HostDeviceConfig::invalidConfig();
        QVERIFY(!invalid.isValid());
        QVERIFY(!invalid.mrf.isValid());
        QVERIFY(!invalid.lora.isValid());
        QCOMPARE(invalid.lora.toVariant(), LoRaRadioConfig().toVariant());

        HostDeviceConfig config;
        config.lora = loraConfig(7, 7, 1, 8);
        QVERIFY(config.isValid());
        config.mrf.channel = 27;
        QVERIFY(!config.isValid());
    }

    void hostConfigFromVariant_data()
    {
        QTest::addColumn<QVariant>("input");
        QTest::addColumn<QVariant>("mrf");
        QTest::addColumn<QVariant>("lora");
        // These are the forms read from nothing, with zeros and empty byte arrays, and they differ
        // from the defaults. A section that is absent or of the wrong type must give exactly
        // these.
        const QVariant emptyMrf = MRFRadioConfig::fromVariant(QVariant()).toVariant();
        const QVariant emptyLora = LoRaRadioConfig::fromVariant(QVariant()).toVariant();
        QTest::newRow("empty map") << json("{}") << emptyMrf << emptyLora;
        QTest::newRow("list") << json("[{}]") << emptyMrf << emptyLora;
        QTest::newRow("invalid variant") << QVariant() << emptyMrf << emptyLora;
        QTest::newRow("sections of the wrong type") << json(R"({"mrf": "text", "lora": [1, 2]})") << emptyMrf << emptyLora;
        // The channel inside the unknown section must not be picked up: the record keeps channel
        // 15 from its own section, not 20.
        QTest::newRow("only mrf, extra keys")
                << json(R"({"mrf": {"mac": "0102030405060708", "channel": 15}, "extra": {"channel": 20}})")
                << MRFRadioConfig::fromVariant(json(R"({"mac": "0102030405060708", "channel": 15})")).toVariant()
                << emptyLora;
    }

    void hostConfigFromVariant()
    {
        QFETCH(QVariant, input);
        QFETCH(QVariant, mrf);
        QFETCH(QVariant, lora);
        const HostDeviceConfig config = HostDeviceConfig::fromVariant(input);
        QCOMPARE(config.mrf.toVariant(), mrf);
        QCOMPARE(config.lora.toVariant(), lora);
        // A missing LoRa section is read from nothing, not left at its defaults.
        QCOMPARE(config.lora.preambleLength, 0u);
        QVERIFY(config.lora.address.isEmpty());
        // Holds in each row, because none of them brings a usable LoRa section. Reading never
        // reports an error, so a caller learns of bad input through isValid.
        QVERIFY(!config.isValid());
    }

    void hostConfigRoundTrip()
    {
        HostDeviceConfig config;
        config.lora = loraConfig(8, 10, 2, 12);
        config.lora.address = QByteArray::fromHex("0102");
        config.mrf.channel = 20;
        config.mrf.pan = 0x1234;

        const QVariantMap map = config.toVariant().toMap();
        // The map's keys come out sorted, so lora stands before mrf. An invalid record has both
        // sections too.
        QCOMPARE(map.keys(), QStringList({"lora", "mrf"}));
        QCOMPARE(HostDeviceConfig::invalidConfig().toVariant().toMap().keys(), QStringList({"lora", "mrf"}));

        const HostDeviceConfig back = HostDeviceConfig::fromVariant(config.toVariant());
        QCOMPARE(back.toVariant(), config.toVariant());
        // The printable text must itself be proper JSON that can be read back; if it were not,
        // json() would end the run here.
        const HostDeviceConfig viaJson = HostDeviceConfig::fromVariant(json(config.toPrintable().toUtf8().constData()));
        QCOMPARE(viaJson.toVariant(), config.toVariant());
        QVERIFY(viaJson.isValid());
    }

    void hostConfigFromJson_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("readsAs"); // the same text without repeats; empty: not JSON

        const QByteArray mrf = "\"mrf\": {\"mac\": \"000000feffa30400\", \"pan\": 1, \"address\": 2, \"channel\": 11}";
        const QByteArray lora = "\"lora\": {\"frequency\": 868000000, \"power\": 14, \"bandwidth\": 9, "
                                "\"spreadingFactor\": 7, \"codingRate\": 1, \"preambleLength\": 8, \"address\": \"0030\"}";
        const QByteArray both = "{" + mrf + ", " + lora + "}";
        // Streaming a bare string literal into a test row stores a QString, which does not fit the
        // QByteArray columns. The parameters of this lambda convert each literal first.
        const auto row = [](const char* name, const QByteArray& text, const QByteArray& readsAs) {
            QTest::newRow(name) << text << readsAs;
        };
        row("both sections", both, both);
        // Names count as repeated within one object only. An address in each section must leave
        // both untouched.
        row("same name in two objects", "{\"mrf\": {\"address\": 1}, \"lora\": {\"address\": \"0030\"}}",
            "{\"mrf\": {\"address\": 1}, \"lora\": {\"address\": \"0030\"}}");
        // Strings in an array, and strings that are values, are not member names, even when they
        // spell the same as one.
        row("repeated strings in an array", "{\"mrf\": {\"mac\": [\"mac\", \"mac\"]}, \"x\": \"mac\"}",
            "{\"mrf\": {\"mac\": [\"mac\", \"mac\"]}, \"x\": \"mac\"}");
        // The first name contains an escaped quote followed by a colon. Ending it at that quote
        // would mistake it for another name or lose track of where the text is.
        row("quote and colon inside a name", "{\"a\\\":\": 1, \"a\": 2}", "{\"a\\\":\": 1, \"a\": 2}");
        row("not JSON", "mrf lora", "");
        // The last value of a repeated member wins, as in Qt's parser.
        row("repeated member", "{" + mrf + ", \"lora\": {\"power\": 10, \"frequency\": 868000000, \"power\": 14}}",
            "{" + mrf + ", \"lora\": {\"frequency\": 868000000, \"power\": 14}}");
        // The later section replaces the earlier one entirely. The two are not merged, so nothing
        // of the first channel, 12, remains.
        row("repeated section", "{\"mrf\": {\"channel\": 12}, " + lora + ", " + mrf + "}", both);
        row("repeated three times", "{\"mrf\": [], \"mrf\": {}, " + mrf + ", " + lora + "}", both);
        // The escape stands for the letter m, so this name equals mrf. Names have to be compared
        // after their escapes are resolved, not by their raw bytes.
        row("repeated through an escape", "{" + lora + ", \"\\u006drf\": {}, " + mrf + "}", both);
        // Repeats occur both in the section that is thrown away and in the one that stays, so they
        // have to be handled at each level of nesting.
        row("repeats inside a repeated member",
            "{\"mrf\": {\"pan\": [1], \"pan\": {}}, " + lora + ", \"mrf\": {\"mac\": \"000000feffa30400\", "
            "\"pan\": {}, \"pan\": 1, \"address\": 2, \"channel\": 11}}", both);
        // A name in the input may look just like a replacement name. It must stay a member of its
        // own, and the repeated lora section must still resolve to its last value.
        row("an unused name that looks like a renamed one",
            "{\"\\u00000\": {}, " + mrf + ", " + lora + ", \"lora\": {\"power\": 10}}",
            "{\"\\u00000\": {}, " + mrf + ", \"lora\": {\"power\": 10}}");
        // The outermost value is a list, so the result is a record read from nothing. The row
        // makes sure that repeats are also dealt with in objects below an array.
        row("repeated object in an array", "[{\"a\": [], \"a\": []}]", "[{\"a\": []}]");
        // Renaming must not make the parser take text it refuses.
        row("repeat in text cut short", "{\"mrf\": {}, \"mrf\": {", "");
        row("repeated name in bad UTF-8", "{\"\xff\": [], \"\xff\": []}", "");
    }

    // Qt's parser leaks the first value of a repeated member; such text never reaches it
    // as it stands (the address sanitizer's leak check catches a regression).
    void hostConfigFromJson()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, readsAs);
        // Text that is not JSON must give the same record as an invalid variant, so that is what
        // is compared in those rows.
        const QVariant expected = readsAs.isEmpty() ? QVariant() : json(readsAs.constData());
        // Catches a mistake in the table: an expected text that gave no variant would otherwise
        // look like one of the rows that are not JSON.
        QVERIFY(readsAs.isEmpty() || expected.isValid());
        QCOMPARE(HostDeviceConfig::fromJson(text).toVariant(), HostDeviceConfig::fromVariant(expected).toVariant());
    }

    void hostConfigPrintable()
    {
        // The text is compact, with sorted keys and no line breaks. The two addresses differ in
        // form: hex text for LoRa, a number for MRF, where 12288 is 0x3000.
        QCOMPARE(HostDeviceConfig().toPrintable(),
                 QString(R"({"lora":{"address":"0030","bandwidth":0,"codingRate":0,"frequency":0,"power":0,)"
                         R"("preambleLength":8,"spreadingFactor":0},"mrf":{"address":12288,"channel":11,)"
                         R"("frameControlFilter":0,"mac":"000000feffa30400","pan":0,"receptionMode":0}})"));
    }

    // Host-device interface

    void wirelessDataRecord()
    {
        const AbstractHostDevice::WirelessData empty;
        QCOMPARE(empty.type, Radio::None);
        QVERIFY(empty.data.isEmpty());
        QCOMPARE(empty.rssi, 0);
        QCOMPARE(empty.ticket, quint64(0));

        QByteArray source = QByteArray::fromHex("0102");
        const AbstractHostDevice::WirelessData data(Radio::LoRa, source, -87);
        // QByteArray shares its bytes until one side writes. Changing the source after the record
        // was made must leave the record's bytes as they were.
        source[0] = 'x';
        QCOMPARE(data.type, Radio::LoRa);
        QCOMPARE(data.data, QByteArray::fromHex("0102"));
        QCOMPARE(data.rssi, -87);
        QCOMPARE(data.ticket, quint64(0)); // received frames wait for nobody

        AbstractHostDevice::registerMetaTypes();
        // Registering a second time must do no harm, so that several users can each call it
        // without agreeing on who goes first.
        AbstractHostDevice::registerMetaTypes();
        // The lookup goes by the fully qualified name, the spelling under which a queued
        // connection searches for the argument type.
        const int id = QMetaType::type("AbstractHostDevice::WirelessData");
        QVERIFY(id != QMetaType::UnknownType);
        AbstractHostDevice::WirelessData ticketed = data;
        // The highest bit is set and both halves are filled, so a ticket squeezed through 32 bits
        // on its way through the variant would not compare equal.
        ticketed.ticket = 0xfedcba9876543210u;
        const auto copy = QVariant::fromValue(ticketed).value<AbstractHostDevice::WirelessData>();
        QCOMPARE(copy.data, data.data);
        QCOMPARE(copy.rssi, -87);
        QCOMPARE(copy.ticket, ticketed.ticket);
        QVERIFY(QMetaType::type("AbstractHostDevice::TransmitResult") != QMetaType::UnknownType);
    }

    void setConfigStoresAndCallsHook()
    {
        RecordingDevice device;
        QCOMPARE(device.getConfig().toVariant(), HostDeviceConfig().toVariant());

        // QSignalSpy looks up the types of a signal's arguments when it is built, so this pointer
        // type has to be registered before the loop below.
        qRegisterMetaType<const AbstractHostDevice*>("const AbstractHostDevice*");
        QList<QSignalSpy*> spies;
        const QMetaObject* meta = device.metaObject();
        // Starting at methodOffset leaves out what QObject declares, such as destroyed. The stub
        // has no meta object of its own, so the range covers the signals of AbstractHostDevice;
        // with Q_OBJECT in the stub it would miss them.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal) {
                // A QSignalSpy is a QObject and cannot be copied, so the list holds pointers,
                // which qDeleteAll releases at the end.
                spies << new QSignalSpy(&device, method);
                QVERIFY(spies.last()->isValid());
            }
        }
        // The six of every host device, the two that count frames, the transmit queue's depth,
        // and the outcome of a ticketed frame and of a configuration.
        QCOMPARE(spies.size(), 11);

        HostDeviceConfig config;
        config.lora = loraConfig(7, 7, 1, 8);
        // The same configuration is set twice on purpose: the hook must run for each call, as
        // nothing compares the new record with the stored one.
        device.setConfig(config);
        device.setConfig(config);
        QCOMPARE(device.hookCalls, 2);
        QVERIFY(device.mutexFreeInHook);
        // The hook sees the new configuration and not the previous one, so it has to be stored
        // before the hook is called.
        QCOMPARE(device.configInHook, config.toVariant());
        QCOMPARE(device.getConfig().toVariant(), config.toVariant());

        // An invalid record is stored all the same.
        device.setConfig(HostDeviceConfig::invalidConfig());
        QCOMPARE(device.hookCalls, 3);
        QCOMPARE(device.getConfig().toVariant(), HostDeviceConfig::invalidConfig().toVariant());
        QCOMPARE(device.configInHook, HostDeviceConfig::invalidConfig().toVariant());

        // Storing a configuration emits none of the signals by itself, not even for an invalid
        // record. The hook is what a subclass has to act on.
        for (QSignalSpy* spy : spies)
            QCOMPARE(spy->count(), 0);
        qDeleteAll(spies);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. As the test class is declared
// in a source file, the moc output has to be included after it.
QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
