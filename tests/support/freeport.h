#pragma once

#include <QHostAddress>
#include <QTcpServer>

// A local TCP port that nothing listened on a moment ago: for a server a test starts
// itself, or for a connection that must be refused. Never a fixed port.
inline quint16 freeLocalPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}
