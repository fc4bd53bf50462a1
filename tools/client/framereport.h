#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// How `watch` shows one received frame as a line of text: the fields that
// FrameJson decodes, as short words and key=value pairs, and the signal strength in dBm
// when it is known.
namespace FrameReport {

QString textLine(const QDateTime& when, int type, const QByteArray& frame, std::optional<int> rssiDbm);

} // namespace FrameReport
