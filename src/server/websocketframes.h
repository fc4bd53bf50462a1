#pragma once

#include <QByteArray>

namespace WebSocketFrames {

// The bytes a server sends on the wire for one binary message, in the frames QWebSocket
// would make of it.
QByteArray binary(const QByteArray& message);
// The same for one text message, UTF-8.
QByteArray text(const QByteArray& utf8);

} // namespace WebSocketFrames
