#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

// How `watch` shows one received frame: a text line or a JSON object,
// with the frame decoded by the codec of its radio.
namespace FrameReport {

// "MRF", "LoRa", "None", or "type N" for anything else.
QString radioName(int type);
// Local time with its UTC offset, to the millisecond.
QString timeStamp(const QDateTime& when);

QString textLine(const QDateTime& when, int type, const QByteArray& frame);
QJsonObject json(const QDateTime& when, int type, const QByteArray& frame);

// The decoded fields alone, as they appear in both forms.
QJsonObject decodeMrf(const QByteArray& rxForm);
QJsonObject decodeLora(const QByteArray& frame);

} // namespace FrameReport
