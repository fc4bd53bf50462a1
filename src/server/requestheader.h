#pragma once

#include <QByteArray>
#include <QByteArrayList>

// The values of every line of an HTTP request header that bears `name` (in lower case),
// trimmed; the request line bears none.
inline QByteArrayList headerValues(const QByteArray& header, const QByteArray& name)
{
    QByteArrayList values;
    for (const QByteArray& line : header.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            values.append(line.mid(colon + 1).trimmed());
    }
    return values;
}
