#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QWebSocket>

class QSocketNotifier;

// One WebSocket connection to a gateway, used in a blocking, step-by-step way:
// a command-line tool reads best as "send this, wait for that".
class GatewayConnection : public QObject
{
    Q_OBJECT
public:
    struct Message
    {
        quint8 tag = 0;
        QByteArray payload;
    };

    enum class Wait { Message, TimedOut, Closed, Interrupted };

    // What a gateway that asks for them gets: a token in the handshake, and for wss:// the
    // certificates to trust besides the system's, or none checked at all.
    struct Credentials
    {
        QByteArray token;
        QList<QSslCertificate> authorities;
        bool insecure = false;
    };
    // For every connection opened from now on.
    static void setCredentials(const Credentials& credentials);

    GatewayConnection();
    ~GatewayConnection() override;

    // Routes SIGINT and SIGTERM into the waits below; call once before any connection exists.
    static void catchInterrupts();
    static bool wasInterrupted();

    // Connects and completes the handshake; on failure errorString() says why.
    bool open(const QUrl& url, int timeoutMs);
    void send(quint8 tag, const QByteArray& payload = QByteArray());
    // A whole message, tag included.
    void sendMessage(const QByteArray& message);
    // The next message from the gateway, in arrival order.
    Wait next(Message& out, const QDeadlineTimer& deadline);
    // Closes with the handshake so that everything sent before has been read by the gateway.
    void close();

    QString errorString() const { return error; }

signals:
    void wake();

private:
    void onBinaryMessage(const QByteArray& message);
    void onDisconnected();
    // Runs the event loop until wake() or the deadline.
    void waitForWake(const QDeadlineTimer& deadline);

    QWebSocket socket;
    QList<Message> queue;
    bool closed = false;
    QString error;
    QSocketNotifier* interruptNotifier = nullptr;
};
