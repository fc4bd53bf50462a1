#pragma once

// What became of ticketed frames and of configurations, as a device or the manager tells it,
// recorded on the test's thread: the devices tell it on their own threads, where a signal spy
// would race with the test reading it.

#include "hostdevice/abstracthostdevice.h"

#include <QLatin1String>
#include <QMetaEnum>
#include <QObject>
#include <QString>
#include <QStringList>

using TransmitResult = AbstractHostDevice::TransmitResult;

inline AbstractHostDevice::WirelessData ticketed(Radio::RadioType type, const QByteArray& bytes, quint64 ticket)
{
    AbstractHostDevice::WirelessData data(type, bytes, 0);
    data.ticket = ticket;
    return data;
}

// "radio ticket result", so that one comparison checks all three and a failure names them.
inline QString outcome(Radio::RadioType radio, quint64 ticket, TransmitResult result)
{
    return QStringLiteral("%1 %2 %3")
            .arg(QLatin1String(QMetaEnum::fromType<Radio::RadioType>().valueToKey(radio)))
            .arg(ticket)
            .arg(QLatin1String(QMetaEnum::fromType<TransmitResult>().valueToKey(int(result))));
}

class OutcomeRecorder : public QObject
{
public:
    // A device or the manager: both tell the same signals.
    template <typename Sender>
    explicit OutcomeRecorder(Sender* sender)
    {
        connect(sender, &Sender::transmitFinished, this,
                [this](Radio::RadioType radio, quint64 ticket, TransmitResult result) {
                    outcomes.append(outcome(radio, ticket, result));
                },
                Qt::QueuedConnection);
        connect(sender, &Sender::configSettled, this,
                [this](Radio::RadioType radio, bool applied) {
                    settled.append(QStringLiteral("%1 %2").arg(
                            QLatin1String(QMetaEnum::fromType<Radio::RadioType>().valueToKey(radio)),
                            QLatin1String(applied ? "applied" : "not applied")));
                },
                Qt::QueuedConnection);
    }

    QStringList outcomes;
    QStringList settled; // "LoRa applied", "MRF not applied"
};
