// tovira-client, the real binary, against a real gateway with both stand-ins (see
// standingateway.h).

#include "clientprocess.h"
#include "fakegateway.h"
#include "freeport.h"
#include "mrf/wirelesspacket.h"
#include "sniffer/framejson.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

using namespace ClientTest;

namespace {

// The reference frame: short addresses, PAN 1234, seq 7, payload aa bb, LQI 0x50, RSSI 0x80.
const QByteArray ShortRx = QByteArray::fromHex("0f0188073412ffff34120100aabb26e75080");
// The length byte 0f counts 15 bytes: frame control 01 88, the sequence number, 8 bytes of PANs
// and addresses, the payload and the FCS 26 e7. The two bytes behind them, LQI and RSSI, lie
// outside that count.
const QByteArray ShortTx = QByteArray::fromHex("0b0d0188073412ffff34120100aabb");

// Numbers and wire bytes differ in form here: pan 4660 is 0x1234 and appears in frames as 34 12,
// and the mrf address 12288 is 0x3000 and appears as 00 30. The lora address is hex text already
// in frame order. Several tests expect exactly these values, so a change here has to be followed
// there.
const QByteArray ValidConfig = R"({
        "mrf":  {"mac": "000000feffa30400", "pan": 4660, "address": 12288, "channel": 11,
                 "receptionMode": 0, "frameControlFilter": 0},
        "lora": {"frequency": 868000000, "power": 14, "bandwidth": 9, "spreadingFactor": 7,
                 "codingRate": 1, "preambleLength": 8, "address": "0030"}})";

// The valid configuration with one setting's text replaced.
QByteArray configWith(const char* setting, const char* replacement)
{
    // A copy is edited, so the shared constant stays valid for the next caller. The setting must
    // occur literally in the configuration, spaces included: a text that is not found leaves the
    // configuration valid, and the row that uses it then fails because the client accepts the
    // file.
    QByteArray text = ValidConfig;
    text.replace(setting, replacement);
    return text;
}

// A receive-form frame with 8-byte addresses, built with the program's own packet class. The
// payload is printable, so its text form can be checked too. Sequence number 200 is c8 in the
// frame, a value above 127.
QByteArray longAddressRx()
{
    WirelessPacket packet(WirelessPacket::LongAddress);
    packet.seqNumber = 200;
    packet.destPan = QByteArray::fromHex("3412");
    packet.srcPan = packet.destPan;
    packet.destMac = QByteArray::fromHex("000000feffa30400");
    packet.srcMac = QByteArray::fromHex("0102030405060708");
    packet.payload = QByteArray("long one");
    // toRXBytes leaves out the two trailing bytes, so LQI 0x11 (17) and RSSI 0x22 (34) are
    // appended here; the frame row for extended addresses passes the same two as decimal options.
    return packet.toRXBytes() + char(0x11) + char(0x22);
}

// What a row of the exit code table does to the stand-ins before the client runs.
enum class Fault { None, DongleUnplugged, ModuleAnswersError, ModuleSlow };

} // namespace

// QFETCH and addColumn need Fault as a metatype. The macro specialises a Qt template and has to
// stand at global scope, which is why the unnamed namespace is closed before it and opened again
// after it.
Q_DECLARE_METATYPE(Fault)

namespace {

// One captured frame. The microseconds of its time stamp are checked while reading but not kept.
struct PcapRecord
{
    quint32 seconds = 0;
    QByteArray data;
};

// Reads a little-endian pcap file; false when its header or a record is malformed.
bool readPcap(const QByteArray& bytes, quint32& linkType, QList<PcapRecord>& records)
{
    // The file header takes 24 bytes. This magic number read as little-endian stands for time
    // stamps in microseconds, and the two 16-bit values after it are format version 2.4. The size
    // is tested first, so the reads behind it stay inside the buffer.
    if (bytes.size() < 24 || qFromLittleEndian<quint32>(bytes.constData()) != 0xa1b2c3d4
        || qFromLittleEndian<quint16>(bytes.constData() + 4) != 2 || qFromLittleEndian<quint16>(bytes.constData() + 6) != 4)
        return false;
    // The link type is the last field of the header. It is set before the records are read, so it
    // holds a value even when a later record makes the function return false.
    linkType = qFromLittleEndian<quint32>(bytes.constData() + 20);
    // Walks from record to record: with a single 15-byte frame, the position goes from 24 to 24 +
    // 16 + 15 = 55, the file size, and the loop ends. A file with just the header is valid and has
    // no records.
    int at = 24;
    while (at < bytes.size()) {
        // Fewer than 16 bytes left cannot hold a record header, so a file cut off in the middle of
        // one is refused.
        if (bytes.size() - at < 16)
            return false;
        const quint32 microseconds = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
        const quint32 included = qFromLittleEndian<quint32>(bytes.constData() + at + 8);
        const quint32 original = qFromLittleEndian<quint32>(bytes.constData() + at + 12);
        // A record whose stored length differs from its original length was truncated at capture;
        // the client must write whole frames, so that counts as malformed. So does a microsecond
        // part of a full second or more.
        if (microseconds >= 1000000 || included != original || bytes.size() - at - 16 < int(included))
            return false;
        // Records go into the caller's list as they are read. After a false return the list still
        // holds those read before the malformed one.
        records.append(PcapRecord{qFromLittleEndian<quint32>(bytes.constData() + at), bytes.mid(at + 16, int(included))});
        at += 16 + int(included);
    }
    return true;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and these tests rely on it because they
// share one gateway. It starts without a configuration, which answersWhileTheGatewayIsClosed
// needs; configOpensTheRadios opens it for the tests that follow; the last test stops it. A new
// test has to go where the gateway is in the state it expects.
class TestClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void rejectsBadInputWithoutContact_data();
    void rejectsBadInputWithoutContact();
    void reportsUnreachableGateway();
    void speaksBinaryToAGatewayWithoutJsonMode();
    void printsVersionsAndHelp();
    void buildsFramesInTheDongleForms_data();
    void buildsFramesInTheDongleForms();
    void answersWhileTheGatewayIsClosed();
    void configOpensTheRadios();
    void promiscuousReachesTheDongle();
    void sendHandsFramesToTheRadios();
    void exitCodesFollowTheGatewaysAnswers_data();
    void exitCodesFollowTheGatewaysAnswers();
    void watchPrintsDecodedFramesUntilStopped();
    void watchWritesJsonAndPcap();
    void watchSeesTheRemoteNodeAnswer();
    // Reconfigures the radios again and again: runs last but one.
    void configIsInEffectWhenItReturns();
    void watchEndsWhenTheGatewayGoes();

private:
    // Names a file in the temporary directory without creating it, so it also serves for files
    // that must be missing or that the client is to write.
    QString path(const QString& name) const { return dir.filePath(name); }
    // Whether both radios are attached with nothing in their transmit queues, by the client.
    bool radiosIdle() const;
    QString writeFile(const QString& name, const QByteArray& content);
    QStringList withUrl(const QStringList& args) const { return ClientTest::withUrl(gw, args); }

    // Must be declared before gw, whose initialiser uses its path. Members are destroyed in
    // reverse order, so the directory also outlives the gateway that works in it.
    QTemporaryDir dir;
    StandInGateway gw{dir.path(), QStringLiteral("gateway"), StandInGateway::AnsweringNode};
};

// Creates or overwrites a file in the test directory and returns its full path, ready to be used
// as a client argument.
QString TestClient::writeFile(const QString& name, const QByteArray& content)
{
    QFile file(path(name));
    // QVERIFY returns without a value and cannot be used in a function that returns a string. A
    // file that cannot be written therefore ends the whole test run.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    return file.fileName();
}

// Asks through a new client process on each call, so polling it costs a process start per round.
bool TestClient::radiosIdle() const
{
    const Result status = run(withUrl({"status"}));
    // The newline in front ties each text to the start of a status line, and "mrf: not attached"
    // does not match because "attached" has to follow the colon directly.
    return status.out.contains("\nmrf: attached, queue 0,") && status.out.contains("\nlora: attached, port ")
           && status.out.contains(", queue 0, config {");
}

// A failure here makes Qt Test skip the other test functions. The valid configuration is written
// once at this point, since both data functions and tests refer to it by path.
void TestClient::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(gw.start());
    QCOMPARE(gw.dongle("status").left(2), QByteArray("ok"));
    writeFile(QStringLiteral("valid.json"), ValidConfig);
}

void TestClient::cleanupTestCase()
{
    // After a full run the last test has already stopped the gateway, so this is then a second
    // stop. It does the work when single tests are selected or the last one fails early.
    gw.stop();
}

// Expected codes follow where the bad input is: 2 for the command line, 4 for a configuration file
// that is missing, unreadable as JSON or holds a bad setting. The message column is a part of the
// error text, not the whole of it.
void TestClient::rejectsBadInputWithoutContact_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    // Nothing writes this file, so the path names one that does not exist.
    const QString missing = path(QStringLiteral("missing.json"));
    // Broken twice over: a comma before the closing brace, and the outer object is never closed.
    const QString notJson = writeFile(QStringLiteral("notjson.json"), "{\"mrf\": {\"channel\": 11,}");
    const QString array = writeFile(QStringLiteral("array.json"), "[1, 2]");
    const QString noLora = writeFile(QStringLiteral("nolora.json"),
                                     R"({"mrf": {"mac": "000000feffa30400", "pan": 1, "address": 2, "channel": 11,
                                        "receptionMode": 0, "frameControlFilter": 0}})");
    // All settings are present here and the lora section is good, so the channel, 5 instead of 11
    // to 26, is the one thing left to object to.
    const QString badChannel = writeFile(QStringLiteral("channel.json"),
                                         R"({"mrf": {"mac": "000000feffa30400", "pan": 1, "address": 2, "channel": 5,
                                            "receptionMode": 0, "frameControlFilter": 0},
                                            "lora": {"frequency": 868000000, "power": 14, "bandwidth": 9,
                                            "spreadingFactor": 7, "codingRate": 1, "preambleLength": 8,
                                            "address": "0030"}})");

    // The name becomes the file name, so each call needs its own: a repeated name would overwrite
    // the earlier row's file, and "valid" would replace the configuration that other tests use.
    const auto config = [this](const char* name, const char* setting, const char* replacement) {
        return writeFile(QString::fromLatin1(name) + ".json", configWith(setting, replacement));
    };
    const QString panText = config("pantext", "\"pan\": 4660", "\"pan\": \"1234\"");
    const QString channelText = config("channeltext", "\"channel\": 11", "\"channel\": \"11\"");
    const QString loraAddressNumber = config("loraaddress", "\"address\": \"0030\"", "\"address\": 48");
    const QString macColons = config("maccolons", "000000feffa30400", "00:00:00:fe:ff:a3:04:00");
    const QString panTooBig = config("pantoobig", "\"pan\": 4660", "\"pan\": 70000");
    // Adds a setting by replacing the channel with itself plus the new key, since the valid
    // configuration has no sniffer entry to replace.
    const QString snifferText = config("sniffertext", "\"channel\": 11", "\"channel\": 11, \"sniffer\": \"yes\"");

    QTest::newRow("bad hex") << QStringList{"send", "mrf", "0b0d01zz"} << 2
                             << "bad hex \"0b0d01zz\": 'z' is not a hex digit";
    QTest::newRow("odd hex") << QStringList{"send", "lora", "003000313"} << 2
                             << "bad hex \"003000313\": odd number of hex digits (9)";
    QTest::newRow("bad hex option") << QStringList{"frame", "mrf", "--pan", "12g4", "aa"} << 2
                                    << "bad hex for --pan: \"12g4\": 'g' is not a hex digit";
    // A dash stands for stdout, which can carry one capture stream at most.
    QTest::newRow("both captures on stdout") << QStringList{"watch", "--pcap", "-", "--pcapng", "-"} << 2
                                             << "cannot both write to stdout";
    QTest::newRow("pan as text") << QStringList{"config", panText} << 4 << "mrf.pan must be a number, not a string";
    QTest::newRow("channel as text") << QStringList{"config", channelText} << 4
                                     << "mrf.channel must be a number, not a string";
    QTest::newRow("lora address as number") << QStringList{"config", loraAddressNumber} << 4
                                            << "lora.address must be a string of hex digits, not a number";
    QTest::newRow("mac with colons") << QStringList{"config", macColons} << 4
                                     << "mrf.mac \"00:00:00:fe:ff:a3:04:00\": ':' is not a hex digit";
    QTest::newRow("pan too big") << QStringList{"config", panTooBig} << 4
                                 << "mrf.pan must be a whole number from 0 to 65535, not 70000";
    QTest::newRow("sniffer as text") << QStringList{"config", snifferText} << 4
                                     << "mrf.sniffer must be true or false, not a string";
    // The watch command checks the settings of its --config file as the config command does, and
    // also before it connects.
    QTest::newRow("capture settings checked") << QStringList{"watch", "--config", panText} << 4 << "mrf.pan";
    QTest::newRow("no bytes") << QStringList{"send", "lora"} << 2 << "no frame bytes";
    QTest::newRow("unknown radio") << QStringList{"send", "zigbee", "aabb"} << 2 << "unknown radio";
    // 256 is the first value that no longer fits in one byte.
    QTest::newRow("type too big") << QStringList{"send", "--type", "256", "aabb"} << 2 << "--type";
    QTest::newRow("not an mrf frame") << QStringList{"send", "mrf", "0102"} << 2 << "not an MRF transmit frame";
    // Two bytes of source and two of destination with nothing behind them.
    QTest::newRow("lora without payload") << QStringList{"send", "lora", "00300031"} << 2 << "LoRa frame";
    QTest::newRow("unknown command") << QStringList{"fly"} << 2 << "unknown command";
    QTest::newRow("promiscuous maybe") << QStringList{"promiscuous", "maybe"} << 2 << "on or off";
    QTest::newRow("count zero") << QStringList{"watch", "--count", "0"} << 2 << "--count";
    QTest::newRow("negative timeout") << QStringList{"status", "--timeout", "-1"} << 2 << "--timeout";
    QTest::newRow("unknown option") << QStringList{"status", "--colour"} << 2 << "colour";
    // One byte is neither a short address of two bytes nor an extended one of eight.
    QTest::newRow("bad address") << QStringList{"frame", "mrf", "--dest", "01", "aa"} << 2 << "--dest";
    QTest::newRow("missing file") << QStringList{"config", missing} << 4 << "cannot read";
    QTest::newRow("not json") << QStringList{"config", notJson} << 4 << "not valid JSON";
    QTest::newRow("json array") << QStringList{"config", array} << 4 << "JSON object";
    QTest::newRow("no lora section") << QStringList{"config", noLora} << 4 << "\"lora\" is missing";
    QTest::newRow("channel out of range") << QStringList{"config", badChannel} << 4 << "mrf.channel 5 is outside 11..26";
}

// Runs each row against the live gateway and checks that the client gave up before connecting, by
// counting the connections the gateway has logged.
void TestClient::rejectsBadInputWithoutContact()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const QByteArray logBefore = gw.output;
    const Result result = run(withUrl(args));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    QVERIFY(result.out.isEmpty());
    // A connection line still on its way from the gateway needs a moment to arrive. Compared at
    // once, the counts could agree just because the log was read too early.
    QTest::qWait(50);
    // The counts are compared rather than the logs, as the gateway may write other lines in the
    // meantime.
    QCOMPARE(gw.output.count("New connection"), logBefore.count("New connection"));
}

void TestClient::reportsUnreachableGateway()
{
    // A port that was free a moment ago has no listener, so the connection is refused at once
    // instead of running into a time-out.
    const quint16 closedPort = freeLocalPort();
    QVERIFY(closedPort != 0);
    for (const QString& command : {QStringLiteral("status"), QStringLiteral("watch")}) {
        const Result result = run({command, "--url", QStringLiteral("ws://127.0.0.1:%1").arg(closedPort)});
        QCOMPARE(result.exitCode, 3);
        QVERIFY2(result.err.contains("cannot reach the gateway"), result.err.constData());
    }

    // A gateway that closes the connection before it greets the client is no gateway without
    // JSON mode: the client reports the closing.
    GatewayProcess guarded;
    // Port 0 lets the system choose a free port; guarded.port() then tells which one it became,
    // with 0 for failure.
    guarded.set(QStringLiteral("TOVIRA_LISTEN"), QStringLiteral("127.0.0.1:0"));
    // The client is given no token, so a gateway that expects the one in this file closes the
    // connection.
    guarded.set(QStringLiteral("TOVIRA_TOKENS_FILE"), writeFile(QStringLiteral("tokens"), "not-the-clients\n"));
    guarded.start(QStringLiteral(STANDIN_GATEWAY));
    const quint16 port = guarded.port();
    QVERIFY(port != 0);
    const QStringList url{QStringLiteral("--url"), QStringLiteral("ws://127.0.0.1:%1").arg(port)};
    // Config and send --wait are the commands that end with code 1 at a gateway without JSON mode.
    // Having them here shows that a closed connection is told apart from that case and gives code
    // 3.
    for (const QStringList& command : {QStringList{"status"}, QStringList{"config", path(QStringLiteral("valid.json"))},
                                       QStringList{"send", "--wait", "lora", "0030003161"}, QStringList{"watch"}}) {
        const Result result = run(url + command);
        QCOMPARE(result.exitCode, 3);
        // 1008 is the WebSocket close code for a policy violation. The client has to pass the code
        // on in its message.
        QVERIFY2(result.err.contains("(1008: "), result.err.constData());
    }
}

// Uses Client instead of run(), because the frames have to be sent while the watch is still
// running and run() returns only after the process has ended.
void TestClient::speaksBinaryToAGatewayWithoutJsonMode()
{
    // A gateway of before JSON mode: it answers in binary and never greets a client.
    FakeGateway old;
    QVERIFY(old.listen() != 0);
    const QStringList url{QStringLiteral("--url"), old.url()};
    // Side by side: each waits for a hello that never comes.
    Client watch(url + QStringList{"watch", "--count", "2", "--timeout", "60"});
    Client status(url + QStringList{"status"});
    Client config(url + QStringList{"config", path(QStringLiteral("valid.json"))});
    Client send(url + QStringList{"send", "--wait", "lora", "0030003161"});
    // Frames sent before the watch is registered would not reach it, and it would wait for its
    // count of two until the time-out.
    QVERIFY(watch.started());
    // The content of a receive message is one byte for the radio type followed by the frame.
    old.sendToClients(WireProtocol::message(WireProtocol::Tag::Receive, char(Radio::MRF) + ShortRx));
    old.sendToClients(WireProtocol::message(WireProtocol::Tag::Receive, char(Radio::LoRa) + QByteArray::fromHex("00310030") + "hi"));
    for (Client* client : {&watch, &status, &config, &send})
        QTRY_VERIFY_WITH_TIMEOUT(client->finished(), Deadline);

    // What can do without JSON mode does, with what the binary protocol tells.
    QCOMPARE(status.exitCode(), 0);
    // Just the overall state is printed: the promiscuous line and the line for each radio, which a
    // JSON gateway's status has, are absent.
    QCOMPARE(status.out, QByteArray("open\n"));
    QVERIFY2(status.err.contains("does not speak JSON mode"), status.err.constData());
    QCOMPARE(watch.exitCode(), 0);
    QCOMPARE(watch.lines().size(), 2);
    // LQI 0x50 is printed as 80, and the raw RSSI byte 0x80 is converted to -62 dBm.
    QVERIFY2(watch.lines().at(0).endsWith(" lqi=80 rssi=-62dBm fcs=ok"), watch.out.constData());
    // The line ends with the payload because no signal strength came with the frame; a LoRa line
    // received in JSON mode ends with rssi.
    QVERIFY2(watch.lines().at(1).endsWith(" payload=6869 \"hi\""), watch.out.constData());
    // What cannot says so and sends nothing.
    for (Client* client : {&config, &send}) {
        QCOMPARE(client->exitCode(), 1);
        QVERIFY2(client->err.contains("does not speak JSON mode") && client->err.contains("nothing sent"),
                 client->err.constData());
        QVERIFY(client->out.isEmpty());
    }
    // Checks the claim of "nothing sent" at the receiving end: neither a configuration nor a
    // command has arrived.
    QVERIFY(old.receivedWithTag(WireProtocol::Tag::ConfigWrite).isEmpty());
    QVERIFY(old.receivedWithTag(WireProtocol::Tag::Command).isEmpty());
}

void TestClient::printsVersionsAndHelp()
{
    const Result version = run({"--version"});
    QCOMPARE(version.exitCode, 0);
    // Two numbers and an optional suffix without spaces, alone on one line. The pattern leaves the
    // version itself open, so a new release does not break the test.
    QVERIFY2(QRegularExpression(QStringLiteral("^tovira-client \\d+\\.\\d+\\S*\n$")).match(QString::fromLatin1(version.out)).hasMatch(),
             version.out.constData());

    // The dongle stand-in's control tool: help is no error, a missing socket is named.
    const Result help = run(QStringLiteral(FAKEHID_CTL), {"--help"});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.startsWith("usage: tovira-fakehid-ctl"));
    // A process of its own rather than run(), which offers no way to change the environment.
    QProcess ctl;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without this, a socket path inherited from the caller's environment would hide the error
    // that is tested.
    env.remove(QStringLiteral("TOVIRA_FAKEHID_CONTROL"));
    ctl.setProcessEnvironment(env);
    ctl.start(QStringLiteral(FAKEHID_CTL), {"status"});
    QVERIFY(ctl.waitForFinished(Deadline));
    QCOMPARE(ctl.exitCode(), 2);
    const QByteArray err = ctl.readAllStandardError();
    QVERIFY2(err.contains("TOVIRA_FAKEHID_CONTROL") && err.contains("-s SOCKET"), err.constData());
}

// Each row gives the client's arguments and the exact hex it must print. The fixed frames are
// written out by hand, the others are built with WirelessPacket.
void TestClient::buildsFramesInTheDongleForms_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("hex");
    // The same options give both forms. The transmit form starts with header length 0b (11) and
    // frame length 0d (13, header and payload); the receive form starts with 0f (15), as the two
    // FCS bytes are counted there.
    const QStringList shortFrame{"--pan", "3412", "--dest", "ffff", "--src", "0100", "--seq", "7", "aabb"};
    QTest::newRow("mrf transmit form") << QStringList{"frame", "mrf"} + shortFrame << ShortTx.toHex();
    // LQI is given in hex and RSSI in decimal (128 is 0x80), so the row covers both notations.
    QTest::newRow("mrf receive form") << QStringList{"frame", "mrf", "--rx", "--lqi", "0x50", "--rssi", "128"} + shortFrame
                                      << ShortRx.toHex();
    // The two words after --text must be joined by one space to give the 8-byte payload "long
    // one".
    QTest::newRow("mrf extended addresses")
        << QStringList{"frame", "mrf", "--rx", "--lqi", "17", "--rssi", "34", "--pan", "3412", "--seq", "200",
                       "--dest", "000000feffa30400", "--src", "0102030405060708", "--text", "long", "one"}
        << longAddressRx().toHex();
    QTest::newRow("lora") << QStringList{"frame", "lora", "--src", "0030", "--dest", "0031", "--text", "hi"}
                          << QByteArray("003000316869");

    // With a configuration the radio's own PAN and address are the defaults: its short
    // address as sender, as receiver with --rx, its MAC when the other end is extended.
    const QString config = path(QStringLiteral("valid.json"));
    // Builds the expected frame; the length of dest selects long or short addresses, 8 bytes or 2.
    // The sequence number is left at the packet's default, so the client has to use the same one
    // when --seq is not given. With rx, ff c8 is what the client must append when neither --lqi
    // nor --rssi is given.
    const auto mrf = [](const char* dest, const char* src, bool rx) {
        WirelessPacket packet(QByteArray::fromHex(dest).size() == 8 ? WirelessPacket::LongAddress
                                                                    : WirelessPacket::ShortAddress);
        packet.destPan = packet.srcPan = QByteArray::fromHex("3412");
        packet.destMac = QByteArray::fromHex(dest);
        packet.srcMac = QByteArray::fromHex(src);
        packet.payload = QByteArray::fromHex("aabb");
        return (rx ? packet.toRXBytes() + QByteArray::fromHex("ffc8") : packet.toTXBytes()).toHex();
    };
    // The short address 0x3000 from the configuration becomes 00 30 on the wire, and the
    // destination defaults to ffff, the broadcast address.
    QTest::newRow("mrf from the configuration") << QStringList{"frame", "mrf", "--config", config, "aabb"}
                                                << mrf("ffff", "0030", false);
    // With --rx the configured radio is the receiver: 0030 moves to the destination and the sender
    // becomes 0000.
    QTest::newRow("mrf received by the configured radio")
        << QStringList{"frame", "mrf", "--rx", "--config", config, "aabb"} << mrf("0030", "0000", true);
    QTest::newRow("mrf from the configured MAC")
        << QStringList{"frame", "mrf", "--config", config, "--dest", "0102030405060708", "aabb"}
        << mrf("0102030405060708", "000000feffa30400", false);
    // The --src value 0900 has to replace the configured 0030.
    QTest::newRow("mrf options win over the configuration")
        << QStringList{"frame", "mrf", "--config", config, "--pan", "3412", "--src", "0900", "aabb"}
        << mrf("ffff", "0900", false);
    QTest::newRow("lora from the configuration") << QStringList{"frame", "lora", "--config", config, "--dest", "0031", "61"}
                                                 << QByteArray("0030003161");
}

void TestClient::buildsFramesInTheDongleForms()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, hex);
    // Run without --url, because building a frame takes no gateway.
    const Result result = run(args);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, hex + '\n');
}

// Holds only before the first configuration is sent, so this test has to stay ahead of
// configOpensTheRadios.
void TestClient::answersWhileTheGatewayIsClosed()
{
    const Result version = run(withUrl({"version"}));
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out, QByteArray("2\n"));

    const Result status = run(withUrl({"status"}));
    QCOMPARE(status.exitCode, 0);
    QCOMPARE(status.out, QByteArray("closed\npromiscuous off\nmrf: not attached, queue 0, not configured\n"
                                    "lora: not attached, queue 0, not configured\n"));
    QVERIFY2(status.err.isEmpty(), status.err.constData());

    // Requests that a closed gateway drops say so, with the exit code for it.
    for (const QStringList& request : {QStringList{"promiscuous", "on"}, QStringList{"send", "lora", "0030003161"}}) {
        // Code 6 stands for a request that reached the gateway but was not carried out, unlike 3,
        // where there is no connection.
        const Result refused = run(withUrl(request));
        QCOMPARE(refused.exitCode, 6);
        QVERIFY2(refused.err.contains("no open radio"), refused.err.constData());
        QVERIFY(refused.out.isEmpty());
    }

    // A watch that waits for frames that never come times out; one without a count just ends.
    const Result counted = run(withUrl({"watch", "--count", "1", "--timeout", "1"}));
    QCOMPARE(counted.exitCode, 5);
    QVERIFY2(counted.err.contains("gateway closed"), counted.err.constData());
    const Result timed = run(withUrl({"watch", "--timeout", "1"}));
    QCOMPARE(timed.exitCode, 0);
    QVERIFY(timed.out.isEmpty());
}

// Sends the first valid configuration and follows it to both radios. Later tests need the open
// gateway that this one leaves behind.
void TestClient::configOpensTheRadios()
{
    const Result config = run(withUrl({"config", "--timeout", "60", path(QStringLiteral("valid.json"))}));
    QCOMPARE(config.exitCode, 0);
    QCOMPARE(config.out, QByteArray("open\n"));
    QTRY_VERIFY_WITH_TIMEOUT(!gw.module->setrfCommands().isEmpty(), Deadline);
    // The command must carry the lora settings one by one: power 14 as PWR, bandwidth 9 as BW and
    // so on. The last command is taken, as the module may have received more than one.
    QVERIFY(gw.module->setrfCommands().last().startsWith("SETRF FREQ=868000000;PWR=14;BW=9;SF=7;CR=1;PRL=8;"));
    QTRY_VERIFY_WITH_TIMEOUT(gw.output.contains("Device attached \"USB device\""), Deadline);
    // Each radio with the section of the configuration it runs with.
    const QString status = QString::fromUtf8(run(withUrl({"status"})).out);
    // The settings are matched in alphabetical order, the order in which QJsonObject writes its
    // keys. Gaps are written as [^\n]* so that a match cannot run over into the next radio's line.
    const QRegularExpression lines(QStringLiteral(
        "^open\npromiscuous off\n"
        "mrf: attached, queue 0, config \\{[^\n]*\"address\":12288,\"channel\":11,[^\n]*\"pan\":4660,[^\n]*\\}\n"
        "lora: attached, port \\S+, queue 0, config \\{[^\n]*\"address\":\"0030\",[^\n]*\"frequency\":868000000,[^\n]*\\}\n$"));
    QVERIFY2(lines.match(status).hasMatch(), qPrintable(status));
}

void TestClient::promiscuousReachesTheDongle()
{
    const Result on = run(withUrl({"promiscuous", "on"}));
    QCOMPARE(on.exitCode, 0);
    QCOMPARE(on.out, QByteArray("promiscuous on\n"));
    // Checked at the dongle itself and polled, so that the client's own output is not taken as
    // proof that the register was written.
    QTRY_VERIFY_WITH_TIMEOUT(gw.dongle("status").contains("register0=1"), Deadline);
    // Also puts the dongle back into its normal mode for the tests that follow.
    const Result off = run(withUrl({"promiscuous", "off"}));
    QCOMPARE(off.exitCode, 0);
    QCOMPARE(off.out, QByteArray("promiscuous off\n"));
    QTRY_VERIFY_WITH_TIMEOUT(gw.dongle("status").contains("register0=0"), Deadline);
}

void TestClient::sendHandsFramesToTheRadios()
{
    // Empties the dongle's list of frames, so that the one found below must come from this test.
    QCOMPARE(gw.dongle("clear"), QByteArray("ok"));
    // The bytes of ShortTx with spaces in between, which the client has to accept.
    const Result mrf = run(withUrl({"send", "mrf", "0b 0d 01 88 07 34 12 ff ff 34 12 01 00 aa bb"}));
    QCOMPARE(mrf.exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(gw.dongle("frames").contains(ShortTx.toHex()), Deadline);

    // Earlier requests stay in the module's list, so the new ones are found by their position
    // after this count.
    const int before = gw.module->transmitRequests().size();
    QCOMPARE(run(withUrl({"send", "lora", "00300031" + QByteArray("one").toHex()})).exitCode, 0);
    // Type 2 selects the LoRa radio by number; both spellings must end at the same module.
    QCOMPARE(run(withUrl({"send", "--type", "2", "00300031" + QByteArray("two").toHex()})).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(gw.module->transmitRequests().size(), before + 2, Deadline);
    // The first two bytes of a request are not compared. What follows is the destination 0031 and
    // the payload.
    QCOMPARE(gw.module->transmitRequests().at(before).mid(2), QByteArray::fromHex("0031") + "one");
    QCOMPARE(gw.module->transmitRequests().at(before + 1).mid(2), QByteArray::fromHex("0031") + "two");
}

// Both output columns are regular expressions. "^$" requires that nothing was printed, whereas a
// pattern without anchors may match anywhere in the text.
void TestClient::exitCodesFollowTheGatewaysAnswers_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // patterns
    QTest::addColumn<QString>("err");

    const QStringList config{"config", path(QStringLiteral("valid.json"))};
    const QStringList sendMrf{"send", "--wait", "mrf", QString::fromLatin1(ShortTx.toHex())};
    const QStringList sendLora{"send", "--wait", "lora", "00300031" + QByteArray("wait").toHex()};
    const QString sent = QStringLiteral("^queued\nsent \\(\\d+\\.\\d ms on air\\)\n$");
    QTest::newRow("config: every radio settles") << Fault::None << config << 0 << "^open\n$" << "^$";
    // The lookahead after the semicolon fails if lora is named later on that line, so the message
    // must blame the mrf radio alone.
    QTest::newRow("config: no dongle") << Fault::DongleUnplugged << config << 6 << "^open\n$"
                                       << "not every radio settled with it; (?!.*lora).*\\bmrf\\b";
    QTest::newRow("send --wait: mrf sent") << Fault::None << sendMrf << 0 << sent << "^$";
    QTest::newRow("send --wait: lora sent") << Fault::None << sendLora << 0 << sent << "^$";
    // No "queued" line comes first here: a frame for a closed radio is refused before it enters a
    // queue.
    QTest::newRow("send --wait: mrf closed") << Fault::DongleUnplugged << sendMrf << 6 << "^failed: RADIO_CLOSED\n$"
                                             << "^$";
    QTest::newRow("send --wait: the module answers an error")
        << Fault::ModuleAnswersError << sendLora << 6 << "^queued\nfailed: RADIO_ERROR\n$" << "^$";
    // The module replies after 3000 ms but the client waits 1 second, so it sees the frame queued
    // and gives up with code 5 before the outcome is known.
    QTest::newRow("send --wait: no outcome in time") << Fault::ModuleSlow << sendLora + QStringList{"--timeout", "1"}
                                                     << 5 << "^queued\n$" << "time-out waiting for the frame's outcome";
}

void TestClient::exitCodesFollowTheGatewaysAnswers()
{
    QFETCH(Fault, fault);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    if (fault == Fault::DongleUnplugged) {
        QCOMPARE(gw.dongle("unplug"), QByteArray("ok"));
        // The gateway needs time to notice the missing dongle. Run earlier, the client could still
        // find the radio attached and get another answer.
        QTRY_VERIFY_WITH_TIMEOUT(run(withUrl({"status"})).out.contains("\nmrf: not attached,"), Deadline);
    }
    if (fault == Fault::ModuleAnswersError)
        gw.module->setFailMode(LoRaModuleSimulator::FailMode::Error, 1);
    if (fault == Fault::ModuleSlow)
        gw.module->setReplyDelay(3000);
    const Result result = run(withUrl(args));
    // The faults are undone before the result is checked, because a failed check returns from the
    // function and would leave them in place for the following rows. This is done for each row,
    // whichever fault it had.
    QCOMPARE(gw.dongle("plug"), QByteArray("ok"));
    gw.module->setReplyDelay(0);
    gw.module->setFailMode(LoRaModuleSimulator::FailMode::Off);
    // The next test finds the radios as this one found them: a frame that is still on its way
    // (or that made the gateway drop the module) has had its outcome once another is sent.
    QTRY_VERIFY_WITH_TIMEOUT(radiosIdle() && run(withUrl({"send", "--wait", "lora", "0030003170"})).exitCode == 0,
                             60000);
    QVERIFY2(QRegularExpression(out).match(QString::fromUtf8(result.out)).hasMatch(), result.out.constData());
    QVERIFY2(QRegularExpression(err).match(QString::fromUtf8(result.err)).hasMatch(), result.err.constData());
    // Compared after the outputs, so a failure shows first what the client printed.
    QCOMPARE(result.exitCode, exitCode);
}

void TestClient::watchPrintsDecodedFramesUntilStopped()
{
    Client watch(withUrl({"watch"}));
    QVERIFY(watch.started());
    QVERIFY(gw.dongle("rx " + ShortRx.toHex()).startsWith("ok"));
    // Waits for the first frame's line before the second frame is injected.
    QTRY_VERIFY_WITH_TIMEOUT(watch.out.contains(" MRF "), Deadline);
    gw.module->injectReception(QByteArray::fromHex("00310030") + "hello", -42);
    QTRY_VERIFY_WITH_TIMEOUT(watch.out.contains("\"hello\""), Deadline);
    watch.process.terminate();
    QTRY_VERIFY_WITH_TIMEOUT(watch.finished(), Deadline);
    // exitCode() gives -1 for a process that ended abnormally, so 0 shows that the client handled
    // the request to terminate and left in an orderly way.
    QCOMPARE(watch.exitCode(), 0);

    // The frame control is printed as a number, 0x8801, from the bytes 01 88, low byte first. PANs
    // and addresses keep their order on the wire, hence 3412 for PAN 0x1234.
    const QRegularExpression mrfLine(
        QStringLiteral("^(\\S+) MRF 0f0188073412ffff34120100aabb26e75080 \\| fc=0x8801 data seq=7 dst=3412/ffff "
                       "src=3412/0100 payload=aabb lqi=80 rssi=-62dBm fcs=ok$"));
    const QRegularExpression loraLine(
        QStringLiteral("^\\S+ LoRa 0031003068656c6c6f \\| src=0031 dst=0030 payload=68656c6c6f \"hello\" rssi=-42dBm$"));
    int mrfLines = 0;
    int loraLines = 0;
    for (const QByteArray& line : watch.lines()) {
        const QRegularExpressionMatch match = mrfLine.match(QString::fromUtf8(line));
        if (match.hasMatch()) {
            ++mrfLines;
            QVERIFY(QDateTime::fromString(match.captured(1), Qt::ISODateWithMs).isValid());
        }
        // Lines that match neither pattern are passed over; what counts is that each injected
        // frame was printed exactly once.
        loraLines += loraLine.match(QString::fromUtf8(line)).hasMatch() ? 1 : 0;
    }
    QVERIFY2(mrfLines == 1 && loraLines == 1, watch.out.constData());
}

void TestClient::watchWritesJsonAndPcap()
{
    const QString pcapPath = path(QStringLiteral("capture.pcap"));
    const QByteArray longRx = longAddressRx();
    Client watch(withUrl({"watch", "--json", "--pcap", pcapPath, "--radio", "mrf", "--count", "2", "--timeout", "60"}));
    QVERIFY(watch.started());
    // Taken before the frames are sent, as the lower limit for the time stamps in the capture.
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    // A LoRa frame in between: filtered out of the lines, and never in the capture.
    gw.module->injectReception(QByteArray::fromHex("00310030") + "skip me", -50);
    QVERIFY(gw.dongle("rx " + ShortRx.toHex()).startsWith("ok"));
    // The second frame is sent after the first has been printed, which fixes the order of both the
    // lines and the capture records.
    QTRY_VERIFY_WITH_TIMEOUT(watch.out.contains('\n'), Deadline);
    QVERIFY(gw.dongle("rx " + longRx.toHex()).startsWith("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(watch.finished(), Deadline);
    QCOMPARE(watch.exitCode(), 0);

    const QList<QByteArray> lines = watch.lines();
    QCOMPARE(lines.size(), 2);
    QJsonParseError error;
    const QJsonObject first = QJsonDocument::fromJson(lines.at(0), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(first.value("radio").toString(), QStringLiteral("MRF"));
    QCOMPARE(first.value("type").toInt(), 1);
    QCOMPARE(first.value("bytes").toString().toLatin1(), ShortRx.toHex());
    // The report of before, byte for byte, whichever protocol the frame came by.
    const QDateTime time = QDateTime::fromString(first.value("time").toString(), Qt::ISODateWithMs);
    QVERIFY(time.isValid());
    // The expected line can be rebuilt from the time it contains, because the report holds the
    // time to the millisecond and nothing is lost in reading it back.
    QCOMPARE(lines.at(0), QJsonDocument(FrameJson::report(time, Radio::MRF, ShortRx)).toJson(QJsonDocument::Compact));
    const QJsonObject decoded = first.value("decoded").toObject();
    QCOMPARE(decoded.value("frameControl").toString(), QStringLiteral("8801"));
    QCOMPARE(decoded.value("seq").toInt(), 7);
    QCOMPARE(decoded.value("destPan").toString(), QStringLiteral("3412"));
    QCOMPARE(decoded.value("destAddr").toString(), QStringLiteral("ffff"));
    QCOMPARE(decoded.value("srcAddr").toString(), QStringLiteral("0100"));
    QCOMPARE(decoded.value("payload").toString(), QStringLiteral("aabb"));
    QCOMPARE(decoded.value("lqi").toInt(), 0x50);
    QCOMPARE(decoded.value("rssi").toInt(), 0x80);
    QCOMPARE(decoded.value("fcsOk").toBool(), true);
    const QJsonObject second = QJsonDocument::fromJson(lines.at(1)).object().value("decoded").toObject();
    // The long frame differs from the short one in the address modes: cc01 has both set to 3,
    // extended, where 8801 has both set to 2, short.
    QCOMPARE(second.value("frameControl").toString(), QStringLiteral("cc01"));
    QCOMPARE(second.value("srcAddr").toString(), QStringLiteral("0102030405060708"));
    QCOMPARE(second.value("text").toString(), QStringLiteral("long one"));

    QFile file(pcapPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    quint32 linkType = 0;
    QList<PcapRecord> records;
    QVERIFY(readPcap(file.readAll(), linkType, records));
    // 195 is the pcap link type for IEEE 802.15.4 frames that include their FCS.
    QCOMPARE(linkType, quint32(195));
    QCOMPARE(records.size(), 2);
    // The frame as it went over the air: no length byte, no LQI and RSSI, FCS kept.
    QCOMPARE(records.at(0).data, ShortRx.mid(1, 15));
    QCOMPARE(records.at(1).data, longRx.mid(1, quint8(longRx.at(0))));
    // Allows for a clock that is set back slightly and for a slow run, but catches a time stamp
    // that is zero or in the wrong unit.
    QVERIFY(records.at(0).seconds >= start - 5 && records.at(0).seconds <= start + 600);
}

// The node beside the module answers a frame from 0030 to 0031 with "ack:" and the same payload,
// addresses exchanged. The watch must be running before the frame is sent, or the answer could go
// by unseen.
void TestClient::watchSeesTheRemoteNodeAnswer()
{
    Client watch(withUrl({"watch", "--radio", "lora"}));
    QVERIFY(watch.started());
    const Result send = run(withUrl({"send", "lora", "00300031" + QByteArray("ping").toHex()}));
    QCOMPARE(send.exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(watch.out.contains("\"ack:ping\""), Deadline);
    watch.process.terminate();
    QTRY_VERIFY_WITH_TIMEOUT(watch.finished(), Deadline);
    QCOMPARE(watch.exitCode(), 0);
    QVERIFY2(watch.out.contains(" LoRa 00310030" + QByteArray("ack:ping").toHex() + " | src=0031 dst=0030 "),
             watch.out.constData());
    QVERIFY(!watch.out.contains(" MRF "));
}

void TestClient::configIsInEffectWhenItReturns()
{
    // Each configuration makes both radios detach and come back with it; a frame handed
    // over as soon as config has returned must find its radio there.
    const int before = gw.module->transmitRequests().size();
    // Repeated because a radio that is not ready yet would lose a frame only now and then; a
    // single round could pass by luck.
    for (int i = 0; i < 20; ++i) {
        const Result config = run(withUrl({"config", path(QStringLiteral("valid.json"))}));
        QCOMPARE(config.exitCode, 0);
        QCOMPARE(config.out, QByteArray("open\n"));
        // The payload is the round's number as decimal text, so round 12 sends 31 32 and each
        // frame can be told from the others.
        const Result send = run(withUrl({"send", "lora", "00300031" + QByteArray::number(i).toHex()}));
        QVERIFY2(send.exitCode == 0, send.err.constData());
    }
    // Exactly 20 more requests: a lost frame and one sent twice both make the count wrong.
    QTRY_COMPARE_WITH_TIMEOUT(gw.module->transmitRequests().size(), before + 20, Deadline);
    // Skips four bytes, two more than the comparison in sendHandsFramesToTheRadios, so the
    // destination is left out and the payload alone shows that the order was kept.
    for (int i = 0; i < 20; ++i)
        QCOMPARE(gw.module->transmitRequests().at(before + i).mid(4), QByteArray::number(i));
}

void TestClient::watchEndsWhenTheGatewayGoes()
{
    Client watch(withUrl({"watch"}));
    QVERIFY(watch.started());
    // Leaves no gateway for later tests, so this one has to remain the last.
    gw.stop();
    QTRY_VERIFY_WITH_TIMEOUT(watch.finished(), Deadline);
    // The same code as for a gateway that was never reached; the message tells the two cases
    // apart.
    QCOMPARE(watch.exitCode(), 3);
    QVERIFY2(watch.err.contains("connection lost"), watch.err.constData());
}

// Creates a QCoreApplication, whose event loop the processes and sockets need, without requiring a
// display.
QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
