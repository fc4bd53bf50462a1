#include "server/inputbudget.h"

#include <QPointer>
#include <QTcpSocket>

#include <algorithm>

namespace InputBudget {

qint64 mostHeld(qint64 largestFrame)
{
    return largestFrame + PerTurn;
}

void allowNextTurn(QTcpSocket& tcp, qint64 largestFrame)
{
    // Never 0, which Qt reads as no limit at all.
    tcp.setReadBufferSize(std::min(tcp.bytesAvailable() + PerTurn, mostHeld(largestFrame)));
}

void follow(QTcpSocket& tcp, QObject* context, qint64 largestFrame, std::function<void()> afterTurn)
{
    // Queued, and connected after QWebSocket's own reading: posted calls run in the order they
    // were posted, so this one runs after QWebSocket has read, whether QWebSocket reads at once
    // or in a queued call of its own.
    QObject::connect(&tcp, &QTcpSocket::readyRead, context, [guard = QPointer<QTcpSocket>(&tcp), largestFrame, afterTurn] {
        if (!guard)
            return; // gone since it read
        allowNextTurn(*guard, largestFrame);
        afterTurn();
    }, Qt::QueuedConnection);
}

} // namespace InputBudget
