#pragma once

#include "hostdevice/common_enums.h"
#include "security/tokenlist.h"
#include "server/closereason.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QWebSocket>

#include <deque>
#include <memory>

// One client of the server: its WebSocket, the connection under it, what it may send per turn
// and what may be queued for it. Every reason the gateway has to end a client's connection
// once it is a client is found here, and reported by closed().
class ClientConnection : public QObject
{
    Q_OBJECT
public:
    // Largest message or frame a client may send; a bigger one closes that client only.
    static constexpr qint64 MaxIncomingSize = 64 * 1024;
    // A client with this much queued for it and not yet taken by the kernel is disconnected:
    // replies, pushes, received frames, QWebSocket's own pongs and closes, on TLS the encrypted
    // bytes too.
    static constexpr qint64 MaxOutgoingBacklog = 1024 * 1024;
    // How long a client whose token was withdrawn may take over its close.
    static constexpr int WithdrawnCloseMs = 5000;

    // Takes the socket over. `direct`: plain TCP, written to without Qt; TLS goes through the socket.
    ClientConnection(QWebSocket* socket, QTcpSocket* tcp, const TokenList::Token& token, bool direct, bool json);
    // Deletes the socket at once; release() first lets it go later instead.
    ~ClientConnection() override;

    QWebSocket& socket() const { return *webSocket; }
    const TokenList::Token& token() const { return admittedWith; }
    // Whether the client speaks JSON (it offered the JSON subprotocol), else the binary protocol.
    bool speaksJson() const { return json; }
    bool isConnected() const { return webSocket && webSocket->state() == QAbstractSocket::ConnectedState; }

    // Hands the frames to the kernel, and what it does not take to the socket; closes the
    // client once that is more than its backlog.
    void send(const QByteArray* frames, int count);
    void send(const QByteArray& frames) { send(&frames, 1); }
    // Stops or resumes taking the client's input. Stopped, its TCP window closes.
    void setReading(bool on);
    // Closes with 1008: the token the client was admitted with is no longer valid.
    void closeWithdrawn();
    // Lets the socket and its connection go through the event loop; nothing of theirs reaches
    // this record after.
    void release();

    // Messages held back since a frame found its radio's transmit queue full, oldest first,
    // that frame first. The client is not read from meanwhile.
    std::deque<QByteArray> held;
    Radio::RadioType awaitedRadio = Radio::None; // the radio the first held frame waits for

signals:
    void closed(ServerClose::Reason reason);

private:
    void checkBacklog();
    void onDisconnected();

    std::unique_ptr<QWebSocket> webSocket;
    QPointer<QTcpSocket> tcp; // the connection under the socket, which the WebSocket server may drop first
    TokenList::Token admittedWith;
    bool lagging = false; // over its backlog, being closed
    bool direct = true;
    bool json = false;
};
