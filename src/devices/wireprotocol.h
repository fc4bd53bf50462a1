#pragma once

#include "devices/networkedhostdevice.h"

#include <QByteArray>

// The gateway's WebSocket messages: one tag byte, then the payload. The server, the
// networked device, the client and the bench all build and read them here, so that
// the bytes on the wire are written down once.
namespace WireProtocol {

using Tag = NetworkedHostDevice::CommandHeader;

constexpr quint16 DefaultPort = NetworkedHostDevice::DefaultPort;
// What a gateway answers to Version, as decimal digits.
constexpr int ProtocolVersion = 2;

struct Message
{
    Tag tag = Tag::Empty;
    QByteArray payload;
};

QByteArray message(Tag tag, const QByteArray& payload = QByteArray());
// Splits a message into its tag and payload; an empty one carries no tag and gives false.
bool read(const QByteArray& bytes, Message& out);

// Command and Receive carry the radio type, then the frame.
QByteArray command(int radioType, const QByteArray& frame);
QByteArray receive(int radioType, const QByteArray& frame);
QByteArray versionReply();
QByteArray promiscuous(bool on);
// The server's answer to IsOpen, and what a client reads from its payload.
QByteArray openStatus(bool open);
bool statusIsOpen(const QByteArray& payload);

} // namespace WireProtocol
