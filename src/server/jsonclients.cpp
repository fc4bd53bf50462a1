#include "server/jsonclients.h"

#include "hostdevice/hostdevice.h"
#include "server/clientconnection.h"
#include "server/gatewaystate.h"
#include "server/jsoncontract.h"
#include "server/requestdispatcher.h"
#include "server/transmittracker.h"
#include "server/websocketframes.h"
#include "sniffer/framejson.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

#ifndef TOVIRA_VERSION
#define TOVIRA_VERSION "unknown"
#endif

namespace {

using namespace JsonContract;

QByteArray encoded(const QJsonObject& message)
{
    return WebSocketFrames::text(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

} // namespace

JsonClients::JsonClients(HostDevice& manager, RequestDispatcher& dispatcher, TransmitTracker& transmissions,
                         const QString& gatewayId, QObject* parent)
    : QObject(parent), manager(manager), dispatcher(dispatcher), transmissions(transmissions), gatewayId(gatewayId)
{
    // From the radios' threads.
    connect(&manager, &HostDevice::configSettled, this, &JsonClients::onConfigSettled);
    connect(&frames, &BroadcastWriter::due, this, &JsonClients::flushFrames);
}

JsonClients::~JsonClients() = default;

void JsonClients::add(ClientConnection& client)
{
    const QJsonObject now = state();
    // Changes go unsent while nobody listens: the first to come knows the state from here.
    if (clients.empty())
        lastState = now;
    flushFrames(); // to those here before it: for this one they are the newest of `recent`
    clients.push_back(&client);
    QJsonArray heard;
    for (const Received& received : recent)
        heard.append(frameMessage(received));
    QJsonObject hello;
    hello.insert(Key::Type, Type::Hello);
    hello.insert(Key::Protocol, Subprotocol);
    hello.insert(Key::Gateway, gatewayId);
    hello.insert(Key::Version, QStringLiteral(TOVIRA_VERSION));
    hello.insert(Key::State, now);
    hello.insert(Key::Recent, heard);
    send(client, hello);
}

void JsonClients::remove(const ClientConnection* client)
{
    clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
    // Their outcomes still come, and go to nobody.
    transmissions.forget(client);
    for (const auto& settling : settlings) {
        if (settling->client == client)
            settling->client = nullptr;
    }
}

void JsonClients::handle(ClientConnection& client, const QString& message)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        refuse(client, QJsonValue::Null, Error::BadRequest, QStringLiteral("not a JSON object"));
        return;
    }
    const QJsonObject request = document.object();
    const QJsonValue id = request.value(Key::Id);
    if (!id.isUndefined() && !id.isString() && !id.isDouble()) {
        refuse(client, QJsonValue::Null, Error::BadRequest, QStringLiteral("id must be a string or a number"));
        return;
    }
    const QJsonValue echoed = id.isUndefined() ? QJsonValue(QJsonValue::Null) : id;
    const QJsonValue op = request.value(Key::Op);
    if (op == QJsonValue(Op::Send)) {
        transmissions.send(&client, echoed, request.value(Key::Radio), request.value(Key::Bytes),
                           [this, &client](QJsonObject tx) {
                               tx.insert(Key::Type, Type::Tx);
                               send(client, tx);
                           });
    } else if (op == QJsonValue(Op::Config)) {
        onConfig(client, echoed, request);
    } else if (op == QJsonValue(Op::Promiscuous)) {
        const QJsonValue on = request.value(Key::On);
        if (!on.isBool()) {
            refuse(client, echoed, Error::BadRequest, QStringLiteral("on must be true or false"));
            return;
        }
        manager.setPromiscuous(on.toBool());
        emit changedState();
        reply(client, echoed);
    } else if (op == QJsonValue(Op::State)) {
        reply(client, echoed, state());
    } else {
        refuse(client, echoed, Error::BadRequest,
               op.isString() ? QStringLiteral("unknown op \"%1\"").arg(op.toString()) : QStringLiteral("no op"));
    }
}

void JsonClients::refuseBinary(ClientConnection& client)
{
    refuse(client, QJsonValue::Null, Error::BadRequest, QStringLiteral("binary message: this connection speaks JSON"));
}

void JsonClients::onConfig(ClientConnection& client, const QJsonValue& id, const QJsonObject& request)
{
    const QJsonValue document = request.value(Key::Config);
    if (!document.isObject()) {
        refuse(client, id, Error::BadRequest, QStringLiteral("config must be an object"));
        return;
    }
    const QJsonObject sections = document.toObject();
    const bool toMrf = sections.contains(Mrf);
    const bool toLora = sections.contains(Lora);
    if (!toMrf && !toLora) {
        refuse(client, id, Error::ConfigInvalid, QStringLiteral("neither an mrf nor a lora section"));
        return;
    }
    // A radio the document does not name keeps its settings, and is not touched.
    HostDeviceConfig config = HostDeviceConfig::invalidConfig();
    const QList<HostDevice::MRFHostConfig> mrfConfigs = manager.getMRFConfigs();
    const QList<HostDevice::LoraHostConfig> loraConfigs = manager.getLoraConfigs();
    if (!mrfConfigs.isEmpty())
        config.mrf = mrfConfigs.first().config.mrf;
    if (!loraConfigs.isEmpty())
        config.lora = loraConfigs.first().config.lora;
    if (toMrf)
        config.mrf = MRFRadioConfig::fromVariant(sections.value(Mrf).toVariant());
    if (toLora)
        config.lora = LoRaRadioConfig::fromVariant(sections.value(Lora).toVariant());
    QStringList invalid;
    if (toMrf && !config.mrf.isValid())
        invalid << Mrf;
    if (toLora && !config.lora.isValid())
        invalid << Lora;
    if (!invalid.isEmpty()) {
        refuse(client, id, Error::ConfigInvalid, QStringLiteral("not a valid section: %1").arg(invalid.join(", ")));
        return;
    }

    auto settling = std::make_unique<Settling>();
    settling->client = &client;
    settling->id = id;
    if (toMrf)
        settling->waiting.push_back(Radio::MRF);
    if (toLora)
        settling->waiting.push_back(Radio::LoRa);
    settling->deadline = std::make_unique<QTimer>();
    settling->deadline->setSingleShot(true);
    Settling* record = settling.get();
    connect(settling->deadline.get(), &QTimer::timeout, this, [this, record] {
        for (const Radio::RadioType radio : record->waiting)
            record->failed << FrameJson::radioKey(radio);
        record->waiting.clear();
        finishSettling(*record);
    });
    settling->deadline->start(ConfigSettleMs);
    settlings.push_back(std::move(settling));
    dispatcher.applyConfiguration(config, toMrf, toLora);
    emit changedState();
}

void JsonClients::onConfigSettled(Radio::RadioType radio, bool applied)
{
    // One settling answers every configuration that waits for the radio: the latest one given
    // is the one the radio settled with.
    std::vector<Settling*> done;
    for (const auto& settling : settlings) {
        auto& waiting = settling->waiting;
        const auto found = std::find(waiting.begin(), waiting.end(), radio);
        if (found == waiting.end())
            continue;
        waiting.erase(found);
        if (!applied)
            settling->failed << FrameJson::radioKey(radio);
        if (waiting.empty())
            done.push_back(settling.get());
    }
    for (Settling* settling : done)
        finishSettling(*settling);
}

void JsonClients::finishSettling(Settling& settling)
{
    if (settling.client) {
        if (settling.failed.isEmpty())
            reply(*settling.client, settling.id, state());
        else
            refuse(*settling.client, settling.id, Error::RadioClosed,
                   QStringLiteral("did not settle: %1").arg(settling.failed.join(", ")), state());
    }
    settlings.erase(std::find_if(settlings.begin(), settlings.end(),
                                 [&settling](const auto& listed) { return listed.get() == &settling; }));
}

void JsonClients::frameReceived(const AbstractHostDevice::WirelessData& frame)
{
    if (frame.type != Radio::MRF && frame.type != Radio::LoRa)
        return;
    Received received{++lastSeq, QDateTime::currentDateTimeUtc(), frame};
    if (!clients.empty())
        frames.add(encoded(frameMessage(received)));
    // As the wireless listener keeps them: frames that carry bytes.
    if (frame.data.isEmpty())
        return;
    recent.push_back(std::move(received));
    if (recent.size() > RecentFrames)
        recent.pop_front();
}

QJsonObject JsonClients::frameMessage(const Received& received) const
{
    QJsonObject message = FrameJson::received(FrameJson::utcTime(received.time), gatewayId, received.frame.type,
                                              received.frame.data, received.frame.rssi);
    message.insert(Key::Type, Type::Frame);
    message.insert(Key::Seq, double(received.seq));
    return message;
}

void JsonClients::stateMayHaveChanged()
{
    if (clients.empty() || statePending)
        return;
    statePending = true;
    QMetaObject::invokeMethod(this, &JsonClients::publishState, Qt::QueuedConnection);
}

void JsonClients::publishState()
{
    statePending = false;
    QJsonObject now = state();
    if (now == lastState)
        return;
    lastState = now;
    now.insert(Key::Type, Type::State);
    sendToAll(now);
}

QJsonObject JsonClients::state() const
{
    return GatewayState::read(manager);
}

void JsonClients::send(ClientConnection& client, const QJsonObject& message)
{
    flushFrames();
    client.send(encoded(message));
}

void JsonClients::sendToAll(const QJsonObject& message)
{
    flushFrames();
    const QByteArray bytes = encoded(message);
    for (ClientConnection* client : clients)
        client->send(bytes);
}

void JsonClients::flushFrames()
{
    if (!frames.hasPending())
        return;
    const std::vector<QByteArray> due = frames.take();
    for (ClientConnection* client : clients)
        client->send(due.data(), int(due.size()));
}

void JsonClients::reply(ClientConnection& client, const QJsonValue& id, const QJsonObject& state)
{
    QJsonObject message;
    message.insert(Key::Type, Type::Reply);
    message.insert(Key::Id, id);
    message.insert(Key::Ok, true);
    if (!state.isEmpty())
        message.insert(Key::State, state);
    send(client, message);
}

void JsonClients::refuse(ClientConnection& client, const QJsonValue& id, QLatin1String error, const QString& text,
                         const QJsonObject& state)
{
    QJsonObject message;
    message.insert(Key::Type, Type::Reply);
    message.insert(Key::Id, id);
    message.insert(Key::Ok, false);
    message.insert(Key::Error, error);
    message.insert(Key::Message, text);
    if (!state.isEmpty())
        message.insert(Key::State, state);
    send(client, message);
}
