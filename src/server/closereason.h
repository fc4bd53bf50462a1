#pragma once

#include <QObject>

namespace ServerClose {
Q_NAMESPACE

// Why the server ended a connection. Handshake: not a client within the deadline, or turned
// away while too many connections were in theirs.
enum class Reason { Backlog, Oversize, Protocol, Auth, Origin, Handshake };
Q_ENUM_NS(Reason)

} // namespace ServerClose
