// The MQTT bridge against a real mosquitto broker: gateways in processes of their own with
// the dongle stand-in linked in and a LoRa module simulator (in this process) each, and
// subscribers and publishers on the broker as applications would be.

#include "hostsfile.h"
#include "mosquittobroker.h"
#include "mqtttestclient.h"
#include "standingateway.h"

#include "devices/networkedhostdevice.h"
#include "mqtt/mqttcontract.h"
#include "mqtt/mqttsettings.h"
#include "hostdevice/common_enums.h"
#include "mrf/wirelesspacket.h"
#include "sniffer/framejson.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <memory>

namespace {

// Milliseconds, as the Qt wait functions take them. It bounds each wait and is not a delay: a wait
// ends as soon as its condition holds, so a large value costs time only when a test fails.
constexpr int Deadline = 30000;

// What a sanitizer reported in a gateway process (built with one in the sanitizer passes).
QByteArrayList sanitizerReports;

// Serves three ways: as the retained configuration published to a gateway, as the expected radio
// objects in openState(), and as the base of the altered configuration in
// brokerRestartKeepsAClientsConfiguration(), which replaces the frequency as text. The pan 4660 is
// 0x1234, the PAN of MrfRx, and the address 0030 is the one LoraRx goes to.
const QByteArray RadioConfig = R"({
    "mrf":  {"mac": "000000feffa30400", "pan": 4660, "address": 12288, "channel": 11,
             "receptionMode": 0, "frameControlFilter": 0},
    "lora": {"frequency": 868000000, "power": 14, "bandwidth": 9, "spreadingFactor": 7,
             "codingRate": 1, "preambleLength": 8, "address": "0030"}})";

// A received 802.15.4 frame as the dongle delivers it: short addresses, to ffff on PAN 1234,
// payload aa bb, link quality 0x50, signal strength 0x80.
const QByteArray MrfRx = QByteArray::fromHex("0f0188073412ffff34120100aabb26e75080");
// The same 13 bytes from 0188 to aabb as in MrfRx, but behind two leading bytes instead of one and
// without the four trailing ones.
const QByteArray MrfTx = QByteArray::fromHex("0b0d0188073412ffff34120100aabb");
// 0031 -> 0030, "ack:hi"
const QByteArray LoraRx = QByteArray::fromHex("0031003061636b3a6869");

// Received frames told apart by their payload.
QByteArray numberedMrfRx(int n)
{
    // The sequence number is one byte and wraps, so frame 299 gets 43. The text "frame 299" in the
    // payload is what identifies a frame beyond 255, and the tests read the number from there.
    WirelessPacket packet(WirelessPacket::ShortAddress);
    packet.seqNumber = quint8(n);
    // Low byte first, as the PAN and the addresses stand in MrfRx: 3412 is PAN 1234.
    packet.destPan = QByteArray::fromHex("3412");
    packet.srcPan = packet.destPan;
    packet.destMac = QByteArray::fromHex("ffff");
    packet.srcMac = QByteArray::fromHex("0100");
    packet.payload = "frame " + QByteArray::number(n);
    // The two bytes added are the link quality and signal strength that also end MrfRx.
    return packet.toRXBytes() + char(0x50) + char(0x80);
}

// Builds for example tovira/gw-main/rx/mrf. The first level is the default prefix that
// readsBrokerUrls() checks, so it fits only gateways started without a TOVIRA_MQTT_PREFIX.
QString topic(const QString& id, const QString& suffix)
{
    return QStringLiteral("tovira/%1/%2").arg(id, suffix);
}

// A payload that is not a JSON object gives an empty object, so a malformed message shows up as a
// failed comparison in the caller.
QJsonObject json(const QByteArray& payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// The state of a gateway whose radios opened with RadioConfig, nothing queued.
QByteArray openState(const QString& loraPort)
{
    // Built from RadioConfig itself, so the expected state follows when the configuration is
    // changed.
    const QJsonObject config = json(RadioConfig);
    const QJsonObject lora{{"attached", true}, {"port", loraPort}, {"config", config.value("lora")}, {"queue", 0}};
    const QJsonObject mrf{{"attached", true}, {"config", config.value("mrf")}, {"queue", 0}};
    const QJsonObject state{{"online", true}, {"open", true}, {"promiscuous", false},
                            {"radios", QJsonObject{{"lora", lora}, {"mrf", mrf}}}};
    // QJsonObject keeps its keys sorted and the compact form has no optional spaces, so equal
    // states have equal bytes and callers can compare payloads directly. The match includes the
    // queue depths: a state with a frame still queued is a different payload.
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

// A CA and a broker certificate made out to `subjectAltName`, made now in `folder`: ca.crt,
// broker.crt, broker.key.
bool makeBrokerCertificate(const QString& folder, const QByteArray& subjectAltName)
{
    // Runs one tool inside `folder`, so the bare file names below resolve there. A program that
    // cannot be started, runs past the deadline or exits with a code other than 0 counts as
    // failed. Merged channels put the tool's error text into the warning.
    const auto run = [&folder](const QString& program, const QStringList& args) {
        QProcess process;
        process.setWorkingDirectory(folder);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, args);
        const bool ok = process.waitForFinished(Deadline) && process.exitCode() == 0;
        if (!ok)
            qWarning().noquote() << program << args << process.readAll();
        return ok;
    };
    // The key is left unencrypted by -nodes, so neither openssl here nor the broker later has to
    // ask for a passphrase.
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    QFile extensions(folder + QStringLiteral("/broker.ext"));
    // Each step needs the files of the one before it, and && stops at the first failure: the CA,
    // then the broker's key and request, then the extension file, then the signing. close()
    // returns nothing, hence the comma expression that yields true. It has to come before the last
    // openssl run, which would otherwise read a file whose text may still sit in the write buffer.
    return run("openssl", QStringList{"req", "-x509"} + ec
                              + QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Test CA"})
           && run("openssl", QStringList{"req"} + ec + QStringList{"-keyout", "broker.key", "-out", "broker.csr", "-subj", "/CN=broker"})
           && extensions.open(QIODevice::WriteOnly) && extensions.write("subjectAltName=" + subjectAltName + "\n") > 0
           && (extensions.close(), true)
           && run("openssl", {"x509", "-req", "-in", "broker.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                              "-out", "broker.crt", "-days", "2", "-extfile", "broker.ext"});
}

// Only names the files; makeBrokerCertificate() must have written them to the same folder under
// these names before the broker starts.
MosquittoBroker::Options tlsBroker(const QString& folder)
{
    MosquittoBroker::Options options;
    options.caFile = folder + QStringLiteral("/ca.crt");
    options.certFile = folder + QStringLiteral("/broker.crt");
    options.keyFile = folder + QStringLiteral("/broker.key");
    return options;
}

QString shownAddress(const QString& address, int port)
{
    return (address.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(address).arg(port);
}

// A stand-in gateway on the broker as `id`, with its own dongle stand-in and LoRa module.
class Gateway : public StandInGateway
{
public:
    // The two variables every gateway here needs are set at construction. A test adds others with
    // set() before start(), since a process receives its environment when it is launched.
    Gateway(const QString& id, const QString& folder, const QString& brokerUrl)
        : StandInGateway(folder, id), id(id)
    {
        set(QStringLiteral("TOVIRA_GATEWAY_ID"), id);
        set(QStringLiteral("TOVIRA_MQTT_URL"), brokerUrl);
    }
    // A destructor cannot fail a test, so the report goes to the shared list, which
    // TestMqtt::cleanup() checks once the test function has returned and its local gateways are
    // gone.
    ~Gateway()
    {
        // The process has to be over before its report is read, or text written later would be
        // missed.
        stop();
        const QByteArray report = sanitizerReport();
        if (!report.isEmpty())
            sanitizerReports.append(id.toUtf8() + ": " + report.left(4000));
    }

    // Looks at the output received so far. A line may still be on its way when its effect is
    // already visible on the broker, so a test expecting one usually polls for it.
    bool logged(const QByteArray& text) const { return output.contains(text); }
    int count(const QByteArray& text) const { return output.count(text); }
    QByteArray framesOnAir() const { return dongle("frames"); }
    // The leading :: is needed because this method hides the free function of the same name;
    // without it the call would look only at the member, which takes one argument.
    QString topic(const QString& suffix) const { return ::topic(id, suffix); }

    const QString id;
};

// A WebSocket client of a gateway that keeps every received frame message.
class WebSocketWatcher
{
public:
    // To be called once per object: a second call would connect the handler again and store each
    // frame twice.
    bool open(int port)
    {
        // Connected before the socket opens, so that a frame arriving right after the handshake is
        // not lost.
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& m) {
            // Messages carry their type in the first byte, and 2 marks a received frame. Other
            // messages are left out, so frames.size() counts frames alone.
            if (m.startsWith(char(2)))
                frames.append(m);
        });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        // open() returns before the connection stands. qWaitFor() runs the event loop meanwhile,
        // without which the handshake could not finish.
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, Deadline);
    }
    // Public so that a test can also send messages as this client.
    QWebSocket socket;
    // Whole messages in order of arrival: the type byte 2, a byte for the radio (1 for MRF, 2 for
    // LoRa), then the frame.
    QList<QByteArray> frames;
};

// A broker that keeps its sessions over a restart, a subscriber whose session outlives its
// connections, and a gateway on that broker, configured, whose every topic the subscriber follows.
struct PersistentBroker
{
    // A function, because the member initialiser of `broker` needs its options as one finished
    // value.
    static MosquittoBroker::Options persistent()
    {
        MosquittoBroker::Options options;
        options.persistence = true;
        return options;
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // gateway ends while its broker and subscriber still exist.
    MosquittoBroker broker{persistent()};
    MqttTestClient subscriber;
    // Empty until TestMqtt::start() has the broker running and can pass its URL on.
    std::unique_ptr<Gateway> gateway;
};

} // namespace

class TestMqtt : public QObject
{
    Q_OBJECT

private slots:
    // QtTest knows these three by name: initTestCase() runs once before all tests, cleanup() after
    // each test function and each data row, and cleanupTestCase() once at the end.
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    // A slot whose name ends in _data is not a test; it fills the table for the slot of the same
    // name, which then runs once per row.
    void readsBrokerUrls_data();
    void readsBrokerUrls();
    void refusesBadSettingsAtStart_data();
    void refusesBadSettingsAtStart();
    void framesOfBothRadiosReachTheBroker();
    void commandsReachTheStandIns();
    void refusedPayloadsGiveEventsAndNothingOnAir_data();
    void refusedPayloadsGiveEventsAndNothingOnAir();
    void framesWithAnIdAreAcknowledged();
    void twoGatewaysAreSeenByOneSubscriber();
    void killedGatewayLeavesItsWillAndComesBackConfigured();
    void brokerRestartLosesNoFrameAtQos1();
    void fullBufferKeepsTheNewestFrames();
    void brokerRestartKeepsAClientsConfiguration();
    void tlsWithPasswordFile_data();
    void tlsWithPasswordFile();
    void triesEveryAddressOfTheBrokersName_data();
    void triesEveryAddressOfTheBrokersName();

private:
    // Starts a gateway on the broker and waits until its retained configuration has opened
    // both radios (published by the test when `configure` is set).
    bool startConfigured(Gateway& gateway, MqttTestClient& watcher, bool configure = true);
    // Starts them; `name` names the gateway and the subscriber's session, and the gateway's
    // environment gets `variable` (when one is named) set to `value`.
    bool start(PersistentBroker& setup, const QString& name, const QString& variable, const QString& value);
    // Only forms the path and creates nothing, which the rows about unreadable files rely on.
    QString tempPath(const QString& name) const { return dir.filePath(name); }

    // Declared first and so destroyed last: the folder the gateways were given is removed only
    // after they are gone.
    QTemporaryDir dir;
    MosquittoBroker broker;
    MqttTestClient app; // an application on the broker: publishes commands, watches everything
    std::unique_ptr<Gateway> main;
};

// The broker runs before its port and URL are used, and `app` subscribes to everything before the
// gateway starts, so that startConfigured() cannot miss the state it waits for.
void TestMqtt::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttTestClient::Options options;
    options.port = broker.port();
    QVERIFY(app.connect(options));
    QVERIFY(app.subscribe(QStringLiteral("tovira/#")));

    main = std::make_unique<Gateway>(QStringLiteral("gw-main"), dir.path(), broker.url());
    QVERIFY(startConfigured(*main, app));
}

// The list is emptied before the check because a failing QVERIFY2 returns at once; reports left in
// it would fail each later test as well.
void TestMqtt::cleanup()
{
    const QByteArrayList reports = sanitizerReports;
    sanitizerReports.clear();
    QVERIFY2(reports.isEmpty(), reports.join('\n').constData());
}

// The gateway goes first, while its broker is still there. Its destructor may add a sanitizer
// report, and QtTest runs no cleanup() after this function, so it is called by hand.
void TestMqtt::cleanupTestCase()
{
    main.reset();
    broker.stop();
    cleanup();
}

// The watcher must already be subscribed to the gateway's state topic. With `configure` false, the
// broker must still hold the retained configuration of an earlier call, or the wait runs out.
bool TestMqtt::startConfigured(Gateway& gateway, MqttTestClient& watcher, bool configure)
{
    // Published retained and before the start, so the broker has it ready when the gateway
    // subscribes.
    if (configure && !watcher.publish(gateway.topic(QStringLiteral("config")), RadioConfig, true))
        return false;
    if (!gateway.start())
        return false;
    // The whole payload has to match, including the LoRa port and empty queues, so an offline
    // state or one with only one radio open does not end the wait.
    const QByteArray open = openState(gateway.loraPort());
    // waitFor() reports a timeout by a message with an empty topic.
    const bool opened = !watcher.waitFor(gateway.topic(QStringLiteral("state")),
                                         [&open](const MqttTestClient::Message& m) { return m.payload == open; })
                             .topic.isEmpty();
    if (!opened)
        qWarning().noquote() << "gateway did not open:" << gateway.output;
    return opened;
}

// For the name "qos1" the gateway is gw-qos1, the session qos1-subscriber and the subscription
// tovira/gw-qos1/#. An empty `variable` leaves the gateway's settings at their defaults.
bool TestMqtt::start(PersistentBroker& setup, const QString& name, const QString& variable, const QString& value)
{
    if (!setup.broker.start()) {
        qWarning().noquote() << setup.broker.errorString();
        return false;
    }
    MqttTestClient::Options options;
    options.port = setup.broker.port();
    // A fixed client id together with cleanSession off is what lets the broker recognise the
    // subscriber after a restart. It then still has the subscription, and frames published at QoS
    // 1 before the subscriber is back are kept for it.
    options.clientId = name + QStringLiteral("-subscriber");
    options.cleanSession = false;
    if (!setup.subscriber.connect(options))
        return false;
    setup.gateway = std::make_unique<Gateway>(QStringLiteral("gw-") + name, dir.path(), setup.broker.url());
    // Has to happen before startConfigured(), which launches the process.
    if (!variable.isEmpty())
        setup.gateway->set(variable, value);
    // Subscribed before the gateway starts, so the subscriber sees its first state and every frame
    // after it.
    return setup.subscriber.subscribe(setup.gateway->topic(QStringLiteral("#")))
           && startConfigured(*setup.gateway, setup.subscriber);
}

void TestMqtt::readsBrokerUrls_data()
{
    // The column names are used twice: QFETCH reads by them, and QTEST compares a value with the
    // column it names.
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");

    // Without a port in the URL the scheme decides: 1883 for mqtt and 8883 for mqtts.
    QTest::newRow("default port") << "mqtt://broker.example" << "broker.example" << 1883 << false;
    QTest::newRow("tls default port") << "mqtts://broker.example" << "broker.example" << 8883 << true;
    QTest::newRow("own port") << "mqtt://10.1.2.3:11883" << "10.1.2.3" << 11883 << false;
    // The brackets belong to the URL and not to the host, and a lone slash at the end is accepted,
    // unlike the path in the row "a path" further down.
    QTest::newRow("ipv6") << "mqtts://[::1]:8884/" << "::1" << 8884 << true;
    QTest::newRow("upper-case scheme") << "MQTT://host" << "host" << 1883 << false;
}

void TestMqtt::readsBrokerUrls()
{
    QFETCH(QString, url);
    // Starts empty instead of from the system's environment, so variables set on the machine
    // running the tests cannot change the result.
    QProcessEnvironment env;
    env.insert(QStringLiteral("TOVIRA_MQTT_URL"), url);
    env.insert(QStringLiteral("TOVIRA_GATEWAY_ID"), QStringLiteral("gw"));
    const MqttSettings settings = MqttSettings::fromEnvironment(env);
    QVERIFY2(settings.isValid(), qPrintable(settings.error));
    QTEST(settings.host, "host");
    QTEST(settings.port, "port");
    QTEST(settings.tls, "tls");
    // The values that apply when their variables are not set.
    QCOMPARE(settings.prefix, QStringLiteral("tovira"));
    QCOMPARE(settings.qos, 0);
    QCOMPARE(settings.bufferSize, 10000);
}

void TestMqtt::refusesBadSettingsAtStart_data()
{
    // Each entry is split at its first equals sign by the test.
    QTest::addColumn<QStringList>("settings"); // NAME=VALUE
    // The variable the error message must begin with, so that an operator sees which one to
    // correct.
    QTest::addColumn<QString>("variable");

    const QString missing = tempPath(QStringLiteral("missing"));
    // Unlike `missing`, this file exists and can be read. The rows that use it are therefore
    // refused for the combination of settings and not for the file: a password without a user, a
    // CA without TLS, a certificate without its key.
    QFile file(tempPath(QStringLiteral("password")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("secret\n");
    file.close();

    QTest::newRow("not mqtt") << QStringList{"TOVIRA_MQTT_URL=http://broker"} << "TOVIRA_MQTT_URL";
    QTest::newRow("no host") << QStringList{"TOVIRA_MQTT_URL=mqtt://"} << "TOVIRA_MQTT_URL";
    // Ports end at 65535.
    QTest::newRow("bad port") << QStringList{"TOVIRA_MQTT_URL=mqtt://broker:99999"} << "TOVIRA_MQTT_URL";
    QTest::newRow("a path") << QStringList{"TOVIRA_MQTT_URL=mqtt://broker/topic"} << "TOVIRA_MQTT_URL";
    QTest::newRow("id with a dot") << QStringList{"TOVIRA_MQTT_URL=mqtt://broker", "TOVIRA_GATEWAY_ID=a.b"}
                                   << "TOVIRA_GATEWAY_ID";
    // A slash would split the id over two topic levels, and a subscription such as tovira/+/rx/#
    // would no longer match the gateway.
    QTest::newRow("id with a slash") << QStringList{"TOVIRA_MQTT_URL=mqtt://broker", "TOVIRA_GATEWAY_ID=a/b"}
                                     << "TOVIRA_GATEWAY_ID";
    // + is a wildcard in MQTT subscriptions and not allowed in a topic that is published to.
    QTest::newRow("wildcard prefix") << QStringList{"TOVIRA_MQTT_URL=mqtt://broker", "TOVIRA_MQTT_PREFIX=site/+"}
                                     << "TOVIRA_MQTT_PREFIX";
    QTest::newRow("unreadable password") << QStringList{"TOVIRA_MQTT_URL=mqtt://broker", "TOVIRA_MQTT_USERNAME=u",
                                                        "TOVIRA_MQTT_PASSWORD_FILE=" + missing}
                                         << "TOVIRA_MQTT_PASSWORD_FILE";
    QTest::newRow("password without user")
        << QStringList{"TOVIRA_MQTT_URL=mqtt://broker", "TOVIRA_MQTT_PASSWORD_FILE=" + file.fileName()}
        << "TOVIRA_MQTT_PASSWORD_FILE";
    QTest::newRow("unreadable ca") << QStringList{"TOVIRA_MQTT_URL=mqtts://broker", "TOVIRA_MQTT_CA_FILE=" + missing}
                                   << "TOVIRA_MQTT_CA_FILE";
    QTest::newRow("ca without tls")
        << QStringList{"TOVIRA_MQTT_URL=mqtt://broker", "TOVIRA_MQTT_CA_FILE=" + file.fileName()}
        << "TOVIRA_MQTT_CA_FILE";
    QTest::newRow("cert without key")
        << QStringList{"TOVIRA_MQTT_URL=mqtts://broker", "TOVIRA_MQTT_CERT_FILE=" + file.fileName()}
        << "TOVIRA_MQTT_CERT_FILE";
    QTest::newRow("qos 2") << QStringList{"TOVIRA_MQTT_URL=mqtt://broker", "TOVIRA_MQTT_QOS=2"} << "TOVIRA_MQTT_QOS";
    QTest::newRow("negative buffer") << QStringList{"TOVIRA_MQTT_URL=mqtt://broker", "TOVIRA_MQTT_BUFFER=-1"}
                                     << "TOVIRA_MQTT_BUFFER";
}

// The real gateway, which stops before it listens: the port it would take plays no part.
void TestMqtt::refusesBadSettingsAtStart()
{
    QFETCH(QStringList, settings);
    QFETCH(QString, variable);
    GatewayProcess gateway;
    // section(…, 0, 0) is the part before the first equals sign and section(…, 1) everything after
    // it, so a value may itself contain one.
    for (const QString& setting : settings)
        gateway.set(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    gateway.start(QStringLiteral(GATEWAY_BINARY));
    // Exit code 2 stands for refused settings.
    QCOMPARE(gateway.waitForExit(), 2);
    // The output is trimmed because its final newline would otherwise add an empty second entry. A
    // single line means that the gateway said nothing beyond the refusal.
    const QList<QByteArray> lines = gateway.output.trimmed().split('\n');
    QCOMPARE(lines.size(), 1);
    // For the row "qos 2" the line has to begin with "[C]: TOVIRA_MQTT_QOS: ".
    QVERIFY2(lines.first().startsWith("[C]: " + variable.toLatin1() + ": "), lines.first().constData());
}

void TestMqtt::framesOfBothRadiosReachTheBroker()
{
    // Connected before any frame is injected, because the end of the test expects both frames here
    // too.
    WebSocketWatcher client;
    QVERIFY(client.open(main->wsPort()));
    app.clear();

    QCOMPARE(main->dongle("rx " + MrfRx.toHex()), QByteArray("ok 1 reports queued"));
    main->module->injectReception(LoraRx, -71);

    const MqttTestClient::Message mrf = app.waitFor(main->topic(QStringLiteral("rx/mrf")));
    const MqttTestClient::Message lora = app.waitFor(main->topic(QStringLiteral("rx/lora")));
    // UTC with milliseconds, in the form 2001-02-03T04:05:06.789Z.
    const QRegularExpression utc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    for (const MqttTestClient::Message& m : {mrf, lora}) {
        QVERIFY2(utc.match(json(m.payload).value(QStringLiteral("time")).toString()).hasMatch(), m.payload.constData());
        // A retained frame would be handed to later subscribers as if it had just been received.
        QVERIFY(!m.retained);
    }
    // The time is the one value that cannot be known beforehand. With it removed the whole object
    // is compared, so an extra key fails the test just as a missing one does. The signal strength
    // byte 0x80 of MrfRx must come out as -62.
    QJsonObject withoutTime = json(mrf.payload);
    withoutTime.remove(QStringLiteral("time"));
    // decoded: what tovira-client watch --json shows of the frame.
    QJsonObject expected = json(R"({"gateway":"gw-main","radio":"mrf","bytes":"0f0188073412ffff34120100aabb26e75080",
        "rssi":-62})");
    expected.insert(QStringLiteral("decoded"), FrameJson::decoded(Radio::MRF, MrfRx));
    QCOMPARE(withoutTime, expected);
    // The expected `decoded` object comes from FrameJson::decoded(), so an error there could
    // cancel itself out. The literal payload checks it independently, as "ack:hi" does for LoRa
    // below.
    QCOMPARE(withoutTime.value(QStringLiteral("decoded")).toObject().value(QStringLiteral("payload")).toString(),
             QStringLiteral("aabb"));
    withoutTime = json(lora.payload);
    withoutTime.remove(QStringLiteral("time"));
    expected = json(R"({"gateway":"gw-main","radio":"lora","bytes":"0031003061636b3a6869","rssi":-71})");
    expected.insert(QStringLiteral("decoded"), FrameJson::decoded(Radio::LoRa, LoraRx));
    QCOMPARE(withoutTime, expected);
    QCOMPARE(withoutTime.value(QStringLiteral("decoded")).toObject().value(QStringLiteral("text")).toString(),
             QStringLiteral("ack:hi"));

    // The WebSocket side gets every frame as ever.
    QTRY_COMPARE_WITH_TIMEOUT(client.frames.size(), 2, Deadline);
    // The explicit length 2 makes the prefix exactly the type and radio bytes. contains() is used
    // because the two radios deliver independently and either frame may come first.
    QVERIFY(client.frames.contains(QByteArray("\x02\x01", 2) + MrfRx));
    QVERIFY(client.frames.contains(QByteArray("\x02\x02", 2) + LoraRx));
}

void TestMqtt::commandsReachTheStandIns()
{
    QCOMPARE(main->dongle("clear"), QByteArray("ok"));
    QVERIFY(app.publish(main->topic(QStringLiteral("tx/mrf")), "{\"bytes\": \"" + MrfTx.toHex() + "\"}"));
    // Bare hex digits do as well as JSON, and upper case and a trailing newline are tolerated, so
    // both publications give the same bytes on air.
    QVERIFY(app.publish(main->topic(QStringLiteral("tx/mrf")), MrfTx.toHex().toUpper() + "\n"));
    QTRY_COMPARE_WITH_TIMEOUT(main->framesOnAir(), "ok 2 " + MrfTx.toHex() + ' ' + MrfTx.toHex(), Deadline);

    const QByteArray loraFrame = QByteArray::fromHex("0030003168656c6c6f");
    QVERIFY(app.publish(main->topic(QStringLiteral("tx/lora")), loraFrame.toHex()));
    // This expects the first LoRa frame `main` has ever sent, as the module's list is not cleared:
    // a test placed before this one must not send LoRa frames through `main`. value(0) gives an
    // empty array while the list is still empty.
    QTRY_COMPARE_WITH_TIMEOUT(main->module->transmitRequests().value(0), loraFrame, Deadline);

    // The four spellings alternate between on and off, so each has to change the register and none
    // can pass on the value left by the one before.
    QVERIFY(app.publish(main->topic(QStringLiteral("promiscuous")), "on"));
    QTRY_VERIFY_WITH_TIMEOUT(main->dongle("status").contains("register0=1"), Deadline);
    QVERIFY(app.publish(main->topic(QStringLiteral("promiscuous")), "0"));
    QTRY_VERIFY_WITH_TIMEOUT(main->dongle("status").contains("register0=0"), Deadline);
    QVERIFY(app.publish(main->topic(QStringLiteral("promiscuous")), "TRUE"));
    QTRY_VERIFY_WITH_TIMEOUT(main->dongle("status").contains("register0=1"), Deadline);
    QVERIFY(app.publish(main->topic(QStringLiteral("promiscuous")), "off"));
    QTRY_VERIFY_WITH_TIMEOUT(main->dongle("status").contains("register0=0"), Deadline);
    // None of the accepted spellings may have been reported as refused.
    QVERIFY(app.messages(main->topic(QStringLiteral("events"))).isEmpty());
}

void TestMqtt::refusedPayloadsGiveEventsAndNothingOnAir_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");

    QTest::newRow("not hex") << "tx/mrf" << QByteArray("zz") << "not hex: zz";
    // Seven digits, so the last byte is incomplete.
    QTest::newRow("odd digits") << "tx/lora" << QByteArray("0030003") << "odd number of hex digits";
    QTest::newRow("blank") << "tx/mrf" << QByteArray(" ") << "no frame bytes";
    QTest::newRow("empty bytes") << "tx/mrf" << QByteArray("{\"bytes\": \"\"}") << "no frame bytes";
    QTest::newRow("bytes not a string") << "tx/lora" << QByteArray("{\"bytes\": 12}")
                                        << "expected {\"bytes\": \"HEX\"} or hex digits";
    QTest::newRow("other key") << "tx/mrf" << QByteArray("{\"frame\": \"aabb\"}")
                               << "expected {\"bytes\": \"HEX\"} or hex digits";
    // Apart from the id the object is valid, so it is the array as id that gets it refused.
    QTest::newRow("id neither string nor number") << "tx/lora" << QByteArray("{\"id\": [1], \"bytes\": \"0030003168\"}")
                                                  << "expected {\"bytes\": \"HEX\"} or hex digits";
    QTest::newRow("other key beside an id") << "tx/mrf" << QByteArray("{\"id\": 1, \"bytes\": \"aabb\", \"to\": 2}")
                                            << "expected {\"bytes\": \"HEX\"} or hex digits";
    // 64 * 1024 + 2 = 65538 characters, all hex digits and even in number, so the size alone is
    // wrong with this payload.
    QTest::newRow("over 64 KiB") << "tx/lora" << QByteArray(64 * 1024 + 2, 'a') << "payload of 65538 bytes, more than 65536";
    QTest::newRow("config not json") << "config" << QByteArray("{\"mrf\": ")
                                     << "not JSON";
    QTest::newRow("config not an object") << "config" << QByteArray("[1, 2]") << "not a JSON object";
    QTest::newRow("promiscuous maybe") << "promiscuous" << QByteArray("maybe") << "expected on or off";
}

// Each refused payload is followed by a good frame: the air then holds that frame alone.
void TestMqtt::refusedPayloadsGiveEventsAndNothingOnAir()
{
    QFETCH(QString, suffix);
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    QCOMPARE(main->dongle("clear"), QByteArray("ok"));
    // The module's list cannot be compared with an empty one, as earlier tests have sent LoRa
    // frames; the size must simply not have grown.
    const int loraBefore = main->module->transmitRequests().size();
    app.clear();

    QVERIFY(app.publish(main->topic(suffix), payload));
    const MqttTestClient::Message event = app.waitFor(main->topic(QStringLiteral("events")));
    // Again everything but the time is compared. The event names the full topic of the command,
    // for example tovira/gw-main/tx/mrf.
    QJsonObject body = json(event.payload);
    QVERIFY2(body.value(QStringLiteral("time")).toString().endsWith(QLatin1Char('Z')), event.payload.constData());
    body.remove(QStringLiteral("time"));
    QJsonObject expected;
    expected.insert(QStringLiteral("topic"), main->topic(suffix));
    expected.insert(QStringLiteral("error"), error);
    QCOMPARE(body, expected);
    QVERIFY(!event.retained);

    // Shows that the gateway still takes commands, and marks a point in time: once this frame is
    // on air the refused payload, published before it, has been dealt with, so the counts below
    // are not taken too early.
    QVERIFY(app.publish(main->topic(QStringLiteral("tx/mrf")), MrfTx.toHex()));
    QTRY_COMPARE_WITH_TIMEOUT(main->framesOnAir(), "ok 1 " + MrfTx.toHex(), Deadline);
    QCOMPARE(main->module->transmitRequests().size(), loraBefore);
    QCOMPARE(app.messages(main->topic(QStringLiteral("events"))).size(), 1);
    QVERIFY(main->logged("[W]: MQTT command on " + main->topic(suffix).toUtf8() + " refused: " + error.toUtf8()));
    QVERIFY(main->running());
    // Radios that were open stay so. (The state may follow the good frame through the MRF
    // queue on a slow machine: its depth is part of it.)
    for (const MqttTestClient::Message& state : app.messages(main->topic(QStringLiteral("state")))) {
        const QJsonObject radios = json(state.payload).value(QStringLiteral("radios")).toObject();
        // value() gives an empty object for a radio missing from the state, so that counts as not
        // attached and fails too.
        for (const QString& radio : {QStringLiteral("mrf"), QStringLiteral("lora")})
            QVERIFY2(radios.value(radio).toObject().value(QStringLiteral("attached")).toBool(), state.payload.constData());
    }
}

// A frame published with an id is followed on txack to its end, as a JSON client's is; one
// without an id is not, as ever.
void TestMqtt::framesWithAnIdAreAcknowledged()
{
    app.clear();
    const QString acks = main->topic(QStringLiteral("txack"));
    const QByteArray loraFrame = QByteArray::fromHex("00300031616b");
    QVERIFY(app.publish(main->topic(QStringLiteral("tx/lora")), "{\"id\": \"m1\", \"bytes\": \"" + loraFrame.toHex() + "\"}"));
    // The id may also be a number, and the order of the keys does not matter.
    QVERIFY(app.publish(main->topic(QStringLiteral("tx/mrf")), "{\"bytes\": \"" + MrfTx.toHex() + "\", \"id\": 7}"));
    QVERIFY(app.publish(main->topic(QStringLiteral("tx/mrf")), MrfTx.toHex()));
    // The address alone is too short for a LoRa frame; this must fail under its own id and not as
    // an event.
    QVERIFY(app.publish(main->topic(QStringLiteral("tx/lora")), "{\"id\": \"short\", \"bytes\": \"0030\"}"));
    // Two messages (queued, sent) for "m1", two for 7 and one (failed) for "short" make 5. The
    // frame without an id adds none.
    QTRY_COMPARE_WITH_TIMEOUT(app.messages(acks).size(), 5, Deadline);
    // The radios work independently, so the messages of different ids may interleave; grouped by
    // id, the order within each frame can still be checked.
    QMap<QString, QStringList> progress;
    for (const MqttTestClient::Message& m : app.messages(acks)) {
        const QJsonObject tx = json(m.payload);
        QVERIFY2(!m.retained && !tx.contains(QStringLiteral("type")), m.payload.constData());
        const QString status = tx.value(QStringLiteral("status")).toString();
        // Goes through QVariant so that the number 7 and a string id both become usable keys.
        progress[tx.value(QStringLiteral("id")).toVariant().toString()]
            << (status == QStringLiteral("failed") ? "failed " + tx.value(QStringLiteral("error")).toString() : status);
        if (status == QStringLiteral("sent"))
            QVERIFY(tx.value(QStringLiteral("airtimeMs")).toDouble() > 0);
    }
    QCOMPARE(progress.value(QStringLiteral("m1")), QStringList({"queued", "sent"}));
    QCOMPARE(progress.value(QStringLiteral("7")), QStringList({"queued", "sent"}));
    QCOMPARE(progress.value(QStringLiteral("short")), QStringList{"failed BAD_REQUEST"});
    // An acknowledgement without an id would be filed under an empty key and make this 4.
    QCOMPARE(progress.size(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(main->module->transmitted().contains(loraFrame), Deadline);
    QVERIFY(app.messages(main->topic(QStringLiteral("events"))).isEmpty());
}

void TestMqtt::twoGatewaysAreSeenByOneSubscriber()
{
    Gateway second(QStringLiteral("gw-second"), dir.path(), broker.url());
    QVERIFY(startConfigured(second, app));
    // A fresh client, so that its message count covers only this subscription. The + stands for
    // any gateway id, and received frames are not retained, so those of earlier tests do not turn
    // up.
    MqttTestClient everyRx;
    MqttTestClient::Options options;
    options.port = broker.port();
    QVERIFY(everyRx.connect(options));
    QVERIFY(everyRx.subscribe(QStringLiteral("tovira/+/rx/#")));

    QCOMPARE(main->dongle("rx " + MrfRx.toHex()), QByteArray("ok 1 reports queued"));
    second.module->injectReception(LoraRx, -80);
    const MqttTestClient::Message fromMain = everyRx.waitFor(main->topic(QStringLiteral("rx/mrf")));
    const MqttTestClient::Message fromSecond = everyRx.waitFor(second.topic(QStringLiteral("rx/lora")));
    QCOMPARE(json(fromMain.payload).value(QStringLiteral("gateway")).toString(), QStringLiteral("gw-main"));
    QCOMPARE(json(fromSecond.payload).value(QStringLiteral("gateway")).toString(), QStringLiteral("gw-second"));
    // One frame per gateway: neither may publish what the other received.
    QCOMPARE(everyRx.messages().size(), 2);
}

void TestMqtt::killedGatewayLeavesItsWillAndComesBackConfigured()
{
    Gateway gateway(QStringLiteral("gw-restart"), dir.path(), broker.url());
    QVERIFY(startConfigured(gateway, app));
    const QString state = gateway.topic(QStringLiteral("state"));

    // The state awaited next is the will the gateway left with the broker, which contains nothing
    // but online false.
    gateway.stop();
    QVERIFY(!app.waitFor(state, [](const MqttTestClient::Message& m) { return m.payload == "{\"online\":false}"; })
                 .topic.isEmpty());

    // A frame left retained on the broker must not go on air at the next start.
    QVERIFY(app.publish(gateway.topic(QStringLiteral("tx/mrf")), MrfTx.toHex(), true));
    // Drops the messages of the first run, so that the state and event looked at below belong to
    // the second.
    app.clear();
    // Nothing is published this time; the radios can only open from the configuration the broker
    // has retained since the first start.
    QVERIFY(startConfigured(gateway, app, false));
    const MqttTestClient::Message event = app.waitFor(gateway.topic(QStringLiteral("events")));
    QCOMPARE(json(event.payload).value(QStringLiteral("error")).toString(), QStringLiteral("retained frames are not sent"));
    QCOMPARE(gateway.framesOnAir(), QByteArray("ok 0"));

    // A late subscriber finds the state retained.
    MqttTestClient late;
    MqttTestClient::Options options;
    options.port = broker.port();
    QVERIFY(late.connect(options));
    QVERIFY(late.subscribe(state));
    const MqttTestClient::Message retained = late.waitFor(state);
    // The flag is set on messages a broker hands out because of a new subscription, which shows
    // that this one was stored and did not just happen to arrive.
    QVERIFY(retained.retained);
    QCOMPARE(retained.payload, openState(gateway.loraPort()));
    // An empty retained payload makes the broker forget the stored message.
    QVERIFY(app.publish(gateway.topic(QStringLiteral("tx/mrf")), QByteArray(), true)); // clears it
}

void TestMqtt::brokerRestartLosesNoFrameAtQos1()
{
    PersistentBroker setup;
    QVERIFY(start(setup, QStringLiteral("qos1"), QStringLiteral("TOVIRA_MQTT_QOS"), QStringLiteral("1")));
    MosquittoBroker& restarting = setup.broker;
    MqttTestClient& subscriber = setup.subscriber;
    Gateway& gateway = *setup.gateway;
    const QString rx = gateway.topic(QStringLiteral("rx/mrf"));

    // Three phases of 100: frames 0 to 99 with the broker up, 100 to 199 while it is down, and 200
    // to 299 from its restart on, when the gateway is reconnecting.
    constexpr int Frames = 300;
    for (int n = 0; n < Frames; ++n) {
        if (n == 100)
            restarting.stop();
        if (n == 200)
            QVERIFY2(restarting.start(), qPrintable(restarting.errorString()));
        // Only the "ok" counts here. It is checked per frame, as a frame the dongle refused would
        // later look like one lost on the way.
        QCOMPARE(gateway.dongle("rx " + numberedMrfRx(n).toHex()).left(2), QByteArray("ok"));
    }
    // At least once, in order: every frame, each first seen after the one before it.
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages(rx).size() >= Frames, Deadline);
    QTRY_COMPARE_WITH_TIMEOUT(
        [&] {
            // Repeats are skipped, so the arrivals 98, 99, 99, 100 become 98, 99, 100. A lost or
            // overtaken frame makes the list differ from 0 to 299. The macro evaluates the lambda
            // anew at each try, so frames that come in late are counted.
            QList<int> firstSeen;
            for (const MqttTestClient::Message& m : subscriber.messages(rx)) {
                // The decoded text is "frame 123", and the part after the space is the number.
                const int n = json(m.payload).value(QStringLiteral("decoded")).toObject().value(QStringLiteral("text"))
                                  .toString().section(QLatin1Char(' '), 1).toInt();
                if (!firstSeen.contains(n))
                    firstSeen.append(n);
            }
            return firstSeen;
        }(),
        [] {
            QList<int> all;
            for (int n = 0; n < Frames; ++n)
                all.append(n);
            return all;
        }(),
        Deadline);
    // The gateway's log comes through a pipe of its own, which may lag behind the broker.
    QTRY_COMPARE_WITH_TIMEOUT(gateway.count("[I]: MQTT reconnected"), 1, Deadline);
    QCOMPARE(gateway.count("MQTT connection to " + restarting.url().toUtf8() + " lost"), 1);
    // The default buffer of 10000 messages has ample room for the frames of the outage.
    QVERIFY(!gateway.logged("dropped"));
}

void TestMqtt::fullBufferKeepsTheNewestFrames()
{
    PersistentBroker setup;
    QVERIFY(start(setup, QStringLiteral("buffer"), QStringLiteral("TOVIRA_MQTT_BUFFER"), QStringLiteral("5")));
    MosquittoBroker& restarting = setup.broker;
    MqttTestClient& subscriber = setup.subscriber;
    Gateway& gateway = *setup.gateway;
    WebSocketWatcher client;
    QVERIFY(client.open(gateway.wsPort()));

    restarting.stop();
    // The gateway must have noticed the loss before frames are injected. A frame handed to a
    // connection it still believes in would not go through the buffer, and the count of dropped
    // frames would be off.
    QTRY_VERIFY_WITH_TIMEOUT(gateway.logged("MQTT connection to"), Deadline);
    for (int n = 0; n < 12; ++n)
        QCOMPARE(gateway.dongle("rx " + numberedMrfRx(n).toHex()).left(2), QByteArray("ok"));
    // The WebSocket client proves that the gateway has taken in all 12 frames while the broker is
    // away. Were the broker started sooner, late frames would be published without the buffer ever
    // filling.
    QTRY_COMPARE_WITH_TIMEOUT(client.frames.size(), 12, Deadline);
    subscriber.clear();
    QVERIFY2(restarting.start(), qPrintable(restarting.errorString()));

    const QString rx = gateway.topic(QStringLiteral("rx/mrf"));
    // Of 12 frames 5 fit, so 12 - 5 = 7 are dropped. The oldest go first, which leaves frames 7 to
    // 11, in order.
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.messages(rx).size(), 5, Deadline);
    QTRY_VERIFY_WITH_TIMEOUT(
        gateway.logged("[W]: MQTT buffer was full while the broker was away: 7 received frames dropped"), Deadline);
    QList<QString> texts;
    for (const MqttTestClient::Message& m : subscriber.messages(rx))
        texts.append(json(m.payload).value(QStringLiteral("decoded")).toObject().value(QStringLiteral("text")).toString());
    QCOMPARE(texts, (QList<QString>{"frame 7", "frame 8", "frame 9", "frame 10", "frame 11"}));
}

// The broker hands its retained configuration over again when the gateway reconnects: the same
// one as before changes nothing, so what a WebSocket client set meanwhile stays.
void TestMqtt::brokerRestartKeepsAClientsConfiguration()
{
    PersistentBroker setup;
    QVERIFY(start(setup, QStringLiteral("keep"), QString(), QString()));
    MosquittoBroker& restarting = setup.broker;
    MqttTestClient& subscriber = setup.subscriber;
    Gateway& gateway = *setup.gateway;
    LoRaModuleSimulator& module = *gateway.module;
    // The first configuration must have reached the module before it is replaced, or it might be
    // written after the client's.
    QTRY_COMPARE_WITH_TIMEOUT(module.settings().frequency, uint64_t(868000000), Deadline);

    WebSocketWatcher client;
    QVERIFY(client.open(gateway.wsPort()));
    // A copy of the retained configuration that differs in the LoRa frequency alone, so the
    // module's frequency tells which of the two is in force.
    QByteArray other = RadioConfig;
    other.replace("868000000", "869000000");
    client.socket.sendBinaryMessage(char(NetworkedHostDevice::ConfigWrite) + other);
    QTRY_COMPARE_WITH_TIMEOUT(module.settings().frequency, uint64_t(869000000), Deadline);

    restarting.stop();
    QVERIFY2(restarting.start(), qPrintable(restarting.errorString()));
    // A frame from the broker, sent until the gateway has it: it takes it only once it has
    // subscribed again, and the broker hands the retained configuration over before that. Then
    // one from the client, once the first is on air: the LoRa loop writes the settings it was
    // given before it takes a frame.
    const QByteArray fromBroker = QByteArray::fromHex("0030003162726f6b6572");
    // contains() and not a count, as the frame below may be published, and sent, more than once.
    const auto onAir = [&module](const QByteArray& frame) { return module.transmitRequests().contains(frame); };
    // One attempt a second until a frame gets through. The frames are not retained, so those
    // published before the gateway has subscribed are lost, and the result of publish() is ignored
    // because the subscriber may itself still be reconnecting.
    QVERIFY(QTest::qWaitFor([&] {
        subscriber.publish(gateway.topic(QStringLiteral("tx/lora")), fromBroker.toHex(), false, 0);
        return QTest::qWaitFor([&] { return onAir(fromBroker); }, 1000);
    }, Deadline));
    const QByteArray fromClient = QByteArray::fromHex("00300031636c69656e74");
    client.socket.sendBinaryMessage(QByteArray::fromHex("0902") + fromClient);
    QTRY_VERIFY_WITH_TIMEOUT(onAir(fromClient), Deadline);
    // Checked once and without waiting: had the gateway applied the retained configuration again,
    // the module would have been back at 868000000 before this frame went out.
    QCOMPARE(module.settings().frequency, uint64_t(869000000));
    QTRY_COMPARE_WITH_TIMEOUT(gateway.count("[I]: MQTT reconnected"), 1, Deadline);
}

void TestMqtt::tlsWithPasswordFile_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("accepted");
    // The file ends in a newline that is not part of the broker's password, so this row also shows
    // that the newline is removed while the space inside stays.
    QTest::newRow("right password") << QByteArray("s3cret pass\n") << true;
    QTest::newRow("wrong password") << QByteArray("guess\n") << false;
}

void TestMqtt::tlsWithPasswordFile()
{
    QFETCH(QByteArray, password);
    QFETCH(bool, accepted);

    QTemporaryDir pki;
    QVERIFY(pki.isValid());
    // The certificate is made out to an IP address because the broker is reached by address here
    // and not by name.
    QVERIFY(makeBrokerCertificate(pki.path(), "IP:127.0.0.1"));
    QProcess passwd;
    // -c creates the file and -b takes the password from the command line instead of asking for
    // it.
    passwd.start("mosquitto_passwd", {"-b", "-c", pki.filePath("passwords"), "gateway", "s3cret pass"});
    QVERIFY(passwd.waitForFinished(Deadline) && passwd.exitCode() == 0);

    MosquittoBroker::Options brokerOptions = tlsBroker(pki.path());
    brokerOptions.passwordFile = pki.filePath("passwords");
    MosquittoBroker secure(brokerOptions);
    QVERIFY2(secure.start(), qPrintable(secure.errorString()));

    // Logs in with the right password in both rows, so that in the second it can vouch that the
    // refused gateway published nothing.
    MqttTestClient watcher;
    MqttTestClient::Options options;
    options.port = secure.port();
    options.caFile = brokerOptions.caFile;
    options.username = QStringLiteral("gateway");
    options.password = QStringLiteral("s3cret pass");
    QVERIFY(watcher.connect(options));
    QVERIFY(watcher.subscribe(QStringLiteral("tovira/#")));

    QFile passwordFile(pki.filePath("gateway-password"));
    QVERIFY(passwordFile.open(QIODevice::WriteOnly));
    passwordFile.write(password);
    // Closed before the gateway starts, so the password is on disk when it is read.
    passwordFile.close();
    Gateway gateway(QStringLiteral("gw-tls"), pki.path(), secure.url());
    gateway.set(QStringLiteral("TOVIRA_MQTT_CA_FILE"), brokerOptions.caFile);
    gateway.set(QStringLiteral("TOVIRA_MQTT_USERNAME"), QStringLiteral("gateway"));
    gateway.set(QStringLiteral("TOVIRA_MQTT_PASSWORD_FILE"), passwordFile.fileName());
    if (accepted) {
        QVERIFY(startConfigured(gateway, watcher));
        QVERIFY(gateway.logged("[I]: MQTT connected to " + secure.url().toUtf8() + " as tovira/gw-tls"));
    } else {
        // Not startConfigured(), which would wait for an open state that a refused gateway cannot
        // publish.
        QVERIFY(gateway.start());
        QTRY_VERIFY_WITH_TIMEOUT(gateway.logged("[W]: MQTT broker " + secure.url().toUtf8()
                                                + " not reachable: Connection Refused: not authorised.; retrying"),
                                 Deadline);
        // A refusal by the broker is retried, whereas settings that are wrong in themselves end
        // the process.
        QVERIFY(gateway.running());
        QVERIFY(watcher.messages(gateway.topic(QStringLiteral("state"))).isEmpty());
    }
    // The password must not appear in the log, whether it was accepted or not. It is trimmed
    // because the newline of the file would keep the search from finding it.
    QVERIFY(!gateway.logged(password.trimmed()));
}

void TestMqtt::triesEveryAddressOfTheBrokersName_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("brokerRuns");
    QTest::addColumn<QByteArray>("certificateName");
    // What the warning says after "not reachable: "; DEAD and LIVE stand for the addresses.
    QTest::addColumn<QString>("reason");
    // An empty reason means that the gateway has to connect. In the others %1 is filled with
    // whatever the dead address gave on this machine.
    QTest::newRow("plain") << false << true << QByteArray() << QString();
    QTest::newRow("tls") << true << true << QByteArray("broker.tovira.test") << QString();
    QTest::newRow("nobody listens") << false << false << QByteArray()
                                    << QStringLiteral("%1 at DEAD, connection refused at LIVE");
    QTest::newRow("tls, certificate of another name")
        << true << true << QByteArray("other.tovira.test")
        << QStringLiteral("%1 at DEAD, TLS: certificate verify failed: hostname mismatch at LIVE");
}

// The broker's name gives first an address nobody listens on, then the broker's: the gateway
// gets through at once, and when it does not, its warning names what failed at each address.
void TestMqtt::triesEveryAddressOfTheBrokersName()
{
    QFETCH(bool, tls);
    QFETCH(bool, brokerRuns);
    QFETCH(QByteArray, certificateName);
    QFETCH(QString, reason);

    const QString name = QStringLiteral("broker.tovira.test");
    const HostsFile hosts(tempPath(QStringLiteral("hosts")), name, {QStringLiteral("::1"), QStringLiteral("127.0.0.1")});
    // The resolver decides which address comes first, so its order is used, and not that of the
    // list above, to choose where the broker listens.
    const QStringList order = hosts.resolved();
    if (order.size() != 2)
        QSKIP("needs root and mount namespaces, to give a name two addresses of the test's own");
    const QString dead = order.at(0);
    const QString live = order.at(1);

    QTemporaryDir pki;
    QVERIFY(pki.isValid());
    MosquittoBroker::Options options;
    if (tls) {
        QVERIFY(makeBrokerCertificate(pki.path(), "DNS:" + certificateName));
        options = tlsBroker(pki.path());
    }
    // Listening on the second address alone leaves the first without anyone, which forces the
    // gateway to go on to the next.
    options.address = live;
    options.hostName = name;
    MosquittoBroker named(options);
    QVERIFY2(named.start(), qPrintable(named.errorString()));
    // Started and then stopped, so the URL names a port that a broker really had and where
    // connections are now refused.
    if (!brokerRuns)
        named.stop();

    Gateway gateway(QStringLiteral("gw-named"), pki.path(), named.url());
    if (tls)
        gateway.set(QStringLiteral("TOVIRA_MQTT_CA_FILE"), options.caFile);
    // Launches the gateway through a command that makes the hosts file count for it. `hosts` is
    // captured by reference, which holds because it is declared before the gateway and so outlives
    // it.
    gateway.wrapper = [&hosts](const QString& binary, const QStringList& args) { return hosts.command(binary, args); };
    QVERIFY(gateway.start());
    const QByteArray notReachable = "[W]: MQTT broker " + named.url().toUtf8() + " not reachable: ";
    if (reason.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(gateway.logged("[I]: MQTT connected to " + named.url().toUtf8() + " as tovira/gw-named"),
                                 Deadline);
        // A dead first address is no reason for a warning as long as a later one works.
        QVERIFY2(!gateway.logged(notReachable), gateway.output.constData());
        return;
    }
    // Waits for the newline as well, so the warning is complete before it is cut out below.
    QTRY_VERIFY_WITH_TIMEOUT(gateway.logged("; retrying\n"), Deadline);
    // What the dead address gives depends on the machine's network (refused, or no route).
    const int from = gateway.output.indexOf(notReachable) + notReachable.size();
    // indexOf() gives -1 when the text is missing, which makes `from` one less than the size of
    // the text; this check catches that before the line is read from a wrong place.
    QVERIFY2(from >= notReachable.size(), gateway.output.constData());
    const QString line = QString::fromUtf8(gateway.output.mid(from, gateway.output.indexOf('\n', from) - from));
    // What stands before the first " at ", which is the failure at the dead address. It is put
    // back in through %1, so only its form is checked and not its wording.
    const QString deadFailure = line.left(line.indexOf(QStringLiteral(" at ")));
    QVERIFY(!deadFailure.isEmpty());
    QVERIFY2(!deadFailure.startsWith(QStringLiteral("no connection")), qPrintable(line)); // refused at once, TLS or not
    QCOMPARE(line, QString(reason)
                       .arg(deadFailure)
                       .replace(QStringLiteral("DEAD"), shownAddress(dead, named.port()))
                       .replace(QStringLiteral("LIVE"), shownAddress(live, named.port()))
                       + QStringLiteral("; retrying"));
    QVERIFY(!gateway.logged("Unknown error"));
}

// Supplies main() with the application object and its event loop. The moc file is included because
// the class is defined in this source file and not in a header.
QTEST_MAIN(TestMqtt)
#include "tst_mqtt.moc"
