/*
 * Writes a classic pcap file through CaptureFile, the output class that also serves other capture
 * formats. PcapWriter::open() writes the file header once, and each writeRxForm() call then
 * appends one record, so open() must have succeeded before. All header fields are little-endian,
 * whatever the host.
 */
#include "pcapwriter.h"

#include "mrf/ieee802154frame.h"

#include <QtEndian>

namespace {

void appendU32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void appendU16(QByteArray& out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

} // namespace

bool CaptureFile::open(const QString& path)
{
    if (path == QLatin1String("-"))
        return file.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    file.setFileName(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

bool CaptureFile::write(const QByteArray& bytes)
{
    // A short write counts as failure too, as a partly written record would make the rest of the
    // file unreadable.
    if (file.write(bytes) != bytes.size())
        return false;
    return file.flush();
}

bool PcapWriter::open(const QString& path)
{
    if (!file.open(path))
        return false;
    QByteArray header;
    appendU32(header, 0xa1b2c3d4); // microsecond time stamps
    appendU16(header, 2);
    appendU16(header, 4);
    appendU32(header, 0); // time zone: UTC
    appendU32(header, 0); // accuracy
    appendU32(header, 65535); // snap length
    appendU32(header, LinkTypeIeee802154WithFcs);
    return file.write(header);
}

bool PcapWriter::writeRxForm(const QDateTime& when, const QByteArray& rxForm)
{
    const QByteArray frame = Ieee802154Frame::frameOfRxForm(rxForm);
    if (frame.isEmpty())
        return false;
    const qint64 msecs = when.toMSecsSinceEpoch();
    QByteArray record;
    appendU32(record, quint32(msecs / 1000));
    // The second field holds microseconds within the second: 1500 ms becomes 1 and 500000.
    appendU32(record, quint32((msecs % 1000) * 1000));
    appendU32(record, quint32(frame.size()));
    appendU32(record, quint32(frame.size()));
    record.append(frame);
    return file.write(record);
}
