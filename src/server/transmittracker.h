#pragma once

#include "hostdevice/abstracthostdevice.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>

#include <functional>
#include <unordered_map>

class HostDevice;
class RequestDispatcher;

// Frames whose senders want to hear what became of them (JSON clients, MQTT messages with an
// id). Each is checked, handed to its radio's transmit queue with a ticket, and followed to its
// end; its progress is told as tx objects without their "type": {"id", "status": "queued",
// "radio", "position"}, then {"id", "status": "sent", "airtimeMs"} or {"id", "status":
// "failed", "error"}. A frame refused at once is told "failed" only.
class TransmitTracker : public QObject
{
    Q_OBJECT
public:
    using Progress = std::function<void(const QJsonObject& tx)>;

    TransmitTracker(HostDevice& manager, RequestDispatcher& dispatcher, QObject* parent = nullptr);

    // `radio` is "mrf" or "lora" and `bytes` hex, as the sender wrote them. `owner` names who
    // is told, until forget(owner).
    void send(const void* owner, const QJsonValue& id, const QJsonValue& radio, const QJsonValue& bytes,
              Progress progress);
    // The owner is going: what it waits for goes to nobody.
    void forget(const void* owner);

private:
    struct Transmission
    {
        const void* owner = nullptr;
        QJsonValue id;
        double airtimeMs = 0;
        Progress progress;
    };

    void onTransmitFinished(Radio::RadioType radio, quint64 ticket, AbstractHostDevice::TransmitResult result);
    double airtimeMs(Radio::RadioType radio, const QByteArray& bytes) const;

    HostDevice& manager;
    RequestDispatcher& dispatcher;
    quint64 lastTicket = 0;
    std::unordered_map<quint64, Transmission> transmissions;
};
