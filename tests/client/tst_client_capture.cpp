// What the radios hear, end to end: IEEE 802.15.4 frames of every kind (built with
// scapy's 802.15.4 layers and by hand) go into the dongle stand-in, through the real
// gateway, to `tovira-client watch --json --pcapng`; the dongle device's filter is
// checked against the sniffer switch and promiscuous reception, and the client's
// decoding and capture field by field against tshark's reading of the capture.

#include "clientprocess.h"
#include "hostdevice/byteutils.h"
#include "mrf/wirelesspacket.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <cmath>

using namespace ClientTest;

namespace {

// The name only labels log output. While initTestCase builds its list, rx first holds the bare
// frame with its FCS; the last loop there wraps it, so the tests see the receive form.
struct Frame
{
    QString name;
    QByteArray rx; // the dongle's receive form
};

// The checksum goes on least significant byte first, as the frame carries it: a CRC of 0x1234 is
// appended as the bytes 34 12.
QByteArray withFcs(const QByteArray& frame)
{
    return frame + ByteUtils::fromUnsigned(ByteUtils::kermit_CRC16(frame), 2);
}

// Receive form with link data that differ from frame to frame.
QByteArray receiveForm(const QByteArray& frameWithFcs, int index)
{
    // The length byte counts the frame and its FCS but not the two bytes behind them, LQI and then
    // RSSI. Index 0 gives 0x40 and 0x60, index 2 gives 0x42 and 0x66. The RSSI byte would wrap
    // past 255 from index 54 on.
    return char(frameWithFcs.size()) + frameWithFcs + char(0x40 + index) + char(0x60 + 3 * index);
}

// The two frame shapes the gateway passes on by default.
QByteArray referenceShort(uint8_t seq)
{
    WirelessPacket packet(WirelessPacket::ShortAddress);
    packet.seqNumber = seq;
    // PANs and addresses are held in frame order, least significant byte first, so 3412 is PAN
    // 0x1234, the 4660 that configure() writes.
    packet.destPan = packet.srcPan = QByteArray::fromHex("3412");
    packet.destMac = QByteArray::fromHex("ffff");
    packet.srcMac = QByteArray::fromHex("0100");
    packet.payload = QByteArray::fromHex("aabb");
    // toRXBytes starts with the length byte, which is cut off here because receiveForm puts its
    // own in front. What remains ends with a good FCS.
    return packet.toRXBytes().mid(1);
}

// Counterpart of referenceShort with 8-byte addresses, the second shape that passes the default
// filter; the length byte is dropped in the same way.
QByteArray referenceLong()
{
    WirelessPacket packet(WirelessPacket::LongAddress);
    packet.seqNumber = 200;
    packet.destPan = packet.srcPan = QByteArray::fromHex("3412");
    packet.destMac = QByteArray::fromHex("000000feffa30400");
    packet.srcMac = QByteArray::fromHex("0102030405060708");
    packet.payload = QByteArray("long one");
    return packet.toRXBytes().mid(1);
}

// Hand-built frames without FCS, for what scapy's layers do not build: frame version 2
// with IEs and its addressing table, suppressed fields, and frames that cannot be decoded.
const std::pair<const char*, const char*> HandFrames[] = {
    {"version 2 with header and payload IEs", "41aa053412ffff0100020dabcd003f0288eeff00f8aabb"},
    {"version 2, frame counter suppressed", "49a8093412ffff01002d07aabbccdd11223344"},
    {"version 2, extended addresses on one PAN", "01ec06341208070605040302011112131415161718cc"},
    {"version 2 acknowledgement with an IE", "022208010055"},
    {"version 1, key source and index", "49980b3412ffff01001e01000000010203040506070809aabb1122334455667788"},
    {"sequence number suppressed", "41893412ffff0100aabb"},
    {"reserved frame version", "013007cc"},
    {"reserved addressing mode", "010407cc"},
    {"compression without a source", "4108073412ffffcc"},
    {"truncated address", "4188073412ffff01"},
};

// A tshark field as this test reads it: one value, or several joined by ','.
using TsharkFields = QMap<QString, QString>;

// The order matters: decodingAgreesWithTshark passes these names as -e options in this order and
// then assigns the output columns to them by position.
const QStringList TsharkFieldNames{
    "frame.interface_id", "wpan.frame_type", "wpan.version", "wpan.security", "wpan.pending",
    "wpan.ack_request", "wpan.pan_id_compression", "wpan.seqno_suppression", "wpan.ie_present",
    "wpan.dst_addr_mode", "wpan.src_addr_mode", "wpan.seq_no", "wpan.dst_pan", "wpan.dst16", "wpan.dst64",
    "wpan.src_pan", "wpan.src16", "wpan.src64", "wpan.aux_sec.sec_level", "wpan.aux_sec.key_id_mode",
    "wpan.aux_sec.frame_counter_suppression", "wpan.aux_sec.frame_counter", "wpan.aux_sec.key_index", "wpan.mic",
    "wpan.header_ie.id", "wpan.payload_ie.id", "wpan.cmd", "wpan.beacon_order", "wpan.superframe_order",
    "wpan.bcn_coord", "wpan.pending16", "wpan.fcs", "wpan.fcs_ok", "wpan-tap.rss", "wpan-tap.lqi",
    "wpan-tap.ch_num", "loratap.channel.frequency", "loratap.channel.bandwidth", "loratap.channel.sf",
    "loratap.rssi.packet", "data.data", "_ws.expert.message"};

// Bytes in frame order (least significant first) as tshark prints a number or an EUI-64.
QString asTshark(const QString& frameOrderHex, bool eui64)
{
    // Reversing turns frame order into reading order: 3412 becomes 0x1234, and 0102030405060708 as
    // an EUI-64 becomes 08:07:06:05:04:03:02:01. An empty input would still give a bare "0x", so
    // callers check first that the value exists.
    QByteArray bytes = QByteArray::fromHex(frameOrderHex.toLatin1());
    std::reverse(bytes.begin(), bytes.end());
    return eui64 ? QString::fromLatin1(bytes.toHex(':')) : QStringLiteral("0x") + QString::fromLatin1(bytes.toHex());
}

// An absent key reads as false and gives "0", unlike number() and hex8(), which give an empty
// string. It therefore suits only fields that tshark prints for the frame in any case.
QString flag(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toBool() ? QStringLiteral("1") : QStringLiteral("0");
}

// An absent key gives an empty string, which is what tshark prints for a field the frame lacks.
// The value goes through qint64 because a 32-bit frame counter can exceed the range of int.
QString number(const QJsonObject& o, const char* key)
{
    return o.contains(QLatin1String(key)) ? QString::number(qint64(o.value(QLatin1String(key)).toDouble())) : QString();
}

// Absent keys give an empty string as in number(); a security level of 5 gives "0x05".
QString hex8(const QJsonObject& o, const char* key, int width = 2)
{
    return o.contains(QLatin1String(key))
               ? QStringLiteral("0x%1").arg(o.value(QLatin1String(key)).toInt(), width, 16, QLatin1Char('0'))
               : QString();
}

// Joins with the same comma that tshark is told to use as aggregator: the ids 26 and 126 give
// "0x001a,0x007e". A missing array gives an empty string, matching an empty column.
QString idList(const QJsonValue& ids)
{
    QStringList parts;
    for (const QJsonValue& id : ids.toArray())
        parts << QStringLiteral("0x%1").arg(id.toInt(), 4, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char(','));
}

// The address field tshark fills for one end of a frame: wpan.dst16 or wpan.dst64.
void compareAddress(const TsharkFields& t, const QJsonObject& d, const char* key, const QString& prefix)
{
    // The length of the hex text selects the column: 4 digits are a short address, 16 an extended
    // one. The other column must be empty, and both must be when the frame has no such address,
    // since a missing key reads as an empty string.
    const QString address = d.value(QLatin1String(key)).toString();
    QCOMPARE(t.value(prefix + "16"), address.size() == 4 ? asTshark(address, false) : QString());
    QCOMPARE(t.value(prefix + "64"), address.size() == 16 ? asTshark(address, true) : QString());
}

// Compares one tshark row with the client's decoding of the same frame. Header flags and link data
// are compared for undecodable frames too, the rest only for valid ones. A failed check returns
// from this function alone, so the caller has to ask QTest whether it failed.
void compareMrf(const TsharkFields& t, const QJsonObject& d)
{
    // The position in each list is the value of the field in the frame control: "ack" is 2 and
    // "extended" is 3. Reordering the entries would break the comparisons below.
    static const QStringList types{"beacon", "data", "ack", "command"};
    static const QStringList modes{"none", "reserved", "short", "extended"};
    QCOMPARE(t.value("wpan.frame_type"), QStringLiteral("0x%1").arg(types.indexOf(d.value("frameType").toString()), 4, 16, QLatin1Char('0')));
    QCOMPARE(t.value("wpan.version"), number(d, "frameVersion"));
    QCOMPARE(t.value("wpan.security"), flag(d, "security"));
    QCOMPARE(t.value("wpan.pending"), flag(d, "framePending"));
    QCOMPARE(t.value("wpan.ack_request"), flag(d, "ackRequest"));
    QCOMPARE(t.value("wpan.pan_id_compression"), flag(d, "panIdCompression"));
    QCOMPARE(t.value("wpan.seqno_suppression"), flag(d, "seqSuppressed"));
    QCOMPARE(t.value("wpan.ie_present"), flag(d, "iePresent"));
    QCOMPARE(t.value("wpan.dst_addr_mode"), QStringLiteral("0x%1").arg(modes.indexOf(d.value("destAddrMode").toString()), 4, 16, QLatin1Char('0')));
    QCOMPARE(t.value("wpan.src_addr_mode"), QStringLiteral("0x%1").arg(modes.indexOf(d.value("srcAddrMode").toString()), 4, 16, QLatin1Char('0')));
    QCOMPARE(t.value("wpan-tap.lqi"), number(d, "lqi"));
    // Both sides are decimal renderings of a floating point level, so they are compared with a
    // tolerance instead of as text. An empty column reads as 0 and fails against a real signal
    // level.
    QVERIFY(std::abs(t.value("wpan-tap.rss").toDouble() - d.value("rssiDbm").toDouble()) < 0.01);
    QCOMPARE(t.value("wpan-tap.ch_num"), QStringLiteral("11"));
    if (!d.value("valid").toBool()) {
        // tshark gives up on the same frames, and says why.
        QVERIFY2(!t.value("_ws.expert.message").isEmpty(), qPrintable(d.value("reason").toString()));
        return;
    }
    // The client reports the FCS most significant byte first already, so it needs the prefix but
    // no reversal through asTshark.
    QCOMPARE(t.value("wpan.fcs"), QStringLiteral("0x") + d.value("fcs").toString());
    QCOMPARE(t.value("wpan.fcs_ok"), flag(d, "fcsOk"));
    QCOMPARE(t.value("wpan.seq_no"), number(d, "seq"));
    // The check for the key keeps a PAN that the frame leaves out from turning into a bare "0x"
    // where tshark's column is empty.
    QCOMPARE(t.value("wpan.dst_pan"), d.contains("destPan") ? asTshark(d.value("destPan").toString(), false) : QString());
    QCOMPARE(t.value("wpan.src_pan"), d.contains("srcPan") ? asTshark(d.value("srcPan").toString(), false) : QString());
    compareAddress(t, d, "destAddr", QStringLiteral("wpan.dst"));
    compareAddress(t, d, "srcAddr", QStringLiteral("wpan.src"));
    // Without a security header this is an empty object, and the four comparisons below then
    // expect empty columns.
    const QJsonObject aux = d.value("auxSecurity").toObject();
    QCOMPARE(t.value("wpan.aux_sec.sec_level"), hex8(aux, "securityLevel"));
    QCOMPARE(t.value("wpan.aux_sec.key_id_mode"), hex8(aux, "keyIdMode"));
    QCOMPARE(t.value("wpan.aux_sec.frame_counter"), number(aux, "frameCounter"));
    QCOMPARE(t.value("wpan.aux_sec.key_index"), hex8(aux, "keyIndex"));
    QCOMPARE(t.value("wpan.mic"), d.value("mic").toString());
    QCOMPARE(t.value("wpan.header_ie.id"), idList(d.value("headerIes")));
    QCOMPARE(t.value("wpan.payload_ie.id"), idList(d.value("payloadIes")));
    QCOMPARE(t.value("wpan.cmd"), hex8(d, "command"));
    const QJsonObject beacon = d.value("beacon").toObject();
    QCOMPARE(t.value("wpan.beacon_order"), number(beacon, "beaconOrder"));
    QCOMPARE(t.value("wpan.superframe_order"), number(beacon, "superframeOrder"));
    // flag() would give "0" for a frame that is no beacon, where tshark prints nothing, hence the
    // separate test for an empty object.
    QCOMPARE(t.value("wpan.bcn_coord"), beacon.isEmpty() ? QString() : flag(beacon, "panCoordinator"));
    QStringList pending;
    for (const QJsonValue& address : beacon.value("pendingShort").toArray())
        pending << asTshark(address.toString(), false);
    QCOMPARE(t.value("wpan.pending16"), pending.join(QLatin1Char(',')));
    // The payload, unless one of tshark's heuristics took it for a protocol of its own.
    if (!t.value("data.data").isEmpty())
        QCOMPARE(t.value("data.data"), d.value("payload").toString());
}

} // namespace

// The cases share one gateway and one list of frames, both set up in initTestCase. Each case calls
// configure() first, because the sniffer and promiscuous switches stay as the case before left
// them.
class TestClientCapture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void filterFollowsSnifferAndPromiscuous_data();
    void filterFollowsSnifferAndPromiscuous();
    void decodingAgreesWithTshark();

private:
    QString path(const QString& name) const { return dir.filePath(name); }
    void configure(bool sniffer, bool promiscuous);
    // Injects the frames and a last one, whose arrival ends the watch; `seen` gets the frames
    // that reached it.
    void watchFrames(const QList<Frame>& frames, QList<QJsonObject>& seen);

    // Declared ahead of gw because gw's initializer uses its path; it is also destroyed after gw,
    // so the directory outlives the gateway working in it.
    QTemporaryDir dir;
    StandInGateway gw{dir.path(), QStringLiteral("gateway"), StandInGateway::AnsweringNode};
    // The first two entries must stay the default shapes: the filter test expects exactly those
    // two when not everything is passed on.
    QList<Frame> frames;
};

void TestClientCapture::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(gw.start());
    QCOMPARE(gw.dongle("status").left(2), QByteArray("ok"));

    // With an explicit path list only /usr/bin is searched, so a python3 found elsewhere through
    // PATH is not picked up.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    const Result scapy = run(python, {QStringLiteral(CAPTURE_FRAMES_SCRIPT)});
    QVERIFY2(scapy.exitCode == 0, qPrintable("scapy (python3-scapy, see scripts/install-deps): " + scapy.err));
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty());

    frames << Frame{"default shape, short addresses", referenceShort(7)}
           << Frame{"default shape, extended addresses", referenceLong()};
    // Flipping bits in the last byte spoils the FCS and leaves the rest in the default shape, so a
    // filter that drops this frame can do so only because of its checksum.
    QByteArray badFcs = referenceShort(8);
    badFcs[badFcs.size() - 1] = char(badFcs.at(badFcs.size() - 1) ^ 0x5a);
    frames << Frame{"bad FCS", badFcs};
    // Each output line is a name without blanks, one blank and the frame in hex. The bytes are
    // taken as they are, so they have to include the FCS, unlike the hand-built frames below.
    for (const QByteArray& line : scapy.out.trimmed().split('\n')) {
        const int blank = line.indexOf(' ');
        frames << Frame{QString::fromLatin1(line.left(blank)), QByteArray::fromHex(line.mid(blank + 1))};
    }
    for (const auto& [name, hex] : HandFrames)
        frames << Frame{QLatin1String(name), withFcs(QByteArray::fromHex(hex))};
    // Runs once the list is complete, so that the index, and with it the link data, differs for
    // each frame.
    for (int i = 0; i < frames.size(); ++i)
        frames[i].rx = receiveForm(frames[i].rx, i);
    // Thirteen frames are built here, so this also demands at least eight from the script.
    QVERIFY(frames.size() > 20);
}

void TestClientCapture::cleanupTestCase()
{
    gw.stop();
}

// Applies the radio configuration, then sets promiscuous reception with a second command, and
// returns once the dongle shows the new state. The radios.json it leaves behind is read again by
// decodingAgreesWithTshark.
void TestClientCapture::configure(bool sniffer, bool promiscuous)
{
    QByteArray config = R"({
        "mrf":  {"mac": "000000feffa30400", "pan": 4660, "address": 12288, "channel": 11,
                 "receptionMode": 0, "frameControlFilter": 0 SNIFFER},
        "lora": {"frequency": 868000000, "power": 14, "bandwidth": 9, "spreadingFactor": 7,
                 "codingRate": 1, "preambleLength": 8, "address": "0030"}})";
    // Without the sniffer the key is left out altogether, so that row tests the gateway's default
    // and not an explicit false.
    config.replace("SNIFFER", sniffer ? ", \"sniffer\": true" : "");
    QFile file(path(QStringLiteral("radios.json")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(config) == config.size());
    // Closing flushes the data to disk before the client process opens the file.
    file.close();
    const Result configured = run(withUrl(gw, {"config", file.fileName()}));
    QVERIFY2(configured.exitCode == 0, configured.err.constData());
    const Result switched = run(withUrl(gw, {"promiscuous", promiscuous ? "on" : "off"}));
    QVERIFY2(switched.exitCode == 0, switched.err.constData());
    // The dongle's reception register follows once the device has applied it.
    QTRY_VERIFY_WITH_TIMEOUT(gw.dongle("status").contains(promiscuous ? "register0=1" : "register0=0"), Deadline);
}

// The closing frame has the default short shape and a good FCS, so it passes in every
// configuration. Once it shows up, the frames injected before it have been either reported or
// dropped, and no fixed waiting time is needed.
void TestClientCapture::watchFrames(const QList<Frame>& injected, QList<QJsonObject>& seen)
{
    Client watch(withUrl(gw, {"watch", "--json", "--radio", "mrf", "--timeout", "120"}));
    QVERIFY(watch.started());
    for (const Frame& frame : injected)
        QVERIFY(gw.dongle("rx " + frame.rx.toHex()).startsWith("ok"));
    // Sequence number 0xee sets this frame apart from the reference frames with 7 and 8, so it can
    // be recognized by its bytes and left out of `seen`.
    const QByteArray last = receiveForm(referenceShort(0xee), 0);
    QVERIFY(gw.dongle("rx " + last.toHex()).startsWith("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(watch.out.contains(last.toHex()), Deadline);
    watch.process.terminate();
    QTRY_VERIFY_WITH_TIMEOUT(watch.finished(), Deadline);
    for (const QByteArray& line : watch.lines()) {
        const QJsonObject report = QJsonDocument::fromJson(line).object();
        if (report.value("bytes").toString() != QLatin1String(last.toHex()))
            seen << report;
    }
}

void TestClientCapture::filterFollowsSnifferAndPromiscuous_data()
{
    QTest::addColumn<bool>("sniffer");
    QTest::addColumn<bool>("promiscuous");
    QTest::addColumn<bool>("everything");
    // Promiscuous reception without the sniffer must not widen the filter, nor must the sniffer
    // alone: only the last row, with both, expects everything.
    QTest::newRow("default, promiscuous") << false << true << false;
    QTest::newRow("sniffer, not promiscuous") << true << false << false;
    QTest::newRow("sniffer, promiscuous") << true << true << true;
}

// By default, and without promiscuous reception, only the two data frame shapes with a
// good FCS reach clients; a sniffer in promiscuous reception passes on everything the
// dongle delivers, a receive form that holds no frame included.
void TestClientCapture::filterFollowsSnifferAndPromiscuous()
{
    QFETCH(bool, sniffer);
    QFETCH(bool, promiscuous);
    QFETCH(bool, everything);
    configure(sniffer, promiscuous);
    // The malformed form goes into a copy, because the shared list is also what
    // decodingAgreesWithTshark feeds to tshark. Its length byte announces 9 bytes and only 2
    // follow.
    QList<Frame> injected = frames;
    injected << Frame{"malformed receive form", QByteArray::fromHex("090188")};
    QList<QJsonObject> seen;
    watchFrames(injected, seen);
    // A failed check inside configure() or watchFrames() only leaves that function, so the test
    // has to stop here itself.
    QVERIFY(!QTest::currentTestFailed());
    QStringList expected;
    for (int i = 0; i < injected.size(); ++i) {
        if (everything || i < 2)
            expected << QString::fromLatin1(injected.at(i).rx.toHex());
    }
    QStringList received;
    for (const QJsonObject& report : seen)
        received << report.value("bytes").toString();
    // Comparing the whole lists also catches duplicates and a changed order.
    QCOMPARE(received, expected);
}

void TestClientCapture::decodingAgreesWithTshark()
{
    configure(true, true);
    const QString capture = path(QStringLiteral("capture.pcapng"));
    // Source 0031 and destination 0030, the address that configure() gives the LoRa radio,
    // followed by the payload.
    const QByteArray loraFrame = QByteArray::fromHex("00310030") + "hello";
    // The count covers all dongle frames and the one LoRa frame, so the watch ends by itself with
    // exit code 0 and a complete capture.
    Client watch(withUrl(gw, {"watch", "--json", "--pcapng", capture, "--config", path(QStringLiteral("radios.json")),
                             "--count", QString::number(frames.size() + 1), "--timeout", "120"}));
    QVERIFY(watch.started());
    for (const Frame& frame : frames)
        QVERIFY(gw.dongle("rx " + frame.rx.toHex()).startsWith("ok"));
    // The LoRa frame goes in only after all dongle frames have been printed, which makes it the
    // last line and the last capture record, as the loop below assumes.
    QTRY_COMPARE_WITH_TIMEOUT(watch.lines().size(), frames.size(), Deadline);
    gw.module->injectReception(loraFrame, -42);
    QTRY_VERIFY_WITH_TIMEOUT(watch.finished(), Deadline);
    QCOMPARE(watch.exitCode(), 0);

    QStringList fieldArgs;
    for (const QString& field : TsharkFieldNames)
        fieldArgs << "-e" << field;
    // Columns are split by '|' because ',' already joins the values of a repeated field. It also
    // protects empty columns at the end of the output, which trimmed() would strip if the
    // separator were white space.
    const Result tshark = run(QStringLiteral("tshark"), QStringList{"-n", "-r", capture, "-T", "fields", "-E", "separator=|",
                                                                    "-E", "occurrence=a", "-E", "aggregator=,"}
                                                            + fieldArgs);
    QVERIFY2(tshark.exitCode == 0, tshark.err.constData());
    const QList<QByteArray> rows = tshark.out.trimmed().split('\n');
    const QList<QByteArray> lines = watch.lines();
    QCOMPARE(rows.size(), lines.size());
    for (int i = 0; i < rows.size(); ++i) {
        const QStringList values = QString::fromUtf8(rows.at(i)).split(QLatin1Char('|'));
        // A missing column or a separator inside a value would shift the fields after it to wrong
        // names.
        QCOMPARE(values.size(), TsharkFieldNames.size());
        TsharkFields t;
        for (int f = 0; f < values.size(); ++f)
            t.insert(TsharkFieldNames.at(f), values.at(f));
        const QJsonObject report = QJsonDocument::fromJson(lines.at(i)).object();
        const QJsonObject d = report.value("decoded").toObject();
        if (i < frames.size()) {
            // The checks in compareMrf do not name the frame, so this line tells which one a
            // failure belongs to.
            qInfo() << "frame" << frames.at(i).name;
            QCOMPARE(report.value("bytes").toString(), QString::fromLatin1(frames.at(i).rx.toHex()));
            QCOMPARE(t.value("frame.interface_id"), QStringLiteral("0"));
            compareMrf(t, d);
            if (QTest::currentTestFailed())
                return;
        } else {
            QCOMPARE(t.value("frame.interface_id"), QStringLiteral("1"));
            QCOMPARE(t.value("loratap.channel.frequency"), QStringLiteral("868000000"));
            QCOMPARE(t.value("loratap.channel.bandwidth"), QStringLiteral("4")); // 500 kHz in 125 kHz steps
            QCOMPARE(t.value("loratap.channel.sf"), QStringLiteral("7"));
            QCOMPARE(t.value("loratap.rssi.packet"), QStringLiteral("255")); // not available
            QCOMPARE(t.value("data.data"), QString::fromLatin1(loraFrame.toHex()));
            // tshark shows the whole LoRa frame as data, while the client's payload leaves out the
            // four address bytes.
            QCOMPARE(d.value("payload").toString(), QString::fromLatin1(QByteArray("hello").toHex()));
        }
    }

    // Every signal field shows in tshark's full view.
    const Result full = run(QStringLiteral("tshark"), {"-n", "-r", capture, "-V"});
    QCOMPARE(full.exitCode, 0);
    // LQI 64 is the 0x40 of the first frame, and "(Incorrect" comes from the frame with the
    // spoiled FCS.
    for (const char* shown : {"FCS Type: ITU-T CRC16", "RSS: -", "Link Quality Indicator: 64", "Channel: 11",
                              "FCS: 0x", "(Correct)", "(Incorrect", "Frequency: 868000000", "Bandwidth: 500 KHz",
                              "Spreading Factor: 7", "Packet: ", "Interface name: mrf", "Interface name: lora"})
        QVERIFY2(full.out.contains(shown), shown);
}

QTEST_GUILESS_MAIN(TestClientCapture)
#include "tst_client_capture.moc"
