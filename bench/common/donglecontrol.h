#pragma once

#include "mrf/wirelesspacket.h"

#include <QFile>
#include <QString>

#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The dongle stand-in's control socket, driven over plain sockets so that a benchmark's own
// event loop is not involved: one line a command, answered by one line.
class DongleControl
{
public:
    DongleControl() = default;
    DongleControl(const DongleControl&) = delete;
    DongleControl& operator=(const DongleControl&) = delete;
    ~DongleControl() { close(); }

    bool isOpen() const { return fd >= 0; }

    bool open(const QString& path)
    {
        close();
        const QByteArray name = QFile::encodeName(path);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (size_t(name.size()) >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        close();
        return false;
    }

    // False unless the stand-in answers "ok"; the answer in `answer` when given.
    bool command(const std::string& line, std::string* answer = nullptr)
    {
        const std::string request = line + "\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return false;
        std::string reply;
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            reply += c;
        if (answer)
            *answer = reply;
        return reply.rfind("ok", 0) == 0;
    }

    // Has the stand-in receive a broadcast carrying `payload`, as from a node's radio.
    bool injectReceived(const QByteArray& payload, uint8_t sequence)
    {
        WirelessPacket packet(WirelessPacket::ShortAddress);
        packet.seqNumber = sequence;
        packet.destPan = packet.destMac = QByteArray("\xff\xff", 2);
        packet.srcPan = QByteArray("\x34\x12", 2);
        packet.srcMac = QByteArray("\x01\x00", 2);
        packet.payload = payload;
        const QByteArray received = packet.toRXBytes() + char(0x50) + char(0x80); // RSSI, LQI
        return command("rx " + received.toHex().toStdString());
    }

private:
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    int fd = -1;
};
