#include "server/transmittracker.h"

#include "hostdevice/hostdevice.h"
#include "lora/seriallorahostdevice.h"
#include "mrf/usbhostdevice.h"
#include "server/jsoncontract.h"
#include "server/requestdispatcher.h"

#include <QRegularExpression>

namespace {

using namespace JsonContract;
using TransmitResult = AbstractHostDevice::TransmitResult;

bool readRadio(const QJsonValue& value, Radio::RadioType& radio)
{
    if (value == QJsonValue(Mrf))
        radio = Radio::MRF;
    else if (value == QJsonValue(Lora))
        radio = Radio::LoRa;
    else
        return false;
    return true;
}

// Hex digits, two a byte, at least one byte.
bool readHex(const QJsonValue& value, QByteArray& bytes)
{
    static const QRegularExpression hex(QStringLiteral("^(?:[0-9A-Fa-f]{2})+$"));
    if (!value.isString() || !hex.match(value.toString()).hasMatch())
        return false;
    bytes = QByteArray::fromHex(value.toString().toLatin1());
    return true;
}

QLatin1String errorCode(TransmitResult result)
{
    switch (result) {
    case TransmitResult::RadioClosed: return Error::RadioClosed;
    case TransmitResult::QueueFull: return Error::QueueFull;
    case TransmitResult::TooLarge: return Error::TooLarge;
    case TransmitResult::NoAnswer: return Error::NoAnswer;
    case TransmitResult::RadioError: return Error::RadioError;
    case TransmitResult::WriteFailed: return Error::WriteFailed;
    case TransmitResult::Detached: return Error::Detached;
    case TransmitResult::Sent: break;
    }
    return Error::RadioError;
}

QJsonObject failed(const QJsonValue& id, QLatin1String error)
{
    return QJsonObject{{Key::Id, id}, {Key::Status, TxStatus::Failed}, {Key::Error, error}};
}

} // namespace

TransmitTracker::TransmitTracker(HostDevice& manager, RequestDispatcher& dispatcher, QObject* parent)
    : QObject(parent), manager(manager), dispatcher(dispatcher)
{
    qRegisterMetaType<AbstractHostDevice::TransmitResult>("AbstractHostDevice::TransmitResult");
    qRegisterMetaType<Radio::RadioType>("Radio::RadioType");
    // From the radios' threads, or at once from this one for frames refused here.
    connect(&manager, &HostDevice::transmitFinished, this, &TransmitTracker::onTransmitFinished);
}

void TransmitTracker::send(const void* owner, const QJsonValue& id, const QJsonValue& radioName,
                           const QJsonValue& hex, Progress progress)
{
    Radio::RadioType radio = Radio::None;
    QByteArray bytes;
    if (!readRadio(radioName, radio) || !readHex(hex, bytes))
        return progress(failed(id, Error::BadRequest));
    const int largest = radio == Radio::LoRa ? SerialLoRaHostDevice::kMaxFrame : USBHostDevice::MaxTxFrame;
    if (bytes.size() > largest)
        return progress(failed(id, Error::TooLarge));
    if (radio == Radio::LoRa && bytes.size() < SerialLoRaHostDevice::kMinFrame)
        return progress(failed(id, Error::BadRequest)); // not even its two addresses
    const auto device = radio == Radio::MRF ? HostDevice::DeviceType::Mrf : HostDevice::DeviceType::Lora;
    if (!manager.isOpen(device, 0))
        return progress(failed(id, Error::RadioClosed));

    const int ahead = manager.transmitQueueDepth(radio);
    const quint64 ticket = ++lastTicket;
    transmissions.emplace(ticket, Transmission{owner, id, airtimeMs(radio, bytes), progress});
    AbstractHostDevice::WirelessData frame(radio, bytes, 0);
    frame.ticket = ticket;
    const bool queued = dispatcher.transmitOrDrop(frame);
    const auto found = transmissions.find(ticket);
    if (found == transmissions.end())
        return; // refused at once, and told so
    if (!queued) {
        transmissions.erase(found);
        return progress(failed(id, Error::QueueFull));
    }
    progress(QJsonObject{{Key::Id, id}, {Key::Status, TxStatus::Queued}, {Key::Radio, radioName}, {Key::Position, ahead}});
}

void TransmitTracker::forget(const void* owner)
{
    for (auto& entry : transmissions) {
        if (entry.second.owner == owner)
            entry.second.progress = nullptr;
    }
}

void TransmitTracker::onTransmitFinished(Radio::RadioType, quint64 ticket, AbstractHostDevice::TransmitResult result)
{
    const auto found = transmissions.find(ticket);
    if (found == transmissions.end())
        return;
    const Transmission transmission = std::move(found->second);
    transmissions.erase(found);
    if (!transmission.progress)
        return;
    if (result != TransmitResult::Sent)
        return transmission.progress(failed(transmission.id, errorCode(result)));
    transmission.progress(QJsonObject{{Key::Id, transmission.id}, {Key::Status, TxStatus::Sent},
                                      {Key::AirtimeMs, transmission.airtimeMs}});
}

double TransmitTracker::airtimeMs(Radio::RadioType radio, const QByteArray& bytes) const
{
    if (radio == Radio::MRF)
        return MRFRadioConfig::timeOnAirMs(bytes.size());
    const QList<HostDevice::LoraHostConfig> configs = manager.getLoraConfigs();
    return configs.isEmpty() ? 0 : double(configs.first().config.lora.timeOnAirMs(uint64_t(bytes.size())));
}
