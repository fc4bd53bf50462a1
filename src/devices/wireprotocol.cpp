#include "devices/wireprotocol.h"

namespace WireProtocol {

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
    out.tag = Tag(quint8(bytes.at(0)));
    out.payload = bytes.mid(1);
    return true;
}

QByteArray radioFrame(int radioType, const QByteArray& frame)
{
    return char(radioType & 0xFF) + frame;
}

QByteArray command(int radioType, const QByteArray& frame)
{
    return message(Tag::Command, radioFrame(radioType, frame));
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
    return !payload.isEmpty() && payload.at(0) != 0;
}

} // namespace WireProtocol
