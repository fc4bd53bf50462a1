#include "pcapwriter.h"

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

bool PcapWriter::open(const QString& path)
{
    bool opened = false;
    if (path == QLatin1String("-")) {
        opened = file.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    } else {
        file.setFileName(path);
        opened = file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
    if (!opened)
        return false;
    QByteArray header;
    appendU32(header, 0xa1b2c3d4); // microsecond time stamps
    appendU16(header, 2);
    appendU16(header, 4);
    appendU32(header, 0); // time zone: UTC
    appendU32(header, 0); // accuracy
    appendU32(header, 65535); // snap length
    appendU32(header, LinkTypeIeee802154WithFcs);
    return writeAll(header);
}

QByteArray PcapWriter::frameOfRxForm(const QByteArray& rxForm)
{
    if (rxForm.isEmpty())
        return QByteArray();
    const int length = quint8(rxForm.at(0));
    if (length == 0 || length + 1 > rxForm.size())
        return QByteArray();
    return rxForm.mid(1, length);
}

bool PcapWriter::writeRxForm(const QDateTime& when, const QByteArray& rxForm)
{
    const QByteArray frame = frameOfRxForm(rxForm);
    if (frame.isEmpty())
        return false;
    const qint64 msecs = when.toMSecsSinceEpoch();
    QByteArray record;
    appendU32(record, quint32(msecs / 1000));
    appendU32(record, quint32((msecs % 1000) * 1000));
    appendU32(record, quint32(frame.size()));
    appendU32(record, quint32(frame.size()));
    record.append(frame);
    return writeAll(record);
}

bool PcapWriter::writeAll(const QByteArray& bytes)
{
    if (file.write(bytes) != bytes.size())
        return false;
    return file.flush();
}
