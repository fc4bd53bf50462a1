#pragma once

#include <QtGlobal>

#include <functional>

class QObject;
class QTcpSocket;

// How much of one client's input a turn of the event loop takes, so that a client that floods
// the gateway is answered in step with the others rather than ahead of them.
//
// The socket reads from the kernel at most up to its read limit, and QWebSocket takes whole
// frames out of what it has read, in a call of its own that Qt 5 queues behind the read. The
// limit for the next read is therefore set only once QWebSocket has taken what it could: what
// it left (part of a frame) plus PerTurn. Set any earlier, before QWebSocket has read, what it
// is about to take would count as left over and let the client in for more than its share.
namespace InputBudget {

constexpr qint64 PerTurn = 4 * 1024;

// The most a socket ever holds unread: a largest frame still coming in (its header taken
// already) and a turn's worth behind it.
qint64 mostHeld(qint64 largestFrame);

// Lets the next read take at most PerTurn bytes of the connection's input.
void allowNextTurn(QTcpSocket& tcp, qint64 largestFrame);

// After every read, once QWebSocket has taken its frames: allows the next turn, then calls
// `afterTurn`. Both are queued behind QWebSocket's own reading; `context` ends them.
void follow(QTcpSocket& tcp, QObject* context, qint64 largestFrame, std::function<void()> afterTurn);

} // namespace InputBudget
