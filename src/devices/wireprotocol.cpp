/*
 * Builds the gateway's messages as flat byte arrays and splits them again. Radio frames go through
 * radioMessage(), which puts a type byte after the tag; the other builders use message() alone.
 */
#include "devices/wireprotocol.h"

namespace WireProtocol {

namespace {

QByteArray radioMessage(Tag tag, int radioType, const QByteArray& frame)
{
    QByteArray bytes;
    bytes.reserve(2 + frame.size());
    bytes.append(char(tag));
    // Only the low byte travels: a type of 258 would arrive as 2.
    bytes.append(char(radioType & 0xFF));
    bytes.append(frame);
    return bytes;
}

} // namespace

QByteArray message(Tag tag, const QByteArray& payload)
{
    QByteArray bytes;
    bytes.reserve(1 + payload.size());
    bytes.append(char(tag));
    bytes.append(payload);
    return bytes;
}

bool read(const QByteArray& bytes, Message& out)
{
    if (bytes.isEmpty())
        return false;
    // The byte is not checked against the known tags, so a caller must expect values the enum does
    // not list.
    out.tag = Tag(quint8(bytes.at(0)));
    out.payload = bytes.mid(1);
    return true;
}

QByteArray command(int radioType, const QByteArray& frame)
{
    return radioMessage(Tag::Command, radioType, frame);
}

QByteArray receive(int radioType, const QByteArray& frame)
{
    return radioMessage(Tag::Receive, radioType, frame);
}

QByteArray versionReply()
{
    // Built once: a client may ask for it in a flood.
    static const QByteArray reply = message(Tag::Version, QByteArray::number(ProtocolVersion));
    return reply;
}

QByteArray promiscuous(bool on)
{
    return message(Tag::Promiscuous, QByteArray(1, on ? 1 : 0));
}

QByteArray openStatus(bool open)
{
    return message(Tag::IsOpen, QByteArray(1, open ? 1 : 0));
}

bool statusIsOpen(const QByteArray& payload)
{
    // Any nonzero first byte counts as open, and an empty payload as closed.
    return !payload.isEmpty() && payload.at(0) != 0;
}

} // namespace WireProtocol
