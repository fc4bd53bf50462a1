/*
 * Gives callers a blocking interface over an asynchronous web socket. Socket signals and caught
 * process signals change a little state (queue, closed, error, interrupted) and then emit wake,
 * which ends the nested event loop in waitForWake; open, next and close check that state again
 * after each wake. Credentials and the interrupt pipe are shared by all connections of the
 * process, so they are set up before a connection is created and opened.
 */
#include "gatewayconnection.h"

#include "devices/wireprotocol.h"
#include "server/jsoncontract.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The gateway greets a JSON mode client at once; one that has not within this time speaks
// the binary protocol only (it never sends first on an idle connection). Generous for a
// loaded machine: only a gateway without JSON mode waits for it to pass.
constexpr int HelloWaitMs = 5000;

// Read end first, write end second; -1 means catchInterrupts has not set it up.
int interruptPipe[2] = {-1, -1};
GatewayConnection::Credentials credentials;
// Nothing clears this flag, so after one signal later waits on any connection end at once too.
volatile sig_atomic_t interrupted = 0;

// Runs in signal context, where only async-signal-safe calls such as write() are allowed; emitting
// a Qt signal here is not. The flag is set before the byte is written, so whoever is woken by the
// pipe already sees it.
void onSignal(int)
{
    interrupted = 1;
    const char byte = 1;
    // Nothing useful to do if the pipe is full: the flag alone is enough then.
    [[maybe_unused]] ssize_t n = ::write(interruptPipe[1], &byte, 1);
}

} // namespace

GatewayConnection::GatewayConnection()
{
    connect(&socket, &QWebSocket::binaryMessageReceived, this, &GatewayConnection::onBinaryMessage);
    connect(&socket, &QWebSocket::textMessageReceived, this, &GatewayConnection::onTextMessage);
    connect(&socket, &QWebSocket::disconnected, this, &GatewayConnection::onDisconnected);
    connect(&socket, &QWebSocket::connected, this, &GatewayConnection::wake);
    connect(&socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) {
                // Keeps the first error, since later ones are often mere consequences of it.
                if (error.isEmpty())
                    error = socket.errorString();
                emit wake();
            });
    // The notifier exists only if catchInterrupts ran before this constructor. Without it a signal
    // still sets the flag, but does not wake a waiting loop.
    if (interruptPipe[0] >= 0) {
        interruptNotifier = new QSocketNotifier(interruptPipe[0], QSocketNotifier::Read, this);
        connect(interruptNotifier, &QSocketNotifier::activated, this, [this] {
            char buffer[16];
            [[maybe_unused]] ssize_t n = ::read(interruptPipe[0], buffer, sizeof buffer);
            emit wake();
        });
    }
}

GatewayConnection::~GatewayConnection()
{
    socket.abort();
}

void GatewayConnection::catchInterrupts()
{
    // A second call does nothing. If the pipe cannot be made, no handlers are installed and the
    // signals keep their previous effect. O_NONBLOCK keeps both the handler's write and the
    // notifier's read from hanging.
    if (interruptPipe[0] >= 0 || ::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void GatewayConnection::setCredentials(const Credentials& given)
{
    credentials = given;
}

bool GatewayConnection::wasInterrupted()
{
    return interrupted != 0;
}

// Returns true once connected, with json telling which protocol was agreed. Nothing here sets
// closed back to false, so an object serves one connection only.
bool GatewayConnection::open(const QUrl& url, int timeoutMs, Protocol protocol)
{
    error.clear();
    QNetworkRequest request(url);
    if (!credentials.token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + credentials.token);
    if (protocol == Protocol::PreferJson)
        request.setRawHeader("Sec-WebSocket-Protocol", QByteArray(JsonContract::Subprotocol.data()));
    if (url.scheme() == QLatin1String("wss")) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Adds the given authorities to the system's defaults instead of replacing them.
        if (!credentials.authorities.isEmpty())
            tls.setCaCertificates(tls.caCertificates() + credentials.authorities);
        if (credentials.insecure)
            tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.setSslConfiguration(tls);
    }
    socket.open(request);
    const QDeadlineTimer deadline(timeoutMs);
    // error is tested before waiting because a failure may be reported from within socket.open(),
    // when no loop is running to be woken.
    while (socket.state() != QAbstractSocket::ConnectedState && error.isEmpty() && !wasInterrupted()
           && !deadline.hasExpired() && !closed)
        waitForWake(deadline);
    if (socket.state() == QAbstractSocket::ConnectedState) {
        error.clear();
        // The greeting shares the overall time limit: with 10000 ms in total, connecting after
        // 1000 leaves the full 5000, connecting after 8000 only 2000.
        if (protocol == Protocol::PreferJson)
            json = awaitHello(QDeadlineTimer(std::clamp<qint64>(deadline.remainingTime(), 0, HelloWaitMs)));
        // A missing greeting on a live connection still counts as success; json is then false and
        // the binary protocol applies.
        if (json || (!closed && !wasInterrupted()))
            return true;
        // A gateway that ended the connection before greeting it (a token refused, say) is not
        // one without JSON mode; the closing said why.
        if (closed && !wasInterrupted())
            return false;
    }
    if (wasInterrupted())
        error = QStringLiteral("interrupted");
    else if (socket.error() != QAbstractSocket::UnknownSocketError)
        error = socket.errorString();
    else if (error.isEmpty())
        error = QStringLiteral("no answer in time");
    // The error text is set before the abort, so onDisconnected finds it filled and leaves it
    // alone.
    socket.abort();
    closed = true;
    return false;
}

void GatewayConnection::send(quint8 tag, const QByteArray& payload)
{
    sendMessage(WireProtocol::message(WireProtocol::Tag(tag), payload));
}

void GatewayConnection::sendMessage(const QByteArray& message)
{
    socket.sendBinaryMessage(message);
}

void GatewayConnection::sendJson(const QJsonObject& request)
{
    socket.sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
}

bool GatewayConnection::awaitHello(const QDeadlineTimer& deadline)
{
    while (queue.isEmpty() && !closed && !wasInterrupted() && !deadline.hasExpired())
        waitForWake(deadline);
    // Only the first message is examined. If it is no matching hello it stays in the queue, and
    // next() delivers it like any other.
    if (queue.isEmpty() || !queue.first().isJson)
        return false;
    const QJsonObject first = queue.first().json;
    if (first.value(JsonContract::Key::Type) != QJsonValue(JsonContract::Type::Hello)
        || first.value(JsonContract::Key::Protocol) != QJsonValue(JsonContract::Subprotocol))
        return false;
    helloMessage = first;
    queue.removeFirst();
    return true;
}

// The order of checks matters: an interrupt wins over everything, while queued messages are handed
// out before a close or timeout is reported. Replies that arrived just before the gateway hung up
// are therefore not lost, and an expired deadline still drains the queue.
GatewayConnection::Wait GatewayConnection::next(Message& out, const QDeadlineTimer& deadline)
{
    for (;;) {
        if (wasInterrupted())
            return Wait::Interrupted;
        if (!queue.isEmpty()) {
            out = queue.takeFirst();
            return Wait::Message;
        }
        if (closed)
            return Wait::Closed;
        if (deadline.hasExpired())
            return Wait::TimedOut;
        waitForWake(deadline);
    }
}

void GatewayConnection::close()
{
    if (closed || socket.state() != QAbstractSocket::ConnectedState)
        return;
    socket.close();
    // Waits up to three seconds for the closing handshake, which ends when onDisconnected sets
    // closed.
    const QDeadlineTimer deadline(3000);
    while (!closed && !deadline.hasExpired() && !wasInterrupted())
        waitForWake(deadline);
}

void GatewayConnection::onBinaryMessage(const QByteArray& message)
{
    WireProtocol::Message received;
    // An unreadable message is dropped without a wake, so the caller's wait simply goes on.
    if (!WireProtocol::read(message, received))
        return;
    queue.append(Message{quint8(received.tag), received.payload, false, QJsonObject()});
    emit wake();
}

void GatewayConnection::onTextMessage(const QString& message)
{
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8());
    // Invalid JSON and top-level arrays both fail this test and are dropped.
    if (!document.isObject())
        return;
    queue.append(Message{0, QByteArray(), true, document.object()});
    emit wake();
}

void GatewayConnection::onDisconnected()
{
    closed = true;
    // An error already recorded is kept. The reason is substituted last, so percent signs in the
    // gateway's text stay as they are.
    if (error.isEmpty() && socket.closeCode() != QWebSocketProtocol::CloseCodeNormal)
        error = QStringLiteral("connection closed by the gateway (%1: %2)")
                        .arg(int(socket.closeCode()))
                        .arg(socket.closeReason());
    if (error.isEmpty())
        error = QStringLiteral("connection closed by the gateway");
    emit wake();
}

// Returns on any wake or at the deadline without saying which, so callers loop and test their own
// condition. A process signal arriving between that test and exec() is not missed: its byte stays
// in the pipe and fires the notifier once the loop runs.
void GatewayConnection::waitForWake(const QDeadlineTimer& deadline)
{
    QEventLoop loop;
    connect(this, &GatewayConnection::wake, &loop, &QEventLoop::quit);
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A deadline without end gets no timer; its remaining time of -1 would be clamped to 0 and end
    // the wait immediately.
    if (!deadline.isForever())
        timer.start(int(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX)));
    loop.exec();
}
