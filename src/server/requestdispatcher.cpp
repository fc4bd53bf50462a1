#include "server/requestdispatcher.h"

#include "devices/networkedhostdevice.h"
#include "devices/wireprotocol.h"
#include "hostdevice/hostdevice.h"
#include "server/clientconnection.h"

#include <QDebug>

#include <algorithm>
#include <cstdint>

namespace {

// The radio a transmit request is for: MRF for WirelessCommand and Raw, the type byte of a Command.
Radio::RadioType dispatchedRadio(const QByteArray& message)
{
    const uint8_t tag = uint8_t(message.at(0));
    if (tag == NetworkedHostDevice::Command && message.size() > 1)
        return Radio::RadioType(int8_t(message.at(1)));
    return Radio::MRF;
}

} // namespace

RequestDispatcher::RequestDispatcher(HostDevice& manager, Reply reply) : manager(manager), reply(std::move(reply))
{
}

void RequestDispatcher::handle(ClientConnection& client, const QByteArray& message)
{
    // A client's messages are carried out in the order they came.
    if (!client.held.empty())
        client.held.push_back(message);
    else if (!dispatch(client, message))
        holdBack(client, message);
}

// Carries out one message; false when it is a frame for which its radio has no room now.
bool RequestDispatcher::dispatch(ClientConnection& client, const QByteArray& message)
{
    const uint8_t tag = uint8_t(message.at(0));
    const QByteArray payload = message.mid(1);
    const bool open = manager.isOpen();
    switch (tag) {
    case NetworkedHostDevice::Empty:
        qWarning() << "Received EMPTY as header";
        break;
    case NetworkedHostDevice::WirelessCommand:
    case NetworkedHostDevice::Raw:
        if (payload.isEmpty() || !open)
            sendOpenStatus(client);
        else
            return transmit(client, AbstractHostDevice::WirelessData(Radio::MRF, payload, 0));
        break;
    case NetworkedHostDevice::Receive:
    case NetworkedHostDevice::ConfigRead:
        if (!open)
            sendOpenStatus(client);
        break;
    case NetworkedHostDevice::ConfigWrite:
        applyConfiguration(HostDeviceConfig::fromJson(payload));
        if (!open)
            sendOpenStatus(client);
        break;
    case NetworkedHostDevice::Version:
        reply(client, WireProtocol::versionReply());
        if (!open)
            sendOpenStatus(client);
        break;
    case NetworkedHostDevice::Promiscuous:
        if (!open)
            sendOpenStatus(client);
        else
            manager.setPromiscuous(!payload.isEmpty() && payload.at(0) != 0);
        break;
    case NetworkedHostDevice::IsOpen:
        sendOpenStatus(client);
        break;
    case NetworkedHostDevice::Command:
        if (payload.size() >= 2) {
            const auto type = Radio::RadioType(int8_t(payload.at(0)));
            return transmit(client, AbstractHostDevice::WirelessData(type, payload.mid(1), 0));
        }
        break;
    default: // SendSuccessfull and anything above it
        break;
    }
    return true;
}

void RequestDispatcher::sendOpenStatus(ClientConnection& client)
{
    reply(client, WireProtocol::openStatus(manager.isOpen()));
}

// Hands the frame to the transmit queues without waiting; false while there is no room for it.
bool RequestDispatcher::transmit(ClientConnection& client, const AbstractHostDevice::WirelessData& frame)
{
    // Frames for a radio go out in the order they came: a new one queues up behind those that
    // wait. A client that waits itself is served in its turn, after those ahead of it.
    if (client.held.empty() && radioAwaited(frame.type))
        return false;
    return manager.queueCommand(frame);
}

bool RequestDispatcher::transmitOrDrop(const AbstractHostDevice::WirelessData& frame)
{
    if (!radioAwaited(frame.type) && manager.queueCommand(frame))
        return true;
    manager.refuseCommand(frame);
    return false;
}

bool RequestDispatcher::radioAwaited(Radio::RadioType radio) const
{
    return std::any_of(waiting.begin(), waiting.end(), [radio](const ClientConnection* client) {
        return client->awaitedRadio == radio;
    });
}

// Keeps the frame, and everything the client sends after it, until its radio has room; the
// client is not read from meanwhile, so that its TCP window closes rather than its messages
// piling up here.
void RequestDispatcher::holdBack(ClientConnection& client, const QByteArray& message)
{
    client.held.push_back(message);
    client.awaitedRadio = dispatchedRadio(message);
    waiting.push_back(&client);
    client.setReading(false);
}

void RequestDispatcher::serveWaiting()
{
    // In the order the clients came to wait. A radio still without room keeps the clients
    // behind that wait for it waiting too, so its frames keep their order.
    std::vector<Radio::RadioType> full;
    for (auto it = waiting.begin(); it != waiting.end();) {
        ClientConnection& client = **it;
        if (std::find(full.begin(), full.end(), client.awaitedRadio) != full.end() || !serveHeld(client)) {
            full.push_back(client.awaitedRadio);
            ++it;
            continue;
        }
        it = waiting.erase(it);
        client.setReading(true);
    }
}

// Carries out the client's held messages in order; false when a frame among them still finds
// no room, which then stays first.
bool RequestDispatcher::serveHeld(ClientConnection& client)
{
    while (!client.held.empty()) {
        if (!dispatch(client, client.held.front())) {
            client.awaitedRadio = dispatchedRadio(client.held.front());
            return false;
        }
        client.held.pop_front();
    }
    return true;
}

void RequestDispatcher::forget(const ClientConnection* client)
{
    waiting.erase(std::remove(waiting.begin(), waiting.end(), client), waiting.end());
}

void RequestDispatcher::applyConfiguration(const HostDeviceConfig& config, bool toMrf, bool toLora)
{
    if (toMrf) {
        HostDevice::MRFHostConfig mrf;
        mrf.transmit = true;
        mrf.config = config;
        manager.setMRFConfigs({mrf});
    }
    if (toLora) {
        HostDevice::LoraHostConfig lora;
        lora.transmit = true;
        lora.config = config;
        manager.setLoraConfigs({lora});
    }
}
