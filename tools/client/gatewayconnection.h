#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonObject>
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
    // A binary message (tag and payload), or a JSON object from a gateway in JSON mode.
    struct Message
    {
        quint8 tag = 0;
        QByteArray payload;
        bool isJson = false;
        QJsonObject json;
    };

    // What the connection offers: the binary protocol only, or JSON mode first. A gateway
    // that speaks no JSON mode is spoken to in binary on the same connection.
    enum class Protocol { Binary, PreferJson };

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

    // Connects and completes the handshake, and with PreferJson waits for the gateway's
    // hello; on failure errorString() says why.
    bool open(const QUrl& url, int timeoutMs, Protocol protocol = Protocol::Binary);
    // Whether the gateway greeted the connection in JSON mode, and with what.
    bool speaksJson() const { return json; }
    QJsonObject hello() const { return helloMessage; }
    void send(quint8 tag, const QByteArray& payload = QByteArray());
    // A request in JSON mode.
    void sendJson(const QJsonObject& request);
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
    void onTextMessage(const QString& message);
    // Whether the gateway's first message is a JSON mode hello; it is taken off the queue then.
    bool awaitHello(const QDeadlineTimer& deadline);
    void onDisconnected();
    // Runs the event loop until wake() or the deadline.
    void waitForWake(const QDeadlineTimer& deadline);

    QWebSocket socket;
    QList<Message> queue;
    bool closed = false;
    bool json = false;
    QJsonObject helloMessage;
    QString error;
    QSocketNotifier* interruptNotifier = nullptr;
};
