#pragma once

#include "devices/wireprotocol.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <map>
#include <memory>
#include <vector>

// A remote gateway for the networked device to talk to. It runs on a thread of its own,
// so that a device blocking the test's thread (sendCommand) still gets its answers.
// It answers status requests with a configurable status message and, when asked to,
// acknowledges every Command with SendSuccessfull and the same payload. Clients may
// connect on any path; Commands are counted per path.
class FakeGateway
{
public:
    FakeGateway()
    {
        context.moveToThread(&thread);
        thread.start();
    }

    ~FakeGateway()
    {
        shutdown();
        thread.quit();
        thread.wait();
    }

    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    // Listens on 127.0.0.1; returns the port, 0 on failure.
    quint16 listen(quint16 port = 0)
    {
        quint16 result = 0;
        run([&] {
            server = std::make_unique<QWebSocketServer>(QStringLiteral("fake gateway"),
                                                        QWebSocketServer::NonSecureMode);
            QObject::connect(server.get(), &QWebSocketServer::newConnection, &context,
                             [this] { onNewConnection(); });
            if (server->listen(QHostAddress::LocalHost, port))
                result = server->serverPort();
        });
        QMutexLocker locker(&mutex);
        listeningPort = result;
        return result;
    }

    // The address of this gateway with `path`, once it listens.
    QString url(const QString& path = QString()) const
    {
        QMutexLocker locker(&mutex);
        return QStringLiteral("ws://127.0.0.1:%1/%2").arg(listeningPort).arg(path);
    }

    // Commands received from clients that connected on `path` (without its leading slash).
    int commandsOn(const QString& path) const
    {
        QMutexLocker locker(&mutex);
        const auto found = commandsByPath.find(path);
        return found == commandsByPath.end() ? 0 : found->second;
    }

    // Drops every client and stops listening.
    void shutdown()
    {
        run([&] {
            for (auto& client : clients) {
                QObject::disconnect(client.get(), nullptr, &context, nullptr);
                client->abort();
            }
            clients.clear();
            server.reset();
        });
    }

    void sendToClients(const QByteArray& bytes)
    {
        run([&] {
            for (auto& client : clients)
                client->sendBinaryMessage(bytes);
        });
    }

    int clientCount()
    {
        int count = 0;
        run([&] { count = int(clients.size()); });
        return count;
    }

    void setStatusAnswer(const QByteArray& answer)
    {
        QMutexLocker locker(&mutex);
        statusAnswer = answer;
    }

    void setAcknowledgeCommands(bool on)
    {
        QMutexLocker locker(&mutex);
        acknowledgeCommands = on;
    }

    QList<QByteArray> received() const
    {
        QMutexLocker locker(&mutex);
        return messages;
    }

    QList<QByteArray> receivedWithTag(quint8 tag) const
    {
        QList<QByteArray> found;
        for (const QByteArray& message : received()) {
            if (!message.isEmpty() && quint8(message.at(0)) == tag)
                found.append(message);
        }
        return found;
    }

private:
    template<typename F>
    void run(F&& function)
    {
        QMetaObject::invokeMethod(&context, std::forward<F>(function), Qt::BlockingQueuedConnection);
    }

    void onNewConnection()
    {
        while (QWebSocket* pending = server->nextPendingConnection()) {
            std::unique_ptr<QWebSocket> client(pending);
            client->setParent(nullptr);
            QObject::connect(client.get(), &QWebSocket::binaryMessageReceived, &context,
                             [this, socket = client.get(), path = client->requestUrl().path().mid(1)](
                                     const QByteArray& message) { onMessage(socket, path, message); });
            clients.push_back(std::move(client));
        }
    }

    void onMessage(QWebSocket* socket, const QString& path, const QByteArray& message)
    {
        using Tag = WireProtocol::Tag;
        const bool command = message.startsWith(char(Tag::Command));
        QByteArray reply;
        {
            QMutexLocker locker(&mutex);
            messages.append(message);
            if (command)
                ++commandsByPath[path];
            if (message == WireProtocol::message(Tag::IsOpen))
                reply = statusAnswer;
            else if (acknowledgeCommands && command)
                reply = WireProtocol::message(Tag::SendSuccessfull, message.mid(1));
        }
        if (!reply.isEmpty())
            socket->sendBinaryMessage(reply);
    }

    QThread thread;
    QObject context;
    // Touched only on `thread`.
    std::unique_ptr<QWebSocketServer> server;
    std::vector<std::unique_ptr<QWebSocket>> clients;

    mutable QMutex mutex; // guards the five below
    QByteArray statusAnswer = QByteArray::fromHex("080102");
    bool acknowledgeCommands = true;
    QList<QByteArray> messages;
    std::map<QString, int> commandsByPath;
    quint16 listeningPort = 0;
};
