#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

// A capture file, or standard output for "-"; every write is flushed at once so that a
// capture can be followed live and survives an interrupted client.
class CaptureFile
{
public:
    bool open(const QString& path);
    bool write(const QByteArray& bytes);
    QString errorString() const { return file.errorString(); }

private:
    QFile file;
};

// Writes MRF frames to a pcap file that packet analysers open as IEEE 802.15.4
// with FCS (link type 195).
class PcapWriter
{
public:
    static constexpr quint32 LinkTypeIeee802154WithFcs = 195;

    // "-" writes to standard output.
    bool open(const QString& path);
    QString errorString() const { return file.errorString(); }

    // False when the receive form is malformed (nothing written) or the write failed.
    bool writeRxForm(const QDateTime& when, const QByteArray& rxForm);

private:
    CaptureFile file;
};
