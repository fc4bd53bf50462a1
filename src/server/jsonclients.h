#pragma once

#include "hostdevice/abstracthostdevice.h"
#include "server/broadcastwriter.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

class ClientConnection;
class HostDevice;
class RequestDispatcher;
class TransmitTracker;

// The clients that speak JSON (they offered the JSON subprotocol): what they are told (hello,
// every received frame, every change of state, replies, the progress of their frames on their
// way to the air) and what they ask for. Each object goes out as one text message; what goes
// to every client is encoded once for all.
class JsonClients : public QObject
{
    Q_OBJECT
public:
    // How many received frames a new client is shown, oldest first, as the wireless listener keeps them.
    static constexpr std::size_t RecentFrames = 128;

    JsonClients(HostDevice& manager, RequestDispatcher& dispatcher, TransmitTracker& transmissions,
                const QString& gatewayId, QObject* parent = nullptr);
    ~JsonClients() override;

    // A client that has just become one: it is greeted at once.
    void add(ClientConnection& client);
    // A client that is going: nothing more is sent to it, and what it waits for is forgotten.
    void remove(const ClientConnection* client);
    bool isEmpty() const { return clients.empty(); }

    // One text message of a client.
    void handle(ClientConnection& client, const QString& message);
    // A binary message from a client that speaks JSON.
    void refuseBinary(ClientConnection& client);
    // Every received frame, whether anybody speaks JSON or not: it is counted and kept for
    // those who come later.
    void frameReceived(const AbstractHostDevice::WirelessData& frame);
    // Something the state shows may have changed; the clients hear of it at the end of the turn,
    // once, if it did.
    void stateMayHaveChanged();

signals:
    // A client's request changed the configuration or the promiscuous switch.
    void changedState();

private:
    struct Received
    {
        quint64 seq = 0;
        QDateTime time;
        AbstractHostDevice::WirelessData frame;
    };
    // A configuration whose reply waits until every radio it touched has settled.
    struct Settling
    {
        ClientConnection* client = nullptr;
        QJsonValue id;
        std::vector<Radio::RadioType> waiting;
        QStringList failed;
        std::unique_ptr<QTimer> deadline;
    };

    void onConfig(ClientConnection& client, const QJsonValue& id, const QJsonObject& request);
    void onConfigSettled(Radio::RadioType radio, bool applied);
    void finishSettling(Settling& settling);
    void publishState();

    QJsonObject frameMessage(const Received& received) const;
    QJsonObject state() const;
    void send(ClientConnection& client, const QJsonObject& message);
    // Sends the frames received so far, before anything that came after them.
    void flushFrames();
    void sendToAll(const QJsonObject& message);
    // ok, with the state when one is given.
    void reply(ClientConnection& client, const QJsonValue& id, const QJsonObject& state = QJsonObject());
    void refuse(ClientConnection& client, const QJsonValue& id, QLatin1String error, const QString& message,
                const QJsonObject& state = QJsonObject());

    HostDevice& manager;
    RequestDispatcher& dispatcher;
    TransmitTracker& transmissions;
    const QString gatewayId;
    std::vector<ClientConnection*> clients;
    quint64 lastSeq = 0;
    std::deque<Received> recent;
    std::vector<std::unique_ptr<Settling>> settlings;
    QJsonObject lastState;
    bool statePending = false;
    // Received frames, sent to every JSON client together at the end of the turn.
    BroadcastWriter frames;
};
