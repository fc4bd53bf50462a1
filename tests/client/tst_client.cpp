// tovira-client, the real binary, against a real gateway whose radios are the
// dongle stand-in (linked into the gateway) and LoRa module simulators (in this
// process): one simulator is the gateway's module, a second one on the same
// simulated channel is a remote node that answers what it hears.

#include "loramodulesimulator.h"
#include "mrf/wirelesspacket.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

constexpr int Deadline = 30000;

struct Result
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A client that runs alongside the test (watch), with its output collected as it comes.
class Client
{
public:
    explicit Client(const QStringList& args)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { out += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] { err += process.readAllStandardError(); });
        process.start(QStringLiteral(CLIENT_BINARY), args);
    }
    ~Client()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool finished() const { return process.state() == QProcess::NotRunning; }
    int exitCode() const { return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1; }
    QList<QByteArray> lines() const { return out.trimmed().isEmpty() ? QList<QByteArray>() : out.trimmed().split('\n'); }

    QProcess process;
    QByteArray out;
    QByteArray err;
};

Result run(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(CLIENT_BINARY), args);
    if (!process.waitForFinished(90000)) {
        process.kill();
        process.waitForFinished(5000);
        return Result{};
    }
    return Result{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                  process.readAllStandardOutput(), process.readAllStandardError()};
}

// The reference frame: short addresses, PAN 1234, seq 7, payload aa bb, LQI 0x50, RSSI 0x80.
const QByteArray ShortRx = QByteArray::fromHex("0f0188073412ffff34120100aabb26e75080");
const QByteArray ShortTx = QByteArray::fromHex("0b0d0188073412ffff34120100aabb");

QByteArray longAddressRx()
{
    WirelessPacket packet(WirelessPacket::LongAddress);
    packet.seqNumber = 200;
    packet.destPan = QByteArray::fromHex("3412");
    packet.srcPan = packet.destPan;
    packet.destMac = QByteArray::fromHex("000000feffa30400");
    packet.srcMac = QByteArray::fromHex("0102030405060708");
    packet.payload = QByteArray("long one");
    return packet.toRXBytes() + char(0x11) + char(0x22);
}

struct PcapRecord
{
    quint32 seconds = 0;
    QByteArray data;
};

// Reads a little-endian pcap file; false when its header or a record is malformed.
bool readPcap(const QByteArray& bytes, quint32& linkType, QList<PcapRecord>& records)
{
    if (bytes.size() < 24 || qFromLittleEndian<quint32>(bytes.constData()) != 0xa1b2c3d4
        || qFromLittleEndian<quint16>(bytes.constData() + 4) != 2 || qFromLittleEndian<quint16>(bytes.constData() + 6) != 4)
        return false;
    linkType = qFromLittleEndian<quint32>(bytes.constData() + 20);
    int at = 24;
    while (at < bytes.size()) {
        if (bytes.size() - at < 16)
            return false;
        const quint32 microseconds = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
        const quint32 included = qFromLittleEndian<quint32>(bytes.constData() + at + 8);
        const quint32 original = qFromLittleEndian<quint32>(bytes.constData() + at + 12);
        if (microseconds >= 1000000 || included != original || bytes.size() - at - 16 < int(included))
            return false;
        records.append(PcapRecord{qFromLittleEndian<quint32>(bytes.constData() + at), bytes.mid(at + 16, int(included))});
        at += 16 + int(included);
    }
    return true;
}

} // namespace

class TestClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void rejectsBadInputWithoutContact_data();
    void rejectsBadInputWithoutContact();
    void reportsUnreachableGateway();
    void buildsFramesInTheDongleForms_data();
    void buildsFramesInTheDongleForms();
    void answersWhileTheGatewayIsClosed();
    void configOpensTheRadios();
    void promiscuousReachesTheDongle();
    void sendHandsFramesToTheRadios();
    void watchPrintsDecodedFramesUntilStopped();
    void watchWritesJsonAndPcap();
    void watchSeesTheRemoteNodeAnswer();
    // Reconfigures the radios, which may leave them closed a while: runs last but one.
    void configWhileOpenEndsAtOnce();
    void watchEndsWhenTheGatewayGoes();

private:
    QString path(const QString& name) const { return dir.filePath(name); }
    QString writeFile(const QString& name, const QByteArray& content);
    QStringList withUrl(QStringList args) const { return QStringList{QStringLiteral("--url"), url} + args; }
    // One command to the dongle stand-in's control socket; its reply line.
    QByteArray dongle(const QByteArray& command);
    bool startWatch(Client& watch);

    QTemporaryDir dir;
    std::unique_ptr<LoRaModuleSimulator> module;
    std::unique_ptr<LoRaModuleSimulator> remote;
    QProcess gateway;
    QByteArray gatewayLog;
    QString url;
};

QString TestClient::writeFile(const QString& name, const QByteArray& content)
{
    QFile file(path(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    return file.fileName();
}

QByteArray TestClient::dongle(const QByteArray& command)
{
    QLocalSocket socket;
    socket.connectToServer(path(QStringLiteral("hid.sock")));
    if (!socket.waitForConnected(5000))
        return QByteArray("no control socket");
    socket.write(command + '\n');
    while (!socket.canReadLine() && socket.waitForReadyRead(10000)) {
    }
    return socket.readLine().trimmed();
}

bool TestClient::startWatch(Client& watch)
{
    // The client says so once the gateway counts it among its receivers.
    return QTest::qWaitFor([&] { return watch.err.contains("watching") || watch.finished(); }, Deadline)
           && watch.err.contains("watching");
}

void TestClient::initTestCase()
{
    QVERIFY(dir.isValid());
    LoRaModuleSimulator::Options own;
    own.channelDir = path(QStringLiteral("channel"));
    own.linkPath = path(QStringLiteral("lora0"));
    module = std::make_unique<LoRaModuleSimulator>(own);
    QVERIFY2(module->start(), qPrintable(module->errorString()));
    LoRaModuleSimulator::Options other;
    other.channelDir = own.channelDir;
    other.address = QByteArray::fromHex("0031");
    other.answer = true;
    remote = std::make_unique<LoRaModuleSimulator>(other);
    QVERIFY2(remote->start(), qPrintable(remote->errorString()));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TOVIRA_LORA_PORTS"), module->portPath());
    env.insert(QStringLiteral("TOVIRA_FAKEHID_CONTROL"), path(QStringLiteral("hid.sock")));
    env.remove(QStringLiteral("TOVIRA_URL"));
    gateway.setProcessEnvironment(env);
    gateway.setProcessChannelMode(QProcess::MergedChannels);
    connect(&gateway, &QProcess::readyRead, this, [this] { gatewayLog += gateway.readAll(); });
    gateway.start(QStringLiteral(GATEWAY_BINARY), QStringList{QStringLiteral("0")});
    const QRegularExpression listening(QStringLiteral("Listening on: .* Port: (\\d+)"));
    QTRY_VERIFY_WITH_TIMEOUT(listening.match(QString::fromLatin1(gatewayLog)).hasMatch(), Deadline);
    const int port = listening.match(QString::fromLatin1(gatewayLog)).captured(1).toInt();
    QVERIFY2(port > 0, gatewayLog.constData());
    url = QStringLiteral("ws://127.0.0.1:%1").arg(port);
    QCOMPARE(dongle("status").left(2), QByteArray("ok"));

    writeFile(QStringLiteral("valid.json"), R"({
        "mrf":  {"mac": "000000feffa30400", "pan": 4660, "address": 12288, "channel": 11,
                 "receptionMode": 0, "frameControlFilter": 0},
        "lora": {"frequency": 868000000, "power": 14, "bandwidth": 9, "spreadingFactor": 7,
                 "codingRate": 1, "preambleLength": 8, "address": "0030"}})");
}

void TestClient::cleanupTestCase()
{
    if (gateway.state() != QProcess::NotRunning) {
        gateway.kill();
        gateway.waitForFinished(10000);
    }
    remote.reset();
    module.reset();
}

void TestClient::rejectsBadInputWithoutContact_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QString missing = path(QStringLiteral("missing.json"));
    const QString notJson = writeFile(QStringLiteral("notjson.json"), "{\"mrf\": {\"channel\": 11,}");
    const QString array = writeFile(QStringLiteral("array.json"), "[1, 2]");
    const QString noLora = writeFile(QStringLiteral("nolora.json"),
                                     R"({"mrf": {"mac": "000000feffa30400", "pan": 1, "address": 2, "channel": 11,
                                        "receptionMode": 0, "frameControlFilter": 0}})");
    const QString badChannel = writeFile(QStringLiteral("channel.json"),
                                         R"({"mrf": {"mac": "000000feffa30400", "pan": 1, "address": 2, "channel": 5,
                                            "receptionMode": 0, "frameControlFilter": 0},
                                            "lora": {"frequency": 868000000, "power": 14, "bandwidth": 9,
                                            "spreadingFactor": 7, "codingRate": 1, "preambleLength": 8,
                                            "address": "0030"}})");

    QTest::newRow("bad hex") << QStringList{"send", "mrf", "0b0d01zz"} << 2 << "bad hex";
    QTest::newRow("odd hex") << QStringList{"send", "lora", "003000313"} << 2 << "bad hex";
    QTest::newRow("no bytes") << QStringList{"send", "lora"} << 2 << "no frame bytes";
    QTest::newRow("unknown radio") << QStringList{"send", "zigbee", "aabb"} << 2 << "unknown radio";
    QTest::newRow("type too big") << QStringList{"send", "--type", "256", "aabb"} << 2 << "--type";
    QTest::newRow("not an mrf frame") << QStringList{"send", "mrf", "0102"} << 2 << "not an MRF transmit frame";
    QTest::newRow("lora without payload") << QStringList{"send", "lora", "00300031"} << 2 << "LoRa frame";
    QTest::newRow("unknown command") << QStringList{"fly"} << 2 << "unknown command";
    QTest::newRow("promiscuous maybe") << QStringList{"promiscuous", "maybe"} << 2 << "on or off";
    QTest::newRow("count zero") << QStringList{"watch", "--count", "0"} << 2 << "--count";
    QTest::newRow("negative timeout") << QStringList{"status", "--timeout", "-1"} << 2 << "--timeout";
    QTest::newRow("unknown option") << QStringList{"status", "--colour"} << 2 << "colour";
    QTest::newRow("bad address") << QStringList{"frame", "mrf", "--dest", "01", "aa"} << 2 << "--dest";
    QTest::newRow("missing file") << QStringList{"config", missing} << 4 << "cannot read";
    QTest::newRow("not json") << QStringList{"config", notJson} << 4 << "not valid JSON";
    QTest::newRow("json array") << QStringList{"config", array} << 4 << "JSON object";
    QTest::newRow("no lora section") << QStringList{"config", noLora} << 4 << "\"lora\" is missing";
    QTest::newRow("channel out of range") << QStringList{"config", badChannel} << 4 << "mrf.channel 5 is outside 11..26";
}

void TestClient::rejectsBadInputWithoutContact()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const QByteArray logBefore = gatewayLog;
    const Result result = run(withUrl(args));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    QVERIFY(result.out.isEmpty());
    QTest::qWait(50);
    QCOMPARE(gatewayLog.count("New connection"), logBefore.count("New connection"));
}

void TestClient::reportsUnreachableGateway()
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    for (const QString& command : {QStringLiteral("status"), QStringLiteral("watch")}) {
        const Result result = run({command, "--url", QStringLiteral("ws://127.0.0.1:%1").arg(closedPort)});
        QCOMPARE(result.exitCode, 3);
        QVERIFY2(result.err.contains("cannot reach the gateway"), result.err.constData());
    }
}

void TestClient::buildsFramesInTheDongleForms_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("hex");
    const QStringList shortFrame{"--pan", "3412", "--dest", "ffff", "--src", "0100", "--seq", "7", "aabb"};
    QTest::newRow("mrf transmit form") << QStringList{"frame", "mrf"} + shortFrame << ShortTx.toHex();
    QTest::newRow("mrf receive form") << QStringList{"frame", "mrf", "--rx", "--lqi", "0x50", "--rssi", "128"} + shortFrame
                                      << ShortRx.toHex();
    QTest::newRow("mrf extended addresses")
        << QStringList{"frame", "mrf", "--rx", "--lqi", "17", "--rssi", "34", "--pan", "3412", "--seq", "200",
                       "--dest", "000000feffa30400", "--src", "0102030405060708", "--text", "long", "one"}
        << longAddressRx().toHex();
    QTest::newRow("lora") << QStringList{"frame", "lora", "--src", "0030", "--dest", "0031", "--text", "hi"}
                          << QByteArray("003000316869");
}

void TestClient::buildsFramesInTheDongleForms()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, hex);
    const Result result = run(args);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, hex + '\n');
}

void TestClient::answersWhileTheGatewayIsClosed()
{
    const Result version = run(withUrl({"version"}));
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out, QByteArray("2\n"));

    const Result status = run(withUrl({"status"}));
    QCOMPARE(status.exitCode, 0);
    QCOMPARE(status.out, QByteArray("closed\n"));

    const Result promiscuous = run(withUrl({"promiscuous", "on"}));
    QCOMPARE(promiscuous.exitCode, 6);
    QVERIFY2(promiscuous.err.contains("no open radio"), promiscuous.err.constData());

    // A watch that waits for frames that never come times out; one without a count just ends.
    const Result counted = run(withUrl({"watch", "--count", "1", "--timeout", "1"}));
    QCOMPARE(counted.exitCode, 5);
    QVERIFY2(counted.err.contains("gateway closed"), counted.err.constData());
    const Result timed = run(withUrl({"watch", "--timeout", "1"}));
    QCOMPARE(timed.exitCode, 0);
    QVERIFY(timed.out.isEmpty());
}

void TestClient::configOpensTheRadios()
{
    const Result config = run(withUrl({"config", "--timeout", "60", path(QStringLiteral("valid.json"))}));
    QCOMPARE(config.exitCode, 0);
    QCOMPARE(config.out, QByteArray("open\n"));
    QTRY_VERIFY_WITH_TIMEOUT(!module->setrfCommands().isEmpty(), Deadline);
    QVERIFY(module->setrfCommands().last().startsWith("SETRF FREQ=868000000;PWR=14;BW=9;SF=7;CR=1;PRL=8;"));
    QTRY_VERIFY_WITH_TIMEOUT(gatewayLog.contains("Device attached \"USB device\""), Deadline);
    QCOMPARE(run(withUrl({"status"})).out, QByteArray("open\n"));
}

void TestClient::promiscuousReachesTheDongle()
{
    QCOMPARE(run(withUrl({"promiscuous", "on"})).exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(dongle("status").contains("register0=1"), Deadline);
    QCOMPARE(run(withUrl({"promiscuous", "off"})).exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(dongle("status").contains("register0=0"), Deadline);
}

void TestClient::sendHandsFramesToTheRadios()
{
    QCOMPARE(dongle("clear"), QByteArray("ok"));
    const Result mrf = run(withUrl({"send", "mrf", "0b 0d 01 88 07 34 12 ff ff 34 12 01 00 aa bb"}));
    QCOMPARE(mrf.exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(dongle("frames").contains(ShortTx.toHex()), Deadline);

    const int before = module->transmitRequests().size();
    QCOMPARE(run(withUrl({"send", "lora", "00300031" + QByteArray("one").toHex()})).exitCode, 0);
    QCOMPARE(run(withUrl({"send", "--type", "2", "00300031" + QByteArray("two").toHex()})).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(module->transmitRequests().size(), before + 2, Deadline);
    QCOMPARE(module->transmitRequests().at(before).mid(2), QByteArray::fromHex("0031") + "one");
    QCOMPARE(module->transmitRequests().at(before + 1).mid(2), QByteArray::fromHex("0031") + "two");
}

void TestClient::watchPrintsDecodedFramesUntilStopped()
{
    Client watch(withUrl({"watch"}));
    QVERIFY(startWatch(watch));
    QVERIFY(dongle("rx " + ShortRx.toHex()).startsWith("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(watch.out.contains(" MRF "), Deadline);
    module->injectReception(QByteArray::fromHex("00310030") + "hello", -42);
    QTRY_VERIFY_WITH_TIMEOUT(watch.out.contains("\"hello\""), Deadline);
    watch.process.terminate();
    QTRY_VERIFY_WITH_TIMEOUT(watch.finished(), Deadline);
    QCOMPARE(watch.exitCode(), 0);

    const QRegularExpression mrfLine(
        QStringLiteral("^(\\S+) MRF 0f0188073412ffff34120100aabb26e75080 \\| fc=0x8801 seq=7 dst=3412/ffff "
                       "src=3412/0100 payload=aabb lqi=80 rssi=128 fcs=ok$"));
    const QRegularExpression loraLine(
        QStringLiteral("^\\S+ LoRa 0031003068656c6c6f \\| src=0031 dst=0030 payload=68656c6c6f \"hello\"$"));
    int mrfLines = 0;
    int loraLines = 0;
    for (const QByteArray& line : watch.lines()) {
        const QRegularExpressionMatch match = mrfLine.match(QString::fromUtf8(line));
        if (match.hasMatch()) {
            ++mrfLines;
            QVERIFY(QDateTime::fromString(match.captured(1), Qt::ISODateWithMs).isValid());
        }
        loraLines += loraLine.match(QString::fromUtf8(line)).hasMatch() ? 1 : 0;
    }
    QVERIFY2(mrfLines == 1 && loraLines == 1, watch.out.constData());
}

void TestClient::watchWritesJsonAndPcap()
{
    const QString pcapPath = path(QStringLiteral("capture.pcap"));
    const QByteArray longRx = longAddressRx();
    Client watch(withUrl({"watch", "--json", "--pcap", pcapPath, "--radio", "mrf", "--count", "2", "--timeout", "60"}));
    QVERIFY(startWatch(watch));
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    // A LoRa frame in between: filtered out of the lines, and never in the capture.
    module->injectReception(QByteArray::fromHex("00310030") + "skip me", -50);
    QVERIFY(dongle("rx " + ShortRx.toHex()).startsWith("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(watch.out.contains('\n'), Deadline);
    QVERIFY(dongle("rx " + longRx.toHex()).startsWith("ok"));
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
    QVERIFY(QDateTime::fromString(first.value("time").toString(), Qt::ISODateWithMs).isValid());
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
    QCOMPARE(second.value("frameControl").toString(), QStringLiteral("cc01"));
    QCOMPARE(second.value("srcAddr").toString(), QStringLiteral("0102030405060708"));
    QCOMPARE(second.value("text").toString(), QStringLiteral("long one"));

    QFile file(pcapPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    quint32 linkType = 0;
    QList<PcapRecord> records;
    QVERIFY(readPcap(file.readAll(), linkType, records));
    QCOMPARE(linkType, quint32(195));
    QCOMPARE(records.size(), 2);
    // The frame as it went over the air: no length byte, no LQI and RSSI, FCS kept.
    QCOMPARE(records.at(0).data, ShortRx.mid(1, 15));
    QCOMPARE(records.at(1).data, longRx.mid(1, quint8(longRx.at(0))));
    QVERIFY(records.at(0).seconds >= start - 5 && records.at(0).seconds <= start + 600);
}

void TestClient::watchSeesTheRemoteNodeAnswer()
{
    Client watch(withUrl({"watch", "--radio", "lora"}));
    QVERIFY(startWatch(watch));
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

void TestClient::configWhileOpenEndsAtOnce()
{
    // The gateway does not answer a configuration while it is open; the client
    // still reports the state at once instead of waiting out its time-out.
    const Result again = run(withUrl({"config", "--timeout", "120", path(QStringLiteral("valid.json"))}));
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(again.out, QByteArray("open\n"));
}

void TestClient::watchEndsWhenTheGatewayGoes()
{
    Client watch(withUrl({"watch"}));
    QVERIFY(startWatch(watch));
    gateway.kill();
    QTRY_VERIFY_WITH_TIMEOUT(watch.finished(), Deadline);
    QCOMPARE(watch.exitCode(), 3);
    QVERIFY2(watch.err.contains("connection lost"), watch.err.constData());
}

QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
