#include "server/clientsocket.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QtTest>

// The server's connection to a plain-TCP client: its writes go straight to the kernel and its
// read blocks are sized to what was read. Whatever the path, the bytes must arrive whole and
// in order both ways.
class TestClientSocket : public QObject
{
    Q_OBJECT

    // Hands each accepted connection to a ClientSocket, as the server does.
    class Listener : public QTcpServer
    {
    public:
        std::unique_ptr<ClientSocket> accepted;

    protected:
        void incomingConnection(qintptr fd) override
        {
            accepted = std::make_unique<ClientSocket>();
            accepted->setSocketDescriptor(fd);
        }
    };

    struct Pair
    {
        Listener listener;
        ClientSocket* server = nullptr; // the gateway's end
        QTcpSocket peer;                // the client's end
    };

    static bool connectPair(Pair& pair)
    {
        if (!pair.listener.listen(QHostAddress::LocalHost, 0))
            return false;
        pair.peer.connectToHost(QHostAddress::LocalHost, pair.listener.serverPort());
        if (!pair.peer.waitForConnected(20000)
            || !QTest::qWaitFor([&] { return pair.listener.accepted != nullptr; }, 20000))
            return false;
        pair.server = pair.listener.accepted.get();
        return pair.server->state() == QAbstractSocket::ConnectedState;
    }

    static QByteArray randomBytes(int size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& c : bytes)
            c = char(QRandomGenerator::global()->generate());
        return bytes;
    }

private slots:
    // The blocks are set in Qt's private part of the device; if that ever stops taking (another
    // Qt), this says so instead of the memory quietly growing again.
    void readBlocksAreSmall()
    {
        Pair pair;
        QVERIFY(connectPair(pair));
        QVERIFY(pair.server->hasSmallReadBlocks());
    }

    void writesArriveWholeWhenTheKernelTakesOnlyPart()
    {
        Pair pair;
        QVERIFY(connectPair(pair));
        // Far more than the socket buffers hold while the peer reads nothing: part goes straight,
        // the rest waits in Qt's buffer and follows once the peer reads.
        const QByteArray first = randomBytes(4 * 1024 * 1024);
        const QByteArray second = randomBytes(1000);
        QCOMPARE(pair.server->write(first), qint64(first.size()));
        QVERIFY(pair.server->bytesToWrite() > 0);
        QCOMPARE(pair.server->write(second), qint64(second.size()));
        QByteArray received;
        QTRY_VERIFY_WITH_TIMEOUT((received += pair.peer.readAll()).size() >= first.size() + second.size(), 30000);
        QCOMPARE(received, first + second);
        QTRY_COMPARE_WITH_TIMEOUT(pair.server->bytesToWrite(), qint64(0), 10000);
    }

    void readsArriveWhole()
    {
        Pair pair;
        QVERIFY(connectPair(pair));
        const QByteArray sent = randomBytes(300 * 1024);
        pair.server->setReadBufferSize(4096); // as the server reads its clients
        pair.peer.write(sent);
        // In small pieces, so that blocks are read out part by part.
        QByteArray received;
        const auto readPieces = [&] {
            while (pair.server->bytesAvailable() > 0)
                received += pair.server->read(700);
            return received.size() >= sent.size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(readPieces(), 30000);
        QCOMPARE(received, sent);
        QVERIFY(pair.server->hasSmallReadBlocks());
    }
};

QTEST_GUILESS_MAIN(TestClientSocket)
#include "tst_clientsocket.moc"
