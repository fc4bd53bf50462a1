// Frames to transmit against the server's thread: a request returns at once, a radio whose
// queue is full holds back only the client whose frame did not fit, and everyone else is served
// meanwhile. The whole path runs in this process: the server, the dongle stand-in linked in, a
// LoRa module simulator that answers READY once a frame's real time on air has passed, and for
// MQTT a real broker.

#include "fakedongle.h"
#include "logcapture.h"
#include "loramodulesimulator.h"
#include "mosquittobroker.h"
#include "mqtttestclient.h"
#include "radioconfig.h"
#include "testframes.h"

#include "devices/wireprotocol.h"
#include "mqtt/mqttbridge.h"
#include "mqtt/mqttcontract.h"
#include "mqtt/mqttsettings.h"
#include "mrf/wirelesspacket.h"
#include "server/networkedhostdeviceserver.h"

#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QWebSocket>
#include <QtTest>

#include <algorithm>
#include <memory>

using Kind = HostDevice::DeviceType;
using Tag = WireProtocol::Tag;

namespace {

constexpr int AttachMs = 60000;
constexpr int TrafficMs = 30000;
// How long the LoRa module holds each answer back while a test keeps it busy: well inside the
// 2 s the device gives a module beyond the time on air.
constexpr int LoRaHoldMs = 1200;
constexpr int QueueLimit = 16;

enum Case { Single, Burst, TwoClients, Detach, MqttBurst };

QByteArray configWrite(const HostDeviceConfig& config)
{
    return WireProtocol::message(Tag::ConfigWrite, QJsonDocument::fromVariant(config.toVariant()).toJson());
}

// A WebSocket client that keeps every message it receives.
class Client
{
public:
    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray& message) { received.append(message); });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    }
    bool waitConnected()
    {
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, TrafficMs);
    }
    void send(const QByteArray& message) { socket.sendBinaryMessage(message); }
    int count(const QByteArray& message) const { return received.count(message); }

    QWebSocket socket;
    QList<QByteArray> received;
};

// The reasons of the frames the manager dropped, as they come to the test's thread: the devices
// report drops on their own threads.
class DropRecorder : public QObject
{
public:
    using Reason = AbstractHostDevice::DropReason;

    explicit DropRecorder(HostDevice& manager)
    {
        connect(&manager, &HostDevice::frameDropped, this,
                [this](Radio::RadioType, Reason reason) { reasons.append(reason); }, Qt::QueuedConnection);
    }
    int count(std::initializer_list<Reason> among) const
    {
        return int(std::count_if(reasons.begin(), reasons.end(), [among](Reason reason) {
            return std::find(among.begin(), among.end(), reason) != among.end();
        }));
    }

    QList<Reason> reasons;
};

} // namespace

class TestTransmitQueue : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<LoRaModuleSimulator> module;
    std::unique_ptr<NetworkedHostDeviceServer> server;
    int loraBase = 0;    // frames the module had transmitted when the row began
    int requestBase = 0; // and had been asked to transmit
    int rxCount = 0;

    HostDevice& manager() { return server->hostDevice(); }
    AbstractHostDevice* device(bool lora) { return manager().deviceByType(lora ? Kind::Lora : Kind::Mrf, 0); }
    bool attached() { return manager().isOpen(Kind::Mrf, 0) && manager().isOpen(Kind::Lora, 0); }

    QByteArray frame(bool lora, const QByteArray& payload) { return lora ? loraFrame(payload) : mrfFrame(payload); }
    QByteArray command(bool lora, const QByteArray& frame)
    {
        return WireProtocol::command(lora ? Radio::LoRa : Radio::MRF, frame);
    }

    // What the radio's stand-in put on air since the row began.
    QList<QByteArray> onAir(bool lora) { return lora ? module->transmitted().mid(loraBase) : fakeFrames(); }

    // Keeps the radio busy with its current frame: the dongle's writes block, the module
    // answers late.
    void hold(bool lora)
    {
        if (lora)
            module->setReplyDelay(LoRaHoldMs);
        else
            fakehid_stall_writes(600000, -1);
    }
    // The radio has taken a frame and is busy with it.
    bool inFlight(bool lora)
    {
        return lora ? module->transmitRequests().size() > requestBase : fakehid_stalled_writes() > 0;
    }
    void release(bool lora)
    {
        if (lora)
            module->setReplyDelay(0);
        else
            fakehid_stall_writes(0, 0);
    }

    // A frame received by the other radio, which is not held; what every client gets for it.
    QByteArray receiveOnOtherRadio(bool lora)
    {
        const QByteArray payload = "heard " + QByteArray::number(++rxCount);
        if (lora) {
            const QByteArray rx = rxFrame(hexBytes("3412"), hexBytes("ffff"), payload);
            injectRx(rx);
            return WireProtocol::receive(Radio::MRF, rx);
        }
        const QByteArray heard = QByteArray::fromHex("00310030") + payload;
        module->injectReception(heard, -70);
        return WireProtocol::receive(Radio::LoRa, heard);
    }

    // The bystander is answered and gets received frames while the radio is held.
    void verifyServed(Client& bystander, bool lora)
    {
        const int replies = bystander.count(WireProtocol::versionReply());
        bystander.send(WireProtocol::message(Tag::Version));
        const QByteArray heard = receiveOnOtherRadio(lora);
        QTRY_COMPARE_WITH_TIMEOUT(bystander.count(WireProtocol::versionReply()), replies + 1, TrafficMs);
        QTRY_COMPARE_WITH_TIMEOUT(bystander.count(heard), 1, TrafficMs);
    }

    void verifyAnswered(Client& client)
    {
        const int replies = client.count(WireProtocol::versionReply());
        client.send(WireProtocol::message(Tag::Version));
        QTRY_COMPARE_WITH_TIMEOUT(client.count(WireProtocol::versionReply()), replies + 1, TrafficMs);
    }

    // Sends the frames; returns them.
    QList<QByteArray> sendBurst(Client& client, bool lora, const QByteArray& name, int count)
    {
        QList<QByteArray> frames;
        for (int i = 0; i < count; ++i) {
            frames << frame(lora, name + ' ' + QByteArray::number(i));
            client.send(command(lora, frames.last()));
        }
        return frames;
    }

    void singleFrame(bool lora, Client& sender, Client& bystander);
    void burstLargerThanQueue(bool lora, Client& sender, Client& bystander);
    void twoClientsInterleaved(bool lora, Client& bystander);
    void radioDetaches(bool lora, Client& sender, Client& bystander);
    void mqttBurstIntoFullQueue(bool lora);

private slots:
    void initTestCase()
    {
        fakehid_reset();
        // A link that follows the module when it comes back on a new terminal.
        LoRaModuleSimulator::Options options;
        options.linkPath = dir.filePath("lora");
        module = std::make_unique<LoRaModuleSimulator>(options);
        QVERIFY2(module->start(), qPrintable(module->errorString()));
        qputenv("TOVIRA_LORA_PORTS", module->portPath().toLocal8Bit());
        server = std::make_unique<NetworkedHostDeviceServer>(nullptr, 0);
        Client control(server->serverPort());
        QVERIFY(control.waitConnected());
        control.send(configWrite(bothRadiosConfig(868000000)));
        QTRY_VERIFY_WITH_TIMEOUT(attached(), AttachMs);
    }

    void cleanupTestCase()
    {
        server.reset();
        module.reset();
    }

    void init()
    {
        QTRY_VERIFY_WITH_TIMEOUT(attached(), AttachMs);
        fakehid_clear_records();
        loraBase = module->transmitted().size();
        requestBase = module->transmitRequests().size();
    }

    void cleanup()
    {
        release(false);
        release(true);
        fakehid_plug(1);
        if (module->devicePath().isEmpty())
            module->comeBack();
    }

    void transmit_data()
    {
        QTest::addColumn<bool>("lora");
        QTest::addColumn<int>("scenario");
        for (bool lora : {false, true}) {
            const char* radio = lora ? "lora" : "mrf";
            QTest::addRow("%s single frame", radio) << lora << int(Single);
            QTest::addRow("%s burst larger than the queue", radio) << lora << int(Burst);
            QTest::addRow("%s two clients interleaved", radio) << lora << int(TwoClients);
            QTest::addRow("%s radio detaches with frames queued", radio) << lora << int(Detach);
            QTest::addRow("%s MQTT burst into a full queue", radio) << lora << int(MqttBurst);
        }
    }

    void transmit()
    {
        QFETCH(bool, lora);
        QFETCH(int, scenario);
        if (scenario == MqttBurst)
            return mqttBurstIntoFullQueue(lora);
        Client sender(server->serverPort());
        Client bystander(server->serverPort());
        QVERIFY(sender.waitConnected());
        QVERIFY(bystander.waitConnected());
        switch (scenario) {
        case Single:
            return singleFrame(lora, sender, bystander);
        case Burst:
            return burstLargerThanQueue(lora, sender, bystander);
        case TwoClients:
            return twoClientsInterleaved(lora, bystander);
        case Detach:
            return radioDetaches(lora, sender, bystander);
        }
    }

    // At spreading factor 12 and 62.5 kHz a frame is on air for seconds, and the module says
    // READY only then: the server answers everyone while the frames wait for the air.
    void slowRadioLeavesTheServerFree()
    {
        HostDeviceConfig slow = bothRadiosConfig(868000000);
        slow.lora.spreadingFactor = 12;
        slow.lora.bandwidth = 6;
        Client sender(server->serverPort());
        Client bystander(server->serverPort());
        QVERIFY(sender.waitConnected());
        QVERIFY(bystander.waitConnected());
        sender.send(configWrite(slow));
        QTRY_COMPARE_WITH_TIMEOUT(module->settings().spreadingFactor, uint8_t(12), AttachMs);

        const QList<QByteArray> frames = sendBurst(sender, true, "slow", 3);
        QTRY_COMPARE_WITH_TIMEOUT(module->transmitRequests().size() - requestBase, 1, TrafficMs);
        verifyServed(bystander, true);
        verifyAnswered(sender);
        QVERIFY2(module->transmitted().size() == loraBase, "the first frame was answered before its time on air");
        QTRY_COMPARE_WITH_TIMEOUT(onAir(true), frames, 3 * TrafficMs);

        sender.send(configWrite(bothRadiosConfig(868000000)));
        QTRY_COMPARE_WITH_TIMEOUT(module->settings().spreadingFactor, uint8_t(7), AttachMs);
    }
};

void TestTransmitQueue::singleFrame(bool lora, Client& sender, Client& bystander)
{
    const QByteArray one = frame(lora, "single");
    sender.send(command(lora, one));
    verifyAnswered(sender);
    verifyServed(bystander, lora);
    QTRY_COMPARE_WITH_TIMEOUT(onAir(lora), QList<QByteArray>{one}, TrafficMs);
}

// More frames than the queue holds, from one client: the client waits (its socket unread),
// the bystander does not, and every frame goes out in order once the radio moves again.
void TestTransmitQueue::burstLargerThanQueue(bool lora, Client& sender, Client& bystander)
{
    DropRecorder dropped(manager());
    hold(lora);
    const QList<QByteArray> frames = sendBurst(sender, lora, "burst", QueueLimit + 14);
    QTRY_VERIFY_WITH_TIMEOUT(!device(lora)->hasTransmitRoom(), TrafficMs);
    verifyServed(bystander, lora);
    QVERIFY(onAir(lora).size() < frames.size());
    release(lora);
    QTRY_COMPARE_WITH_TIMEOUT(onAir(lora), frames, TrafficMs);
    verifyAnswered(sender);
    QCOMPARE(dropped.reasons.size(), 0);
}

// Two clients send in turns while the radio is held: each one's frames keep their order,
// none is lost.
void TestTransmitQueue::twoClientsInterleaved(bool lora, Client& bystander)
{
    Client first(server->serverPort());
    Client second(server->serverPort());
    QVERIFY(first.waitConnected());
    QVERIFY(second.waitConnected());
    DropRecorder dropped(manager());
    hold(lora);
    QList<QByteArray> fromFirst, fromSecond;
    for (int i = 0; i < QueueLimit; ++i) {
        fromFirst << frame(lora, "first " + QByteArray::number(i));
        first.send(command(lora, fromFirst.last()));
        fromSecond << frame(lora, "second " + QByteArray::number(i));
        second.send(command(lora, fromSecond.last()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!device(lora)->hasTransmitRoom(), TrafficMs);
    verifyServed(bystander, lora);
    release(lora);
    QTRY_COMPARE_WITH_TIMEOUT(onAir(lora).size(), 2 * QueueLimit, TrafficMs);
    const QList<QByteArray> sent = onAir(lora);
    QList<QByteArray> firstSeen, secondSeen;
    for (const QByteArray& bytes : sent)
        (fromFirst.contains(bytes) ? firstSeen : secondSeen) << bytes;
    QCOMPARE(firstSeen, fromFirst);
    QCOMPARE(secondSeen, fromSecond);
    verifyAnswered(first);
    verifyAnswered(second);
    QCOMPARE(dropped.reasons.size(), 0);
}

// The radio goes while one frame is on its way, the queue is full and the client waits with
// more: the queued frames are dropped with one warning and counted one by one, the client's
// waiting frames then find a closed radio, and nothing of it goes on air once the radio is back.
void TestTransmitQueue::radioDetaches(bool lora, Client& sender, Client& bystander)
{
    LogCapture log(LogCapture::EchoWarnings);
    using Reason = AbstractHostDevice::DropReason;
    DropRecorder dropped(manager());
    hold(lora);
    const int waitingAtServer = 3;
    sendBurst(sender, lora, "doomed", 1 + QueueLimit + waitingAtServer);
    QTRY_VERIFY_WITH_TIMEOUT(inFlight(lora) && !device(lora)->hasTransmitRoom(), TrafficMs);
    const QString warning = lora ? QString("LoRa (%1) detached with %2 frames queued, dropping them")
                                           .arg(module->portPath()).arg(QueueLimit)
                                 : QString("USB MRF dongle lost with %1 frames queued, dropping them").arg(QueueLimit);
    if (lora)
        module->vanish();
    else
        fakehid_plug(0);
    // The client's waiting frames meet the closed radio, or no radio once the manager has
    // noticed that the dongle went.
    QTRY_COMPARE_WITH_TIMEOUT(dropped.count({Reason::NotOpen, Reason::NoRadio}), QueueLimit + waitingAtServer,
                              TrafficMs);
    QVERIFY(dropped.count({Reason::NotOpen}) >= QueueLimit);
    QCOMPARE(log.count("frames queued, dropping them"), 1);
    QVERIFY2(log.contains(warning), qPrintable(log.texts().join('\n')));
    verifyAnswered(sender);
    verifyServed(bystander, lora);

    release(lora);
    if (lora)
        QVERIFY(module->comeBack());
    else
        fakehid_plug(1);
    QTRY_VERIFY_WITH_TIMEOUT(attached(), AttachMs);
    const QByteArray after = frame(lora, "after");
    sender.send(command(lora, after));
    QTRY_COMPARE_WITH_TIMEOUT(onAir(lora), QList<QByteArray>{after}, TrafficMs);
}

// Frames from the broker that find the queue full are refused with an event and counted;
// those taken go out in order.
void TestTransmitQueue::mqttBurstIntoFullQueue(bool lora)
{
    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    QProcessEnvironment environment;
    environment.insert(MqttContract::Variable::Url, broker.url());
    environment.insert(MqttContract::Variable::GatewayId, QStringLiteral("queue"));
    const MqttSettings settings = MqttSettings::fromEnvironment(environment);
    QVERIFY2(settings.isValid(), qPrintable(settings.error));
    const std::unique_ptr<MqttBridge> bridge = MqttBridge::attach(settings, *server);
    MqttTestClient publisher;
    MqttTestClient::Options options;
    options.port = broker.port();
    QVERIFY(publisher.connect(options));
    QVERIFY(publisher.subscribe(settings.topic(MqttContract::Topic::Events)));
    QVERIFY(publisher.subscribe(settings.topic(MqttContract::Topic::State)));
    QTRY_VERIFY_WITH_TIMEOUT(!publisher.messages(settings.topic(MqttContract::Topic::State)).isEmpty(), TrafficMs);

    DropRecorder dropped(manager());
    hold(lora);
    const QString topic = settings.topic(lora ? MqttContract::Topic::TxLora : MqttContract::Topic::TxMrf);
    const QByteArray first = frame(lora, "mqtt first");
    QVERIFY(publisher.publish(topic, first.toHex()));
    QTRY_VERIFY_WITH_TIMEOUT(inFlight(lora), TrafficMs);
    QList<QByteArray> frames{first};
    const int offered = QueueLimit + 8;
    for (int i = 0; i < offered; ++i) {
        frames << frame(lora, "mqtt " + QByteArray::number(i));
        QVERIFY(publisher.publish(topic, frames.last().toHex()));
    }
    const int refused = offered - QueueLimit;
    const QString eventsTopic = settings.topic(MqttContract::Topic::Events);
    QTRY_COMPARE_WITH_TIMEOUT(publisher.messages(eventsTopic).size(), refused, TrafficMs);
    for (const MqttTestClient::Message& event : publisher.messages(eventsTopic))
        QVERIFY2(event.payload.contains("transmit queue full"), event.payload.constData());
    QTRY_COMPARE_WITH_TIMEOUT(dropped.reasons.size(), refused, TrafficMs);
    QCOMPARE(dropped.count({AbstractHostDevice::DropReason::QueueFull}), refused);

    release(lora);
    QTRY_COMPARE_WITH_TIMEOUT(onAir(lora), frames.mid(0, 1 + QueueLimit), TrafficMs);
}

QTEST_GUILESS_MAIN(TestTransmitQueue)
#include "tst_transmitqueue.moc"
