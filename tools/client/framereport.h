#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// How `watch` shows one received frame as a line of text: the fields that
// FrameJson decodes, as short words and key=value pairs.
namespace FrameReport {

QString textLine(const QDateTime& when, int type, const QByteArray& frame);

} // namespace FrameReport
