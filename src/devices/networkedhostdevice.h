#pragma once

#include "hostdevice/abstracthostdevice.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>
#include <memory>

class QWebSocket;

// A host device whose radio sits behind another gateway, reached as a WebSocket client.
// The socket lives on a thread of its own; a timer retries the connection and polls the
// remote's open state.
class NetworkedHostDevice : public AbstractHostDevice
{
    Q_OBJECT
public:
    // The tag byte that starts every message of the wire protocol.
    enum CommandHeader : uint8_t {
        Empty = 0,
        WirelessCommand,
        Receive,
        Raw,
        ConfigWrite,
        Version,
        ConfigRead,
        Promiscuous,
        IsOpen,
        Command,
        SendSuccessfull
    };
    Q_ENUM(CommandHeader)

    static constexpr quint16 DefaultPort = 23100;

    explicit NetworkedHostDevice(const QString& url, QObject* parent = nullptr);
    ~NetworkedHostDevice() override;

    QString deviceName() const override;
    bool isOpen() const override;
    // Blocks the caller up to 60 s for the remote's SendSuccessfull.
    void sendCommand(const AbstractHostDevice::WirelessData& data) override;
    // Sends the Command without waiting for its acknowledgement; a SendSuccessfull that comes
    // is reported as a sent frame all the same.
    void queueCommand(const AbstractHostDevice::WirelessData& data) override;
    void setPromiscuous(bool on) override;

    void setUrl(const QString& url);
    QUrl stringToUrl(const QString& text) const;
    QUrl url() const;

    void initialize();
    void deinitialize();
    void checkRemoteOpen();
    bool isRemoteOpen();
    QByteArray getReply(CommandHeader tag, int timeout, bool* ok = nullptr);

    // Status polling, for diagnostics; call on the device's thread.
    int statusCheckInterval() const;
    bool isStatusCheckActive() const;

signals:
    void postToWebSocketThread(QByteArray bytes);
    void messageReceived(NetworkedHostDevice::CommandHeader tag, QByteArray data);

protected:
    void onCurrentConfigChanged() override;

private slots:
    void reinit();
    void sendMessage(QByteArray bytes);
    void createSocket();
    void onError(QAbstractSocket::SocketError error);
    void onBinaryReceived(QByteArray message);
    void onConnected();
    void onDisconnected();
    void onStatusCheck();
    void onMessageReceived(NetworkedHostDevice::CommandHeader tag, QByteArray data);

private:
    static bool countsAsOpen(const QByteArray& statusPayload);
    QWebSocket* socketIfReady() const;

    QThread socketThread;
    mutable QMutex urlMutex; // guards urlValue: set on the device thread, read anywhere
    QUrl urlValue;

    QMutex replyMutex;
    QWaitCondition replyCondition;
    CommandHeader lastReplyTag = Empty;
    QByteArray lastReplyPayload;
    int replyWaiters = 0;           // under replyMutex; lets the destructor wait for them
    bool stopping = false;          // under replyMutex; ends pending waits at destruction

    // Created and used on the socket thread; deleted there or after that thread has ended.
    std::unique_ptr<QWebSocket> socket;
    std::atomic<bool> socketReady{false}; // set (release) once `socket` holds the socket
    QSemaphore socketCreated;

    std::atomic<bool> remoteOpen{false};
    std::atomic<bool> connected{false};
    int retryCount = 0; // device thread only

    QTimer statusTimer;
};
