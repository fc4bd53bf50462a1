// The JSON interface against the real gateway with both hardware stand-ins: which clients
// speak it, what each request is answered with, the progress of frames on their way to the
// air, the greeting and the state, as Qt's client, a raw socket, Python's websockets and a
// browser see them.

#include "browserpage.h"
#include "rawwebsocket.h"
#include "radioconfig.h"
#include "standingateway.h"
#include "testframes.h"

#include "server/jsoncontract.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QProcess>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <functional>

#include <memory>

namespace J = JsonContract;

namespace {

// Both are in milliseconds and are upper limits. The waits poll and return as soon as their
// condition holds, so a passing run does not spend them. AttachMs is the longer one because
// attaching a radio takes more than answering a request.
constexpr int Deadline = 30000;
constexpr int AttachMs = 60000;

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Text that is not a JSON object gives an empty object rather than an error. Every lookup in it
// then yields an undefined value, so a malformed message shows up as a failed comparison in the
// test that reads it.
QJsonObject object(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// The id is a QJsonValue because clients may use strings or numbers, and the answer must carry the
// same one back. The bytes travel as hex text: the two bytes 00 30 become "0030".
QJsonObject sendRequest(const QJsonValue& id, QLatin1String radio, const QByteArray& bytes)
{
    return QJsonObject{{J::Key::Op, J::Op::Send}, {J::Key::Id, id}, {J::Key::Radio, radio},
                       {J::Key::Bytes, QString::fromLatin1(bytes.toHex())}};
}

QJsonObject configRequest(const QJsonValue& id, const QJsonObject& sections)
{
    return QJsonObject{{J::Key::Op, J::Op::Config}, {J::Key::Id, id}, {J::Key::Config, sections}};
}

// The same conversion makes the request and the value a reply is compared with, so initTestCase
// can check that a radio's settings come back as they were sent.
QJsonObject sections(const HostDeviceConfig& config)
{
    return QJsonObject::fromVariantMap(config.toVariant().toMap());
}

// A client of the JSON interface, through Qt's WebSocket: every message it gets, in order.
class JsonClient
{
public:
    // The handlers are connected before the socket opens, so the greeting cannot slip by
    // unrecorded. They capture this object; the QWebSocket member keeps the class from being
    // copied or moved, which would leave them pointing at the wrong one.
    explicit JsonClient(const QString& url)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { messages.append(object(text.toUtf8())); });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray& message) { binaries.append(message); });
        // The subprotocol is offered through a raw header on the handshake request. Without it the
        // gateway would take this for a binary client and send no JSON greeting.
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("Sec-WebSocket-Protocol", QByteArray(J::Subprotocol.data(), J::Subprotocol.size()));
        socket.open(request);
    }

    // Connected, and greeted first.
    bool greeted()
    {
        // Waits for any message at all and then looks only at the first, so a state or frame that
        // came ahead of the hello makes this false. A timeout does too.
        return QTest::qWaitFor([this] { return !messages.isEmpty(); }, Deadline)
               && messages.first().value(J::Key::Type) == J::Type::Hello;
    }
    void send(const QJsonObject& request) { socket.sendTextMessage(QString::fromUtf8(compact(request))); }
    // Takes the text as it stands, so a test can send what compact() could never produce, such as
    // the cut-off {"op":.
    void sendText(const QByteArray& text) { socket.sendTextMessage(QString::fromUtf8(text)); }

    // The replies and tx messages that carry `id`, in order.
    QList<QJsonObject> answers(const QJsonValue& id) const
    {
        // The list is searched afresh on each call, so a result is a snapshot. State and frame
        // messages are passed over. A null id matches only a message with an explicit null there,
        // since a missing key reads as undefined, which is not equal to null.
        QList<QJsonObject> found;
        for (const QJsonObject& m : messages) {
            const QJsonValue type = m.value(J::Key::Type);
            if ((type == J::Type::Reply || type == J::Type::Tx) && m.value(J::Key::Id) == id)
                found.append(m);
        }
        return found;
    }
    // Waits for the request's reply, or for its frame's outcome.
    QList<QJsonObject> awaitAnswer(const QJsonValue& id, int timeoutMs = Deadline) const
    {
        (void)QTest::qWaitFor([&] {
            // Only the newest answer decides. A lone "queued" keeps the wait going, "queued, sent"
            // or "queued, failed" ends it, and so does a reply of either outcome.
            const QList<QJsonObject> found = answers(id);
            return !found.isEmpty()
                   && (found.last().value(J::Key::Type) == J::Type::Reply
                       || found.last().value(J::Key::Status) != J::TxStatus::Queued);
        }, timeoutMs);
        // What has come is returned after a timeout as well. A frame that stayed queued then gives
        // a list with just "queued", and the caller's comparison shows how far it got.
        return answers(id);
    }
    // The first message since `from` that satisfies `match`; an empty object if none comes.
    QJsonObject awaitMessage(const std::function<bool(const QJsonObject&)>& match, int from = 0) const
    {
        // The predicate sees messages that have already arrived as well as those still to come. A
        // caller that wants only new ones passes the current size of the list as `from`.
        QJsonObject found;
        (void)QTest::qWaitFor([&] {
            for (int i = from; i < messages.size(); ++i) {
                if (match(messages.at(i))) {
                    found = messages.at(i);
                    return true;
                }
            }
            return false;
        }, Deadline);
        return found;
    }

    QWebSocket socket;
    QList<QJsonObject> messages;
    QList<QByteArray> binaries;
};

// Both radios attached in a state message or a hello's state.
bool bothAttached(const QJsonObject& state)
{
    // Missing keys read as empty objects and then as false, so a message without radios, or with
    // only one of them, counts as not attached.
    const QJsonObject radios = state.value(J::Key::Radios).toObject();
    return radios.value(J::Mrf).toObject().value(J::Key::Attached).toBool()
           && radios.value(J::Lora).toObject().value(J::Key::Attached).toBool();
}

// For the programs a test runs beside the gateway: without the sanitizer runtime a sanitizer
// run preloads into the project's own.
QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_PRELOAD"));
    return environment;
}

QStringList statuses(const QList<QJsonObject>& answers)
{
    // A reply has no transmission status, so it gets a word of its own. A reply where a tx message
    // was due then differs visibly from the expected list.
    QStringList list;
    for (const QJsonObject& m : answers)
        list << (m.value(J::Key::Type) == J::Type::Reply ? QStringLiteral("reply") : m.value(J::Key::Status).toString());
    return list;
}

} // namespace

// One gateway serves nearly all the tests, and QtTest runs the slots in the order they are
// declared. initTestCase leaves both radios configured and attached, and later tests depend on
// that, so a test that disturbs a radio has to bring it back before it ends.
class TestJson : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Declared after the temporary directory, so it is destroyed first and the directory it was
    // given outlives it.
    std::unique_ptr<StandInGateway> gateway;
    int nextId = 0;

    // Ids run on through the whole test program as "r1", "r2" and so on. No two requests share
    // one, so an answer cannot be credited to an earlier request.
    QJsonValue newId() { return QJsonValue(QStringLiteral("r%1").arg(++nextId)); }
    QString url() const { return gateway->url(); }
    LoRaModuleSimulator& module() { return *gateway->module; }

    // Configures both radios over JSON and waits for the reply; its state.
    QJsonObject configure(JsonClient& client, const HostDeviceConfig& config)
    {
        // The reply to a config request is held back until the radios have settled, hence the
        // longer limit. If none comes the result is an empty object, whose "ok" reads as false, so
        // callers need no separate check.
        const QJsonValue id = newId();
        client.send(configRequest(id, sections(config)));
        const QList<QJsonObject> answers = client.awaitAnswer(id, AttachMs);
        return answers.isEmpty() ? QJsonObject() : answers.last();
    }
    // Polls with a new state request and a new id each time round, because an answer already
    // received describes an earlier moment. The probe is a client of its own, so its messages do
    // not mix with those of the client under test.
    bool attachedAgain()
    {
        JsonClient probe(url());
        return probe.greeted() && QTest::qWaitFor([&] {
            const QJsonValue id = newId();
            probe.send(QJsonObject{{J::Key::Op, J::Op::State}, {J::Key::Id, id}});
            const QList<QJsonObject> answers = probe.awaitAnswer(id);
            return !answers.isEmpty() && bothAttached(answers.last().value(J::Key::State).toObject());
        }, AttachMs);
    }

    // The bytes of a raw handshake's answer, up to its blank line, and the first frame's
    // opcode and payload after it (a text hello, or the answer to a binary Version).
    struct RawAnswer
    {
        QByteArray header;
        // Stays -1 when no whole frame arrived in time, which matches neither opcode the test
        // expects.
        int opcode = -1;
        QByteArray payload;
    };
    RawAnswer rawHandshake(const QByteArrayList& protocolLines, bool askVersion);

private slots:
    void initTestCase();
    void cleanupTestCase() { gateway.reset(); }
    void subprotocol_data();
    void subprotocol();
    void requests_data();
    void requests();
    void transmit_data();
    void transmit();
    void helloShowsWhatWasJustHeard();
    void stateFollowsEveryClient();
    void configThatDoesNotSettle();
    void pythonClient();
    void browserClient();
};

// Checks the greeting of a gateway that has not been configured or heard anything, which is
// possible only before the other tests run. It then configures both radios for all of them.
void TestJson::initTestCase()
{
    QVERIFY(dir.isValid());
    gateway = std::make_unique<StandInGateway>(dir.path(), QStringLiteral("json"));
    gateway->set(QStringLiteral("TOVIRA_GATEWAY_ID"), QStringLiteral("json-gw"));
    QVERIFY(gateway->start());
    JsonClient client(url());
    QVERIFY(client.greeted());
    const QJsonObject hello = client.messages.first();
    QCOMPARE(hello.value(J::Key::Protocol).toString(), QString(J::Subprotocol));
    QCOMPARE(hello.value(J::Key::Gateway).toString(), QStringLiteral("json-gw")); // with MQTT off
    QVERIFY(!hello.value(J::Key::Version).toString().isEmpty());
    const QJsonObject radios = hello.value(J::Key::State).toObject().value(J::Key::Radios).toObject();
    // The key must be present with a null value. Were it missing, the lookup would give undefined
    // and this comparison would fail.
    QCOMPARE(radios.value(J::Mrf).toObject().value(J::Key::Config), QJsonValue(QJsonValue::Null));
    QCOMPARE(hello.value(J::Key::Recent).toArray(), QJsonArray()); // nothing heard yet

    // The reply comes once both radios have their settings, and shows them.
    const HostDeviceConfig config = bothRadiosConfig(868000000);
    const QJsonObject reply = configure(client, config);
    QVERIFY2(reply.value(J::Key::Ok).toBool(), compact(reply).constData());
    const QJsonObject state = reply.value(J::Key::State).toObject();
    QVERIFY2(bothAttached(state), compact(reply).constData());
    const QJsonObject lora = state.value(J::Key::Radios).toObject().value(J::Lora).toObject();
    QCOMPARE(lora.value(J::Key::Config).toObject(), sections(config).value(J::Lora).toObject());
    QCOMPARE(lora.value(J::Key::Port).toString(), gateway->loraPort());
    // Asks the simulated module itself, so the frequency is known to have reached the hardware
    // side and not merely to be echoed in the gateway's state.
    QCOMPARE(module().settings().frequency, uint64_t(868000000));
}

// Does the handshake by hand over TCP, because the test needs the exact header lines that Qt's
// client would parse and hide. It returns what it has gathered at the first step that fails: an
// empty header, or a header without a frame.
TestJson::RawAnswer TestJson::rawHandshake(const QByteArrayList& protocolLines, bool askVersion)
{
    RawAnswer answer;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, gateway->wsPort());
    if (!socket.waitForConnected(Deadline))
        return answer;
    QByteArray request = QByteArray::fromStdString(RawWebSocket::handshakeRequest(gateway->wsPort()));
    // The finished request ends in an empty line, which is one more line break of two bytes. It is
    // cut off here and added back when the request is written, so the extra lines fall inside the
    // header block. With no extra lines the request is unchanged.
    request.chop(2); // its blank line comes after the lines of this case
    for (const QByteArray& line : protocolLines)
        request += line + "\r\n";
    socket.write(request + "\r\n");
    QByteArray in;
    // Each round waits up to 100 ms for data, appends it and tests the condition on all that has
    // come so far. The pieces may therefore arrive split at any point.
    const auto readUntil = [&](const std::function<bool()>& done) {
        return QTest::qWaitFor([&] {
            socket.waitForReadyRead(100);
            in += socket.readAll();
            return done();
        }, Deadline);
    };
    if (!readUntil([&] { return in.contains("\r\n\r\n"); }))
        return answer;
    // The four bytes of the blank line belong to the header. Whatever follows them is kept,
    // because the greeting frame can arrive in the same read as the handshake's answer.
    const int end = int(in.indexOf("\r\n\r\n")) + 4;
    answer.header = in.left(end);
    in = in.mid(end);
    // A binary client is not greeted in JSON, so it has to ask for something before there is a
    // frame to read. The question goes out only once the handshake is answered.
    if (askVersion)
        socket.write(QByteArray::fromStdString(RawWebSocket::clientFrame(RawWebSocket::Fin | RawWebSocket::Binary, "\x05")));
    RawWebSocket::FrameHeader frame;
    // Parsing the header is not enough, since the payload may still be on its way. A two-byte
    // header announcing a two-byte payload is whole once four bytes are there.
    const auto whole = [&] {
        const auto* data = reinterpret_cast<const uint8_t*>(in.constData());
        return RawWebSocket::parseHeader(data, size_t(in.size()), frame)
               && size_t(in.size()) >= frame.headerLength + frame.payloadLength;
    };
    if (readUntil(whole)) {
        answer.opcode = frame.opcode();
        answer.payload = in.mid(int(frame.headerLength), int(frame.payloadLength));
    }
    return answer;
}

void TestJson::subprotocol_data()
{
    QTest::addColumn<QByteArrayList>("offered");
    QTest::addColumn<bool>("json");
    const QByteArray name(J::Subprotocol.data(), J::Subprotocol.size());
    QTest::newRow("alone") << QByteArrayList{"Sec-WebSocket-Protocol: " + name} << true;
    QTest::newRow("among others") << QByteArrayList{"Sec-WebSocket-Protocol: chat, " + name + ", v2.example"} << true;
    // HTTP header names ignore case, and a list may be spread over several headers of the same
    // name. The offer must be found in the second one, written in lower case.
    QTest::newRow("in a header of its own") << QByteArrayList{"Sec-WebSocket-Protocol: chat",
                                                              "sec-websocket-protocol: " + name}
                                            << true;
    // A name that differs only in its version is another subprotocol, so a comparison by prefix
    // would fail this row.
    QTest::newRow("only others") << QByteArrayList{"Sec-WebSocket-Protocol: chat, tovira.json.v2"} << false;
    QTest::newRow("none") << QByteArrayList{} << false;
}

// A client that offers the JSON subprotocol gets it named in the answer and is greeted in
// JSON; every other client is a binary client, whose answer names no subprotocol at all.
void TestJson::subprotocol()
{
    QFETCH(QByteArrayList, offered);
    QFETCH(bool, json);
    const RawAnswer answer = rawHandshake(offered, !json);
    QVERIFY2(answer.header.startsWith("HTTP/1.1 101 "), answer.header.constData());
    // The line breaks on both sides make this match a complete header line that names this one
    // subprotocol and no others from the offer.
    const QByteArray named = "\r\nSec-WebSocket-Protocol: " + QByteArray(J::Subprotocol.data(), J::Subprotocol.size()) + "\r\n";
    QCOMPARE(answer.header.contains(named), json);
    // The name of the header alone is looked for, in any case, so a binary client's answer that
    // echoed some other subprotocol would be caught too.
    QCOMPARE(answer.header.toLower().contains("sec-websocket-protocol"), json);
    if (json) {
        QCOMPARE(answer.opcode, int(RawWebSocket::Text));
        QCOMPARE(object(answer.payload).value(J::Key::Type).toString(), QString(J::Type::Hello));
    } else {
        QCOMPARE(answer.opcode, int(RawWebSocket::Binary));
        QCOMPARE(answer.payload, QByteArray::fromHex("0532"));
    }
}

void TestJson::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QJsonValue>("id");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("error"); // empty: ok
    // The id expected when the request carried none, could not be read, or had an id of the wrong
    // kind. The answer then holds an explicit null.
    const QJsonValue none(QJsonValue::Null);
    const QString reply = J::Type::Reply;
    const QString tx = J::Type::Tx;
    QTest::newRow("not JSON") << QByteArray("{\"op\":") << none << reply << QString(J::Error::BadRequest);
    QTest::newRow("not an object") << QByteArray("[1,2]") << none << reply << QString(J::Error::BadRequest);
    QTest::newRow("no op") << QByteArray("{\"id\":1}") << QJsonValue(1) << reply << QString(J::Error::BadRequest);
    QTest::newRow("unknown op") << QByteArray("{\"op\":\"reboot\",\"id\":\"a\"}") << QJsonValue("a") << reply
                                << QString(J::Error::BadRequest);
    QTest::newRow("id neither string nor number") << QByteArray("{\"op\":\"state\",\"id\":{}}") << none << reply
                                                  << QString(J::Error::BadRequest);
    QTest::newRow("state") << QByteArray("{\"op\":\"state\",\"id\":2}") << QJsonValue(2) << reply << QString();
    QTest::newRow("state without id") << QByteArray("{\"op\":\"state\"}") << none << reply << QString();
    QTest::newRow("promiscuous") << QByteArray("{\"op\":\"promiscuous\",\"id\":3,\"on\":false}") << QJsonValue(3)
                                 << reply << QString();
    QTest::newRow("promiscuous without on") << QByteArray("{\"op\":\"promiscuous\",\"id\":4}") << QJsonValue(4) << reply
                                            << QString(J::Error::BadRequest);
    QTest::newRow("config not an object") << QByteArray("{\"op\":\"config\",\"id\":5,\"config\":5}") << QJsonValue(5)
                                          << reply << QString(J::Error::BadRequest);
    // This request is well formed, so the complaint is about its content: ConfigInvalid, where the
    // row above with a number in place of the object gets BadRequest.
    QTest::newRow("config of no radio") << QByteArray("{\"op\":\"config\",\"id\":6,\"config\":{}}") << QJsonValue(6)
                                        << reply << QString(J::Error::ConfigInvalid);
    QTest::newRow("config with a section that is no configuration")
        << QByteArray("{\"op\":\"config\",\"id\":7,\"config\":{\"lora\":{\"frequency\":\"high\"}}}") << QJsonValue(7)
        << reply << QString(J::Error::ConfigInvalid);
    // From here on the requests are sends. Their refusals come as tx messages with the status
    // "failed", not as replies, which is why the expected type changes.
    QTest::newRow("send to no such radio") << QByteArray("{\"op\":\"send\",\"id\":8,\"radio\":\"zigbee\",\"bytes\":\"00\"}")
                                           << QJsonValue(8) << tx << QString(J::Error::BadRequest);
    QTest::newRow("send odd hex") << QByteArray("{\"op\":\"send\",\"id\":9,\"radio\":\"lora\",\"bytes\":\"0030003\"}")
                                  << QJsonValue(9) << tx << QString(J::Error::BadRequest);
    QTest::newRow("send no bytes") << QByteArray("{\"op\":\"send\",\"id\":10,\"radio\":\"mrf\"}") << QJsonValue(10) << tx
                                   << QString(J::Error::BadRequest);
    QTest::newRow("send LoRa without its addresses")
        << QByteArray("{\"op\":\"send\",\"id\":11,\"radio\":\"lora\",\"bytes\":\"0030\"}") << QJsonValue(11) << tx
        << QString(J::Error::BadRequest);
    // The 252 bytes are only the text given to loraFrame, and what it adds takes the frame past
    // 255. The MRF row below passes its 129 bytes without any such wrapping.
    QTest::newRow("send LoRa over 255 bytes")
        << compact(sendRequest(12, J::Lora, loraFrame(QByteArray(252, 'x')))) << QJsonValue(12) << tx
        << QString(J::Error::TooLarge);
    QTest::newRow("send MRF over the dongle's limit")
        << compact(sendRequest(13, J::Mrf, QByteArray(129, 'x'))) << QJsonValue(13) << tx << QString(J::Error::TooLarge);
}

// Every request is answered, once; a bad one is told why and the connection stays.
void TestJson::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(QJsonValue, id);
    QFETCH(QString, type);
    QFETCH(QString, error);
    JsonClient client(url());
    QVERIFY(client.greeted());
    client.sendText(request);
    const QList<QJsonObject> answers = client.awaitAnswer(id);
    // A refused send counts as one answer too: it fails straight away and has no "queued" ahead of
    // it.
    QCOMPARE(answers.size(), 1);
    const QJsonObject answer = answers.first();
    QCOMPARE(answer.value(J::Key::Type).toString(), type);
    if (type == QString(J::Type::Tx)) {
        QCOMPARE(answer.value(J::Key::Status).toString(), QString(J::TxStatus::Failed));
        QCOMPARE(answer.value(J::Key::Error).toString(), error);
    } else {
        QCOMPARE(answer.value(J::Key::Ok).toBool(), error.isEmpty());
        QCOMPARE(answer.value(J::Key::Error).toString(), error);
        // The readable message accompanies an error and is absent from a successful reply.
        QCOMPARE(answer.contains(J::Key::Message), !error.isEmpty());
    }
    if (error.isEmpty() && request.contains("\"op\":\"state\""))
        QVERIFY(bothAttached(answer.value(J::Key::State).toObject()));

    // Still there, and a binary message is refused the same way.
    client.socket.sendBinaryMessage(QByteArray::fromHex("05"));
    // The search starts behind the messages already received. In rows such as "not JSON" the first
    // answer was itself a BadRequest reply with a null id and would match here. No events are
    // handled between sending and reading the size, so the new refusal cannot be skipped.
    const QJsonObject refused = client.awaitMessage([](const QJsonObject& m) {
        return m.value(J::Key::Type) == J::Type::Reply && m.value(J::Key::Error) == J::Error::BadRequest
               && m.value(J::Key::Id).isNull();
    }, client.messages.size());
    QVERIFY(!refused.isEmpty());
    QVERIFY(client.binaries.isEmpty());
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
}

namespace {
// What is made to go wrong in a row of transmit. The module faults apply to LoRa and the refused
// write to the MRF dongle, while the detached and closed cases run for both radios.
enum Fault { NoFault, ModuleError, ModuleSilent, WriteRefused, DetachWhileQueued, RadioClosed };
}
// Lets the enum be a column of test data. The macro specializes a template, so it has to stand at
// global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Fault)

void TestJson::transmit_data()
{
    QTest::addColumn<bool>("lora");
    QTest::addColumn<Fault>("fault");
    // What the last of three frames is told, the first two going out first when nothing is wrong.
    QTest::addColumn<QStringList>("progress");
    QTest::addColumn<QString>("error");
    const QString queued = J::TxStatus::Queued;
    const QString sent = J::TxStatus::Sent;
    const QString failed = J::TxStatus::Failed;
    // These three cases run for both radios. A radio that is already closed yields "failed" alone,
    // while one that detaches later has first said "queued".
    for (bool lora : {false, true}) {
        const char* radio = lora ? "lora" : "mrf";
        QTest::addRow("%s sent", radio) << lora << NoFault << QStringList{queued, sent} << QString();
        QTest::addRow("%s detaches with frames queued", radio)
            << lora << DetachWhileQueued << QStringList{queued, failed} << QString(J::Error::Detached);
        QTest::addRow("%s closed", radio) << lora << RadioClosed << QStringList{failed} << QString(J::Error::RadioClosed);
    }
    QTest::newRow("lora module answers an error") << true << ModuleError << QStringList{queued, failed}
                                                  << QString(J::Error::RadioError);
    QTest::newRow("lora module stays silent") << true << ModuleSilent << QStringList{queued, failed}
                                              << QString(J::Error::NoAnswer);
    QTest::newRow("mrf dongle refuses the write") << false << WriteRefused << QStringList{queued, failed}
                                                  << QString(J::Error::WriteFailed);
}

// Each frame is told it is queued, with how many wait ahead of it, then exactly once what
// became of it; a frame that cannot go is told so at once.
void TestJson::transmit()
{
    QFETCH(bool, lora);
    QFETCH(Fault, fault);
    QFETCH(QStringList, progress);
    QFETCH(QString, error);
    const QLatin1String radio = lora ? J::Lora : J::Mrf;
    JsonClient client(url());
    QVERIFY(client.greeted());
    QVERIFY(bothAttached(client.messages.first().value(J::Key::State).toObject()));
    // Empties the dongle's record of frames, so the count of three expected at the end covers this
    // row alone.
    QCOMPARE(gateway->dongle("clear"), QByteArray("ok"));
    // The module's list of requests keeps growing from row to row, so later checks count from this
    // mark.
    const int requestBase = module().transmitRequests().size();
    // Undoes every fault when a failed check leaves the function early, so the next row does not
    // inherit it. The module is brought back only if its device path is empty, that is, if it has
    // vanished.
    auto restore = qScopeGuard([&] {
        module().setFailMode(LoRaModuleSimulator::FailMode::Off);
        module().setReplyDelay(0);
        gateway->dongle("stall-writes 0 0");
        gateway->dongle("plug");
        if (module().devicePath().isEmpty())
            module().comeBack();
    });

    QList<QByteArray> frames;
    for (int i = 0; i < 3; ++i)
        frames << (lora ? loraFrame("json " + QByteArray::number(i)) : mrfFrame("json " + QByteArray::number(i)));
    // The first frame keeps the radio busy while the others queue behind it.
    switch (fault) {
    case NoFault:
        break;
    case ModuleError:
        module().setFailMode(LoRaModuleSimulator::FailMode::Error, 1);
        // Keeps only the last of the three frames, "json 2". With one frame in play, the fault
        // strikes the very one whose progress is compared.
        frames = frames.mid(2);
        break;
    case ModuleSilent:
        module().setFailMode(LoRaModuleSimulator::FailMode::Silent, 1);
        frames = frames.mid(2);
        break;
    case WriteRefused:
        QCOMPARE(gateway->dongle("fail-writes 1"), QByteArray("ok"));
        frames = frames.mid(2);
        break;
    case DetachWhileQueued:
        // The delay is far longer than the test needs to queue the other frames, so the first one
        // is still under way when the radio is taken away.
        if (lora)
            module().setReplyDelay(600000);
        else
            QCOMPARE(gateway->dongle("stall-writes 600000"), QByteArray("ok"));
        break;
    case RadioClosed:
        if (lora)
            module().vanish();
        else
            QCOMPARE(gateway->dongle("unplug"), QByteArray("ok"));
        // The gateway must have noticed the loss before a frame is sent. A frame sent earlier
        // could still be accepted and would report "queued" before failing, where this row expects
        // "failed" alone. The greeting is not matched, as its type is not that of a state message.
        QVERIFY(!client.awaitMessage([&](const QJsonObject& m) {
            return m.value(J::Key::Type) == J::Type::State
                   && !m.value(J::Key::Radios).toObject().value(radio).toObject().value(J::Key::Attached).toBool();
        }).isEmpty());
        frames = frames.mid(2);
        break;
    }

    QList<QJsonValue> ids;
    for (const QByteArray& frame : frames) {
        ids << newId();
        client.send(sendRequest(ids.last(), radio, frame));
        // Only the first frame is waited for. If the others were sent at once, it might still be
        // in the queue and the positions checked below would be off.
        if (fault == DetachWhileQueued && ids.size() == 1) {
            // Taken by the radio before the others come.
            QVERIFY(QTest::qWaitFor([&] {
                return lora ? module().transmitRequests().size() > requestBase
                            : gateway->dongle("status").contains("stalled=1");
            }, Deadline));
        }
    }
    if (fault == DetachWhileQueued) {
        // Both waiting frames must have been told "queued" before the radio goes, or they could be
        // refused at once as for a closed radio.
        for (const QJsonValue& id : ids.mid(1))
            QVERIFY(QTest::qWaitFor([&] { return !client.answers(id).isEmpty(); }, Deadline));
        if (lora)
            module().vanish();
        else
            QCOMPARE(gateway->dongle("unplug"), QByteArray("ok"));
    }

    for (int i = 0; i < ids.size(); ++i) {
        const QList<QJsonObject> answers = client.awaitAnswer(ids.at(i), 2 * Deadline);
        const QStringList seen = statuses(answers);
        if (fault == DetachWhileQueued && i == 0) {
            // On its way when the radio went: failed, whichever way it found out.
            QCOMPARE(seen, progress);
            continue;
        }
        QCOMPARE(seen, progress);
        if (seen.first() == QString(J::TxStatus::Queued))
            QCOMPARE(answers.first().value(J::Key::Radio).toString(), QString(radio));
        // The first frame is with the radio and no longer counts as waiting. The second therefore
        // has 0 frames ahead of it and the third has 1.
        if (fault == DetachWhileQueued)
            QCOMPARE(answers.first().value(J::Key::Position).toInt(), i - 1);
        const QJsonObject last = answers.last();
        // A frame that was sent reports a time on air above zero and no error key at all. A failed
        // one is checked for its reason.
        if (error.isEmpty()) {
            QVERIFY(last.value(J::Key::AirtimeMs).toDouble() > 0);
            QVERIFY(!last.contains(J::Key::Error));
        } else {
            QCOMPARE(last.value(J::Key::Error).toString(), error);
        }
    }
    // The module's record spans all tests, so only its last three entries are compared. Comparing
    // them as a list also checks that the frames went out in the order they were sent.
    if (fault == NoFault && lora)
        QCOMPARE(module().transmitted().mid(module().transmitted().size() - 3), frames);
    if (fault == NoFault && !lora) {
        QByteArrayList hex;
        for (const QByteArray& frame : frames)
            hex << frame.toHex();
        QCOMPARE(gateway->dongle("frames"), "ok 3 " + hex.join(' '));
    }
    if (fault == DetachWhileQueued && lora)
        QCOMPARE(module().transmitRequests().size(), requestBase + 1); // the queued ones never went
    // The same restoring steps follow openly, because a failed check inside the guard's lambda
    // would only leave the lambda. Here comeBack can fail the test, and the row ends only when
    // both radios are attached for the next one.
    restore.dismiss();
    module().setFailMode(LoRaModuleSimulator::FailMode::Off);
    module().setReplyDelay(0);
    gateway->dongle("stall-writes 0 0");
    gateway->dongle("plug");
    if (module().devicePath().isEmpty())
        QVERIFY(module().comeBack());
    QVERIFY(attachedAgain());
}

// Frames are numbered as they come, carry their strength in dBm and their decoded fields, and
// a client that comes later sees the latest of them in its greeting.
void TestJson::helloShowsWhatWasJustHeard()
{
    JsonClient watcher(url());
    QVERIFY(watcher.greeted());
    const int from = watcher.messages.size();
    QVERIFY(gateway->dongle("rx " + mrfReception("heard by mrf").toHex()).startsWith("ok"));
    const auto isFrame = [](const QJsonObject& m) { return m.value(J::Key::Type) == J::Type::Frame; };
    // The MRF frame is awaited before the LoRa one is injected. That fixes their order, on which
    // the sequence numbers and the greeting's list are checked below.
    const QJsonObject mrf = watcher.awaitMessage(isFrame, from);
    QVERIFY(!mrf.isEmpty());
    module().injectReception(QByteArray::fromHex("00310030") + "heard by lora", -70);
    // The search begins at the same place as before, so the MRF frame would be found again if it
    // were not excluded.
    const QJsonObject lora = watcher.awaitMessage([&](const QJsonObject& m) { return isFrame(m) && m != mrf; }, from);
    QVERIFY(!lora.isEmpty());

    QCOMPARE(mrf.value(J::Key::Radio).toString(), QString(J::Mrf));
    QCOMPARE(lora.value(J::Key::Radio).toString(), QString(J::Lora));
    QCOMPARE(lora.value(J::Key::Seq).toDouble(), mrf.value(J::Key::Seq).toDouble() + 1);
    QCOMPARE(lora.value(J::Key::Rssi).toInt(), -70);
    QVERIFY(mrf.value(J::Key::Rssi).toInt() < 0); // dBm, not the dongle's raw byte
    QCOMPARE(lora.value(J::Key::Bytes).toString(), QString::fromLatin1((QByteArray::fromHex("00310030") + "heard by lora").toHex()));
    // The source address is the first two bytes of the frame: 00 31 of 00 31 00 30 reads as
    // "0031".
    QCOMPARE(lora.value(J::Key::Decoded).toObject().value(FrameJson::Key::Src).toString(), QStringLiteral("0031"));
    QCOMPARE(mrf.value(J::Key::Decoded).toObject().value(FrameJson::Key::Text).toString(), QStringLiteral("heard by mrf"));
    QCOMPARE(mrf.value(J::Key::Gateway).toString(), QStringLiteral("json-gw"));
    QCOMPARE(lora.value(J::Key::Gateway).toString(), QStringLiteral("json-gw"));

    JsonClient later(url());
    QVERIFY(later.greeted());
    const QJsonArray recent = later.messages.first().value(J::Key::Recent).toArray();
    // Other frames may have been heard before this test, so only a minimum is required. The two
    // frames are then looked for at the end of the list, oldest first, and must equal the messages
    // the watcher got live.
    QVERIFY(recent.size() >= 2);
    QCOMPARE(recent.at(recent.size() - 2).toObject(), mrf);
    QCOMPARE(recent.at(recent.size() - 1).toObject(), lora);
}

// Every change reaches every JSON client, whoever made it: a binary client's promiscuous
// switch, a JSON client's, frames waiting in a radio's queue.
void TestJson::stateFollowsEveryClient()
{
    JsonClient watcher(url());
    QVERIFY(watcher.greeted());
    // Looks from the newest message already received onward, which needs the greeting to have
    // arrived, or the index would be -1. Comparing with a QJsonValue rather than through toBool
    // keeps a missing key from passing as "off".
    const auto promiscuous = [&](bool on) {
        return !watcher.awaitMessage([on](const QJsonObject& m) {
            return m.value(J::Key::Type) == J::Type::State && m.value(J::Key::Promiscuous) == QJsonValue(on);
        }, watcher.messages.size() - 1).isEmpty();
    };
    QWebSocket binary;
    binary.open(QUrl(url()));
    QTRY_COMPARE_WITH_TIMEOUT(binary.state(), QAbstractSocket::ConnectedState, Deadline);
    binary.sendBinaryMessage(QByteArray::fromHex("0701"));
    QVERIFY(promiscuous(true));
    JsonClient other(url());
    QVERIFY(other.greeted());
    // Sent without an id, since nothing waits for its reply. The change is observed through the
    // watcher, which did not ask for it.
    other.send(QJsonObject{{J::Key::Op, J::Op::Promiscuous}, {J::Key::On, false}});
    QVERIFY(promiscuous(false));

    module().setReplyDelay(1200); // inside what the gateway waits beyond a frame's time on air
    auto restore = qScopeGuard([&] { module().setReplyDelay(0); });
    // Taken before the frames are sent, so an older state message cannot be mistaken for one that
    // shows them waiting.
    const int from = watcher.messages.size();
    for (int i = 0; i < 3; ++i)
        other.send(sendRequest(newId(), J::Lora, loraFrame("queued " + QByteArray::number(i))));
    const auto loraQueue = [](const QJsonObject& m) {
        return m.value(J::Key::Radios).toObject().value(J::Lora).toObject().value(J::Key::Queue).toInt();
    };
    const QJsonObject waiting = watcher.awaitMessage(
        [&](const QJsonObject& m) { return m.value(J::Key::Type) == J::Type::State && loraQueue(m) > 0; }, from);
    QVERIFY2(!waiting.isEmpty(), "no state showed frames in the LoRa queue");
    // Starts at the message that showed frames waiting. States from before the queue filled also
    // have a count of 0 and would otherwise satisfy this.
    const QJsonObject empty = watcher.awaitMessage(
        [&](const QJsonObject& m) { return m.value(J::Key::Type) == J::Type::State && loraQueue(m) == 0; },
        int(watcher.messages.indexOf(waiting)));
    QVERIFY2(!empty.isEmpty(), "no state showed the LoRa queue empty again");
}

// A configuration whose radios find no hardware is answered once they have looked, naming them.
void TestJson::configThatDoesNotSettle()
{
    // A second gateway under its own name, so the radios the other tests share stay as they are.
    // Its LoRa port does not exist and its dongle is unplugged, which leaves neither radio
    // anything to attach to.
    StandInGateway lonely(dir.path(), QStringLiteral("lonely"));
    lonely.set(QStringLiteral("TOVIRA_LORA_PORTS"), dir.filePath(QStringLiteral("no-such-port")));
    QVERIFY(lonely.start());
    QCOMPARE(lonely.dongle("unplug"), QByteArray("ok"));
    JsonClient client(lonely.url());
    QVERIFY(client.greeted());
    // Without a name of its own, the host's up to its first dot.
    QCOMPARE(client.messages.first().value(J::Key::Gateway).toString(),
             QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0));
    const QJsonObject reply = configure(client, bothRadiosConfig(868000000));
    QCOMPARE(reply.value(J::Key::Type).toString(), QString(J::Type::Reply));
    QCOMPARE(reply.value(J::Key::Ok).toBool(), false);
    QCOMPARE(reply.value(J::Key::Error).toString(), QString(J::Error::RadioClosed));
    QVERIFY2(reply.value(J::Key::Message).toString().contains(J::Mrf), compact(reply).constData());
    QVERIFY2(reply.value(J::Key::Message).toString().contains(J::Lora), compact(reply).constData());
    const QJsonObject radios = reply.value(J::Key::State).toObject().value(J::Key::Radios).toObject();
    QCOMPARE(radios.value(J::Lora).toObject().value(J::Key::Attached).toBool(), false);
    // The settings are kept and shown although the radio is not attached: the error tells of
    // missing hardware, not of a rejected configuration.
    QVERIFY(radios.value(J::Lora).toObject().value(J::Key::Config).isObject());
}

// A program of a user's, with Python's websockets.
void TestJson::pythonClient()
{
    const QByteArray frame = loraFrame("from python");
    QProcess python;
    python.setProcessEnvironment(toolEnvironment());
    // Error output joins the normal output, so a Python traceback upsets the line count below and
    // is printed with the failure.
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(JSONCLIENT_SCRIPT), url(), QStringLiteral("{\"op\":\"state\",\"id\":1}"),
                  QString::fromUtf8(compact(sendRequest(QStringLiteral("py"), J::Lora, frame)))});
    QVERIFY(python.waitForFinished(2 * Deadline));
    const QList<QByteArray> lines = python.readAll().trimmed().split('\n');
    // One line for the subprotocol, one for the greeting, one for the state reply and two for the
    // frame, first queued and then sent.
    QVERIFY2(lines.size() == 5, lines.join('\n').constData());
    QCOMPARE(lines.at(0), QByteArray("subprotocol tovira.json.v1"));
    QCOMPARE(lines.at(1), QByteArray("hello hello tovira.json.v1"));
    QCOMPARE(object(lines.at(2)).value(J::Key::Ok).toBool(), true);
    QCOMPARE(object(lines.at(3)).value(J::Key::Status).toString(), QString(J::TxStatus::Queued));
    QCOMPARE(object(lines.at(4)).value(J::Key::Status).toString(), QString(J::TxStatus::Sent));
    QVERIFY(module().transmitted().contains(frame));
}

// A page in a real browser speaks JSON with nothing but the browser's own WebSocket.
void TestJson::browserClient()
{
    if (BrowserPage::chromium().isEmpty())
        QSKIP("chromium is not installed");
    const QByteArray frame = loraFrame("from a page");
    BrowserPage page;
    // The page sends its frame once greeted and collects each status it is told. It reports to
    // /result at the first status other than "queued", or with the close code if the socket
    // closes. Both placeholders are filled by a single arg call, so a percent sign in the address
    // cannot be taken for the second one.
    page.page = QString(R"(<!doctype html><title>json</title><script>
const socket = new WebSocket("%1", ["tovira.json.v1"]);
const seen = [];
socket.onmessage = (event) => {
  const message = JSON.parse(event.data);
  if (message.type === "hello")
    socket.send(JSON.stringify({op: "send", id: "page", radio: "lora", bytes: "%2"}));
  if (message.type === "tx" && message.id === "page") {
    seen.push(message.status);
    if (message.status !== "queued")
      fetch("/result?protocol=" + socket.protocol + "&statuses=" + seen.join(","));
  }
};
socket.onclose = (event) => fetch("/result?closed=" + event.code);
</script>)").arg(url(), QString::fromLatin1(frame.toHex())).toUtf8();
    // The page has to be served before the browser is started, because the browser loads it from
    // here and reports back the same way.
    QVERIFY(page.listen());
    QVERIFY2(page.open(dir.filePath(QStringLiteral("chromium-profile")), 90000), page.log.constData());
    // The result is the query string the page fetched. A connection closed early would give
    // "closed=" and a code instead, and so fail here.
    QCOMPARE(page.result, QByteArray("protocol=tovira.json.v1&statuses=queued,sent"));
    QVERIFY(module().transmitted().contains(frame));
}

// Supplies main with the application object and event loop that the sockets and waits need. The
// moc output is included after it because a class with Q_OBJECT is defined in this source file
// rather than in a header.
QTEST_MAIN(TestJson)
#include "tst_json.moc"
