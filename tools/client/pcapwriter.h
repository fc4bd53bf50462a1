#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

// Writes MRF frames to a pcap file that packet analysers open as IEEE 802.15.4
// with FCS (link type 195). Each packet is flushed at once so that a capture
// can be followed live and survives an interrupted client.
class PcapWriter
{
public:
    static constexpr quint32 LinkTypeIeee802154WithFcs = 195;

    // "-" writes to standard output.
    bool open(const QString& path);
    QString errorString() const { return file.errorString(); }

    // The frame of a dongle receive form: without the length byte and the
    // trailing link-quality and signal-strength bytes, FCS included. Empty when
    // the length byte does not fit the bytes.
    static QByteArray frameOfRxForm(const QByteArray& rxForm);

    // False when the receive form is malformed (nothing written) or the write failed.
    bool writeRxForm(const QDateTime& when, const QByteArray& rxForm);

private:
    bool writeAll(const QByteArray& bytes);

    QFile file;
};
