#pragma once

#include "hostdevice/abstracthostdevice.h"
#include "hostdevice/hostdeviceconfig.h"

#include <QByteArray>

#include <functional>
#include <vector>

class ClientConnection;
class HostDevice;

// What a client's command messages do: each becomes a call on the host-device manager or an
// answer. Frames to transmit go to their radio's transmit queue without waiting; a frame that
// finds no room there is held back with everything its client sends after it, and the client
// is not read from until its radio has room, so that nothing is lost and nobody waits.
class RequestDispatcher
{
public:
    // How an answer reaches a client.
    using Reply = std::function<void(ClientConnection& client, const QByteArray& message)>;

    RequestDispatcher(HostDevice& manager, Reply reply);

    // One message of a client, never empty, carried out in the order its client sent it.
    void handle(ClientConnection& client, const QByteArray& message);
    // Room in a transmit queue, or devices came or went: held frames may go now.
    void serveWaiting();
    // The client is going: nothing of it is held or waited for.
    void forget(const ClientConnection* client);

    // For senders that cannot wait: hands the frame to its radio's transmit queue at once, or
    // drops it (counted as queue_full) and returns false while the queue has no room or a
    // client's frame for the same radio waits for room.
    bool transmitOrDrop(const AbstractHostDevice::WirelessData& frame);
    // What a ConfigWrite does: one MRF and one LoRa setting, both sending, the LoRa port left
    // to discovery, each with the whole configuration.
    void applyConfiguration(const HostDeviceConfig& config) { applyConfiguration(config, true, true); }
    // The same for the radios named only; the others keep what they have.
    void applyConfiguration(const HostDeviceConfig& config, bool toMrf, bool toLora);

private:
    bool dispatch(ClientConnection& client, const QByteArray& message);
    bool transmit(ClientConnection& client, const AbstractHostDevice::WirelessData& frame);
    bool radioAwaited(Radio::RadioType radio) const;
    void holdBack(ClientConnection& client, const QByteArray& message);
    bool serveHeld(ClientConnection& client);
    void sendOpenStatus(ClientConnection& client);

    HostDevice& manager;
    Reply reply;
    // Clients with a frame waiting for room in its radio's transmit queue, in the order they
    // came to wait; they are served in that order as room appears.
    std::vector<ClientConnection*> waiting;
};
