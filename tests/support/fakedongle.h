// Test helpers around the dongle stand-in.
#pragma once

#include "fakehid.h"
#include "hostdevice/byteutils.h"

#include <QByteArray>
#include <QList>

#include <vector>

inline QByteArray hexBytes(const char* hex)
{
    return QByteArray::fromHex(hex);
}

// Every report written to the stand-in so far.
inline QList<QByteArray> fakeReports()
{
    QList<QByteArray> reports;
    for (size_t i = 0; i < fakehid_report_count(); ++i) {
        QByteArray report(int(fakehid_report(i, nullptr, 0)), '\0');
        fakehid_report(i, reinterpret_cast<unsigned char*>(report.data()), size_t(report.size()));
        reports << report;
    }
    return reports;
}

// Reports carrying one command code (byte 1).
inline QList<QByteArray> fakeReports(uchar command)
{
    QList<QByteArray> matching;
    for (const QByteArray& report : fakeReports())
        if (report.size() > 1 && uchar(report[1]) == command)
            matching << report;
    return matching;
}

inline QList<QByteArray> fakeFrames()
{
    QList<QByteArray> frames;
    for (size_t i = 0; i < fakehid_frame_count(); ++i) {
        QByteArray frame(int(fakehid_frame(i, nullptr, 0)), '\0');
        fakehid_frame(i, reinterpret_cast<unsigned char*>(frame.data()), size_t(frame.size()));
        frames << frame;
    }
    return frames;
}

inline int injectRx(const QByteArray& message)
{
    return fakehid_inject_rx(reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()));
}

// A received message held back until the reply to `request` (0x0B, 0x0C, -1 either).
inline int injectRxBeforeReply(int request, const QByteArray& message)
{
    return fakehid_inject_rx_before_reply(request, reinterpret_cast<const unsigned char*>(message.constData()),
                                          size_t(message.size()));
}

// One raw input report, at its own length.
inline int injectReport(const QByteArray& report)
{
    return fakehid_inject_report(reinterpret_cast<const unsigned char*>(report.constData()), size_t(report.size()));
}

// The lengths input reports take in turn; empty for padded 64-byte reports.
inline bool setReportSizes(const QList<int>& sizes)
{
    const std::vector<int> list(sizes.begin(), sizes.end());
    return fakehid_set_report_sizes(list.data(), list.size()) == 0;
}

// A received frame in the dongle's RX form: length, frame control, sequence
// number, addresses, payload, FCS (broken on request), link quality, strength.
inline QByteArray rxFrame(const QByteArray& destPan, const QByteArray& destMac, const QByteArray& payload,
                          uchar rssi = 0x80, bool goodFcs = true, quint16 frameControl = 0)
{
    const bool longAddress = destMac.size() == 8;
    if (!frameControl)
        frameControl = longAddress ? 0xCC01 : 0x8801;
    QByteArray frame;
    frame.append(char(frameControl & 0xff)).append(char(frameControl >> 8)).append(char(0x2a));
    frame += destPan + destMac + hexBytes("3412") + (longAddress ? hexBytes("0102030405060708") : hexBytes("0100"));
    frame += payload;
    quint16 fcs = ByteUtils::kermit_CRC16(frame);
    if (!goodFcs)
        fcs ^= 0x5555;
    frame.append(char(fcs & 0xff)).append(char(fcs >> 8));
    return char(frame.size()) + frame + char(0x50) + char(rssi);
}

// A broadcast frame whose receive form is `size` bytes long (16..255), its
// payload bytes (zeros among them) marked by `mark`.
inline QByteArray rxFrameOfSize(int size, int mark)
{
    const bool longAddress = size > 16 + 114; // a short-address frame holds up to 114 payload bytes
    QByteArray payload;
    for (int i = 0; i < size - (longAddress ? 28 : 16); ++i)
        payload.append(char(i * 13 + mark));
    return rxFrame(hexBytes("ffff"), longAddress ? hexBytes("ffffffffffffffff") : hexBytes("ffff"), payload,
                   uchar(mark));
}

