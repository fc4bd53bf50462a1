#pragma once

#include <QByteArray>
#include <QSslSocket>
#include <QTcpSocket>

// Hands the frames to the kernel without waiting, from frame `first` at byte `offset` on, and
// leaves both at the first byte it did not take. An error is left for the socket to find on
// its own next write.
void writeStraight(int fd, const QByteArray* frames, int count, int& first, qint64& offset);

// Has the kernel probe a connection that has been quiet for a minute, so that a client that
// vanished without a word (behind a NAT that forgot it, or switched off) is found within about
// two minutes. Without probes it would keep its descriptor until something written to it
// failed, which on a quiet radio may be never.
void enableKeepAlive(int fd);

// Whether the peer has closed its side of the connection and everything it sent before has
// been read: a client that sent its request and went at once, which is then no client at all.
bool peerHasClosed(int fd);

// Reading of a client's connection that can be held. While held, the socket says it has nothing
// to read, so QWebSocket takes no more messages from it; Qt's socket stops reading from the
// kernel once its read buffer is full, and the kernel then closes the peer's TCP window. After
// release, readyRead() must be emitted for what waits in the buffer to be taken.
class ReadHold
{
public:
    virtual ~ReadHold() = default;
    void holdReading(bool on) { held = on; }
    bool readingHeld() const { return held; }

protected:
    bool held = false;
};

// The subprotocol the handshake's answer names: Qt 5's WebSocket server names none of its own.
// The header goes into the first thing written to the connection when that is a 101 answer,
// right behind its status line, and only there.
class SubprotocolAnswer
{
public:
    virtual ~SubprotocolAnswer() = default;
    void answerWith(const QByteArray& name) { chosen = name; }
    // The subprotocol the answer named; empty when it named none.
    QByteArray subprotocol() const { return answered; }

protected:
    bool answerDue() const { return !chosen.isEmpty(); }
    // The bytes to write for `data`: with the header inserted when `data` is the answer.
    QByteArray withSubprotocol(const char* data, qint64 size);

private:
    QByteArray chosen;
    QByteArray answered;
};

template <typename Socket>
class HoldableSocket : public Socket, public ReadHold, public SubprotocolAnswer
{
public:
    using Socket::Socket;
    qint64 bytesAvailable() const override { return held ? 0 : Socket::bytesAvailable(); }

protected:
    qint64 writeData(const char* data, qint64 size) final
    {
        if (!answerDue())
            return writeOut(data, size);
        const QByteArray bytes = withSubprotocol(data, size);
        return writeOut(bytes.constData(), bytes.size()) < 0 ? -1 : size;
    }
    // Where written bytes go.
    virtual qint64 writeOut(const char* data, qint64 size) { return Socket::writeData(data, size); }
};

using HoldableSslSocket = HoldableSocket<QSslSocket>;

// A client's plain TCP connection, made to cost little while it idles.
//
// What Qt's socket is given to write (the handshake's answer, QWebSocket's pongs and close
// frames, messages to a client that had fallen behind) goes straight to the kernel while
// nothing of the client's waits; only what the kernel does not take is buffered. Qt's socket
// would copy every write into a 32 KiB block of its own first, and keep that block for the
// life of the connection.
//
// Reading, Qt's socket keeps a 16 KiB block for the life of the connection too. Here its
// blocks are as large as what was read, and are let go once read out.
class ClientSocket : public HoldableSocket<QTcpSocket>
{
public:
    explicit ClientSocket(QObject* parent = nullptr);

    // Whether the read blocks are sized to what was read (false when the Qt run is not the
    // one this was built with).
    bool hasSmallReadBlocks() const;

protected:
    qint64 writeOut(const char* data, qint64 size) override;
};
