// The server's message dispatch: each input is one binary message from a WebSocket client.
// One server (on a free port, without radio hardware) and one connected client live for the
// whole run. After each message the client sends a Version request; its reply marks the end
// of the replies to the input, since the server answers a client's messages in order.
#include "fuzzsupport.h"

#include "server/networkedhostdeviceserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <cstdlib>
#include <functional>

namespace {

const QByteArray VersionRequest(1, '\x05');
const QByteArray VersionReply("\x05\x32", 2);

struct Harness
{
    QCoreApplication* app = nullptr;
    NetworkedHostDeviceServer* server = nullptr;
    QWebSocket* client = nullptr;
    QTimer* tick = nullptr;
    QList<QByteArray> replies;
};

Harness harness;

void waitFor(const std::function<bool()>& condition, const char* what)
{
    // Generous: the sanitizers and a busy machine slow everything down.
    const QDeadlineTimer deadline(60000);
    while (!condition()) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "timed out waiting for %s\n", what);
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

int versionReplies()
{
    return int(harness.replies.count(VersionReply));
}

// Every message the server may send this client: the version reply and the status message.
bool wellFormed(const QByteArray& reply)
{
    return reply == VersionReply || (reply.size() == 2 && reply[0] == '\x08' && (reply[1] == 0 || reply[1] == 1));
}

void exchange(const QByteArray& message)
{
    harness.replies.clear();
    const int expected = 1 + (!message.isEmpty() && message[0] == '\x05');
    harness.client->sendBinaryMessage(message);
    harness.client->sendBinaryMessage(VersionRequest);
    waitFor([expected] { return versionReplies() >= expected; }, "the version reply");
    FUZZ_CHECK(versionReplies() == expected);
    for (const QByteArray& reply : harness.replies)
        FUZZ_CHECK(wellFormed(reply));
    FUZZ_CHECK(harness.client->state() == QAbstractSocket::ConnectedState);
}

// Devices stop their threads when destroyed; do that before the process's statics go.
void tearDown()
{
    delete harness.client;
    delete harness.server;
    delete harness.tick;
    delete harness.app;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogs();
    // No serial port is probed for a LoRa module (unless the caller named some).
    if (!qEnvironmentVariableIsSet("TOVIRA_LORA_PORTS"))
        qputenv("TOVIRA_LORA_PORTS", "/nonexistent/tovira-fuzz-no-lora-module");

    static int argc = 1;
    static char name[] = "fuzz_server";
    static char* argv[] = {name, nullptr};
    harness.app = new QCoreApplication(argc, argv);
    // Keeps the waits above waking up even when nothing arrives.
    harness.tick = new QTimer;
    harness.tick->start(100);

    harness.server = new NetworkedHostDeviceServer(nullptr, 0);
    FUZZ_CHECK(harness.server->serverPort() != 0);
    harness.client = new QWebSocket;
    QObject::connect(harness.client, &QWebSocket::binaryMessageReceived,
                     [](const QByteArray& reply) { harness.replies.append(reply); });
    harness.client->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(harness.server->serverPort())));
    waitFor([] { return harness.client->state() == QAbstractSocket::ConnectedState; }, "the connection");
    waitFor([] { return harness.server->clientCount() == 1; }, "the server to take the client");

    // Create the radio devices now, so that whatever they start is in place before
    // tearDown is registered and is stopped ahead of the process's own clean-up.
    exchange(QByteArray("\x04{}", 3));
    exchange(QByteArray("\x09\x02\x01\x02\x03\x04\x05", 7));
    std::atexit(tearDown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Larger messages close the client by design; keep the one connection alive.
    if (size > size_t(NetworkedHostDeviceServer::MaxIncomingSize) - 16)
        return 0;
    exchange(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    return 0;
}
