#include "server/clientconnection.h"

#include "server/clientsocket.h"
#include "server/inputbudget.h"

#include <QDebug>
#include <QSslSocket>
#include <QTimer>

namespace {

// The largest frame a client may send, with the longest header of a masked frame.
constexpr qint64 LargestIncomingFrame = ClientConnection::MaxIncomingSize + 14;

} // namespace

ClientConnection::ClientConnection(QWebSocket* socket, QTcpSocket* tcp, const TokenList::Token& token, bool direct,
                                   bool json)
    : webSocket(socket), tcp(tcp), admittedWith(token), direct(direct), json(json)
{
    socket->setParent(nullptr);
    socket->setMaxAllowedIncomingMessageSize(MaxIncomingSize);
    socket->setMaxAllowedIncomingFrameSize(MaxIncomingSize);
    connect(socket, &QWebSocket::disconnected, this, &ClientConnection::onDisconnected);
    InputBudget::allowNextTurn(*tcp, LargestIncomingFrame);
    // What QWebSocket wrote on its own while it read (pongs, a close) counts as well.
    InputBudget::follow(*tcp, this, LargestIncomingFrame, [this] { checkBacklog(); });
}

ClientConnection::~ClientConnection()
{
    if (webSocket)
        webSocket->disconnect(this);
}

void ClientConnection::release()
{
    QWebSocket* socket = webSocket.release();
    socket->disconnect();
    socket->deleteLater();
    if (tcp)
        tcp->deleteLater(); // after the socket, which may still close through it
}

void ClientConnection::send(const QByteArray* frames, int count)
{
    // As QWebSocket: nothing more goes out once the socket is closing.
    if (lagging || !tcp || !isConnected())
        return;
    int first = 0;
    qint64 offset = 0;
    const qintptr fd = tcp->socketDescriptor();
    if (direct && tcp->bytesToWrite() == 0 && fd >= 0)
        writeStraight(int(fd), frames, count, first, offset);
    for (; first < count; ++first, offset = 0)
        tcp->write(frames[first].constData() + offset, frames[first].size() - offset);
    checkBacklog();
}

void ClientConnection::setReading(bool on)
{
    auto* hold = dynamic_cast<ReadHold*>(tcp.data());
    if (!hold)
        return;
    hold->holdReading(!on);
    // What came meanwhile waits in the socket's buffer; QWebSocket takes it on readyRead.
    if (on)
        emit tcp->readyRead();
}

void ClientConnection::checkBacklog()
{
    // Whatever the message, a peer that stops reading would have its socket keep it for good.
    if (lagging || !tcp)
        return;
    qint64 behind = tcp->bytesToWrite();
    if (auto* tls = qobject_cast<QSslSocket*>(tcp.data()))
        behind += tls->encryptedBytesToWrite();
    if (behind <= MaxOutgoingBacklog)
        return;
    qWarning() << "Closing socket that does not read" << webSocket->peerAddress() << behind << "bytes behind";
    lagging = true;
    emit closed(ServerClose::Reason::Backlog);
    // Not from here: this may run inside one of the socket's own signals.
    QMetaObject::invokeMethod(webSocket.get(), [socket = webSocket.get()] { socket->abort(); }, Qt::QueuedConnection);
}

void ClientConnection::closeWithdrawn()
{
    QWebSocket* socket = webSocket.get();
    qWarning() << "Closing client whose token was withdrawn" << socket->peerAddress();
    emit closed(ServerClose::Reason::Auth);
    QTimer::singleShot(WithdrawnCloseMs, socket, [socket] { socket->abort(); });
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("the token was withdrawn"));
}

void ClientConnection::onDisconnected()
{
    // QWebSocket closes with these codes on its own when a client breaks the rules.
    switch (webSocket->closeCode()) {
    case QWebSocketProtocol::CloseCodeTooMuchData:
        emit closed(ServerClose::Reason::Oversize);
        break;
    case QWebSocketProtocol::CloseCodeProtocolError:
    case QWebSocketProtocol::CloseCodeDatatypeNotSupported:
    case QWebSocketProtocol::CloseCodeWrongDatatype:
        emit closed(ServerClose::Reason::Protocol);
        break;
    default:
        break;
    }
}
