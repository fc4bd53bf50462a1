// What the gateway answers to plain HTTP requests on its WebSocket port: the console's page and
// files with TOVIRA_CONSOLE=1, nothing at all without it, and WebSocket clients as ever.

#include "gatewayprocess.h"
#include "rawwebsocket.h"
#include "testcertificate.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// In milliseconds, the upper bound of a single wait. The waits end as soon as their condition
// holds, so only a gateway that does not answer or close costs the whole time.
constexpr int Deadline = 30000;

// Everything the connection gives until the gateway closes it.
QByteArray exchange(QTcpSocket& socket, const QByteArray& request)
{
    // The socket must be connected already. The result of the wait is dropped on purpose: if the
    // time runs out, the caller gets the bytes that came so far and compares those.
    QByteArray in;
    socket.write(request);
    (void)QTest::qWaitFor([&] {
        // Blocks for at most 100 ms, so that the state below is looked at again even when nothing
        // arrives.
        socket.waitForReadyRead(100);
        in += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, Deadline);
    return in + socket.readAll();
}

// The target goes into the request line as it is, so a path with ".." reaches the gateway
// unresolved, which a client library might not allow. No "Connection: close" is sent: exchange()
// ends because the gateway closes by itself.
QByteArray get(const QByteArray& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
}

// What parse() makes of a raw reply. All three fields stay empty when the bytes hold no complete
// header block.
struct Answer
{
    QByteArray status; // the status line; empty when the connection closed without a word
    QByteArray type;
    QByteArray body;
};

Answer parse(const QByteArray& bytes)
{
    Answer answer;
    // The blank line that ends the headers; end is the offset of its first byte, so the body
    // starts 4 bytes later.
    const int end = int(bytes.indexOf("\r\n\r\n"));
    if (end < 0)
        return answer;
    // Splitting at '\n' leaves a '\r' at the end of the lines, which trimmed() removes below.
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    answer.status = lines.first().trimmed();
    for (const QByteArray& line : lines) {
        // Header names are compared in lower case because HTTP does not care about their case,
        // while the value is cut from the untouched line. 13 and 15 are the lengths of the two
        // names with their colons.
        if (line.toLower().startsWith("content-type:"))
            answer.type = line.mid(13).trimmed();
        // The body is what follows the blank line: of 150 bytes with end at 100, 46 remain, and
        // Content-Length must say 46. A mismatch is reported through type, so that the caller's
        // comparison of the type fails and prints the reason.
        if (line.toLower().startsWith("content-length:") && line.mid(15).trimmed().toInt() != bytes.size() - end - 4)
            answer.type = "content-length does not match the body";
    }
    answer.body = bytes.mid(end + 4);
    return answer;
}

} // namespace

// Drives real gateway processes over sockets. Three of them start once in initTestCase() and are
// shared by the tests, so a test must leave its gateway able to serve the next one; the fourth
// starts when the origin test first needs it.
class TestConsole : public QObject
{
    Q_OBJECT

    TestCertificate certificate;
    QTemporaryDir dir;
    std::unique_ptr<GatewayProcess> withConsole;
    std::unique_ptr<GatewayProcess> without;
    std::unique_ptr<GatewayProcess> overTls;
    std::unique_ptr<GatewayProcess> listed; // with allowed origins

    // Port 0 lets the system choose a free port, so several gateways run side by side; port()
    // tells which one it became. An empty console value is how the tests ask for a gateway without
    // the console. The key is passed on only together with a certificate.
    static std::unique_ptr<GatewayProcess> start(const QString& console, const QString& certificate = QString(),
                                                 const QString& key = QString())
    {
        auto gateway = std::make_unique<GatewayProcess>();
        gateway->set(QStringLiteral("TOVIRA_LISTEN"), QStringLiteral("127.0.0.1:0"));
        gateway->set(QStringLiteral("TOVIRA_CONSOLE"), console);
        if (!certificate.isEmpty()) {
            gateway->set(QStringLiteral("TOVIRA_TLS_CERT"), certificate);
            gateway->set(QStringLiteral("TOVIRA_TLS_KEY"), key);
        }
        gateway->start(QStringLiteral(GATEWAY_BINARY));
        return gateway;
    }

    // Opens a new connection for each request, as the gateway closes it after answering. A failed
    // connection gives a text instead of nothing, because an empty result is what the rows for a
    // silent close expect and they would pass without a gateway.
    QByteArray request(GatewayProcess& gateway, const QByteArray& bytes)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, gateway.port());
        return socket.waitForConnected(Deadline) ? exchange(socket, bytes) : QByteArray("no connection");
    }

private slots:
    void initTestCase()
    {
        // The certificate has to exist before the TLS gateway is started with the paths to it.
        QVERIFY(certificate.make());
        QVERIFY(dir.isValid());
        withConsole = start(QStringLiteral("1"));
        without = start(QString());
        overTls = start(QStringLiteral("1"), certificate.certificatePath(), certificate.keyPath());
        // A port of 0 means that the gateway did not come up; its own output is then the failure
        // message.
        for (GatewayProcess* gateway : {withConsole.get(), without.get(), overTls.get()})
            QVERIFY2(gateway->port() != 0, gateway->output.constData());
    }

    void cleanupTestCase()
    {
        for (GatewayProcess* gateway : {withConsole.get(), without.get(), overTls.get()}) {
            gateway->stop();
            QVERIFY2(!gateway->sanitizerReported(), gateway->output.right(4000).constData());
        }
    }

    // Rows with an empty status expect a close without a reply, and requests() ignores their type
    // and contains columns.
    void requests_data()
    {
        QTest::addColumn<bool>("console");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status"); // empty: closed without a reply
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("contains");
        const QByteArray html = "text/html; charset=utf-8";
        const QByteArray js = "text/javascript; charset=utf-8";
        const QByteArray ok = "HTTP/1.1 200 OK";
        const QByteArray missing = "HTTP/1.1 404 Not Found";
        QTest::newRow("the page") << true << get("/") << ok << html << QByteArray("/console/console.js");
        QTest::newRow("the page with a token in its query") << true << get("/?token=abc") << ok << html
                                                            << QByteArray("/console/console.js");
        QTest::newRow("its script") << true << get("/console/console.js") << ok << js << QByteArray("tovira.json.v1");
        // A brace is enough to show that style rules came back and not an empty body.
        QTest::newRow("its style") << true << get("/console/console.css") << ok << QByteArray("text/css; charset=utf-8")
                                   << QByteArray("{");
        QTest::newRow("the chart library") << true << get("/console/uPlot.iife.min.js") << ok << js << QByteArray("uPlot");
        // An unknown name under the console's folder is answered with 404, unlike the foreign path
        // further down, which gets no reply. The empty contains column matches whatever the body
        // is.
        QTest::newRow("a name that is none of its files") << true << get("/console/secret.txt") << missing
                                                          << QByteArray("text/plain; charset=utf-8") << QByteArray();
        QTest::newRow("a way out of its folder") << true << get("/console/../../etc/passwd") << missing
                                                 << QByteArray("text/plain; charset=utf-8") << QByteArray();
        QTest::newRow("the icon a browser asks for") << true << get("/favicon.ico") << missing
                                                     << QByteArray("text/plain; charset=utf-8") << QByteArray();
        QTest::newRow("another path") << true << get("/metrics") << QByteArray() << QByteArray() << QByteArray();
        // Content-Length: 0 makes the request complete, so the gateway has no body to wait for and
        // the close is its answer to the method.
        QTest::newRow("another method") << true << QByteArray("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                                        << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("without TOVIRA_CONSOLE") << false << get("/") << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("its files without TOVIRA_CONSOLE") << false << get("/console/console.js") << QByteArray()
                                                          << QByteArray() << QByteArray();
    }

    // Served whole, then closed; what is not the console's is closed without a word, as
    // every such request always was.
    void requests()
    {
        QFETCH(bool, console);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, contains);
        // The fetched column is a local variable named request and hides the method of that name,
        // hence this->.
        const QByteArray bytes = this->request(console ? *withConsole : *without, request);
        // The raw bytes are compared, not a parsed status, so even a fragment of a reply fails the
        // row.
        if (status.isEmpty()) {
            QCOMPARE(bytes, QByteArray());
            return;
        }
        const Answer answer = parse(bytes);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.type, type);
        QVERIFY2(answer.body.contains(contains), answer.body.left(200).constData());
        // Looked for in the 404 replies too. The leading line break makes it match only at the
        // start of a header line.
        QVERIFY(bytes.contains("\r\nContent-Security-Policy: default-src 'self'"));
    }

    // With the console on, WebSocket clients are served as ever, a request sent in pieces too.
    void webSocketClientsStillConnect()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, withConsole->port());
        QVERIFY(socket.waitForConnected(Deadline));
        const QByteArray handshake = QByteArray::fromStdString(RawWebSocket::handshakeRequest(withConsole->port()));
        // 20 bytes are too few for a whole handshake, so the gateway has to decide between page
        // and WebSocket without having seen all the headers.
        socket.write(handshake.left(20));
        QVERIFY(socket.waitForBytesWritten(Deadline)); // the rest comes later, as it may from a slow peer
        socket.write(handshake.mid(20));
        QByteArray in;
        // Collects into in, which is not cleared between the two calls, and succeeds when
        // everything received so far ends with the given bytes. It therefore does not matter in
        // how many pieces the replies arrive.
        const auto received = [&](const QByteArray& end) {
            return QTest::qWaitFor([&] {
                socket.waitForReadyRead(100);
                in += socket.readAll();
                return in.endsWith(end);
            }, Deadline);
        };
        QVERIFY(received("\r\n\r\n"));
        QVERIFY(in.startsWith("HTTP/1.1 101 "));
        socket.write(QByteArray::fromStdString(RawWebSocket::clientFrame(RawWebSocket::Fin | RawWebSocket::Binary, "\x05")));
        // The version, then the status: no radio is open.
        QVERIFY(received(QByteArray::fromHex("8202053282020800")));
    }

    // Over TLS the console is served inside it.
    void servedOverTls()
    {
        QSslSocket socket;
        // The certificate was made by this test, so no authority vouches for it and verification
        // would end the TLS handshake.
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), overTls->port());
        QVERIFY2(socket.waitForEncrypted(Deadline), qPrintable(socket.errorString()));
        // QSslSocket is a QTcpSocket, so the same exchange() works here on the decrypted stream.
        const Answer answer = parse(exchange(socket, get("/")));
        QCOMPARE(answer.status, QByteArray("HTTP/1.1 200 OK"));
        QVERIFY(answer.body.contains("/console/console.js"));
    }

    void ownPagesPassTheOriginCheck_data()
    {
        // The port is known only once the gateway runs, so the rows carry a placeholder that the
        // test replaces.
        QTest::addColumn<QByteArray>("origin"); // PORT: the gateway's
        QTest::addColumn<bool>("admitted");
        QTest::newRow("the console's own") << QByteArray("http://127.0.0.1:PORT") << true;
        QTest::newRow("a listed one") << QByteArray("https://other.example") << true;
        // The host alone must not be enough: an origin is scheme, host and port together.
        QTest::newRow("another port of the same host") << QByteArray("http://127.0.0.1:1") << false;
        QTest::newRow("another site") << QByteArray("http://evil.example") << false;
    }

    // With origins listed, the page the gateway served itself connects without being listed;
    // other pages are refused as ever.
    void ownPagesPassTheOriginCheck()
    {
        QFETCH(QByteArray, origin);
        QFETCH(bool, admitted);
        // The first row starts this gateway and the later rows use it again. start() is not used
        // because the allowed origins have to be set before the process starts.
        if (!listed) {
            listed = std::make_unique<GatewayProcess>();
            listed->set(QStringLiteral("TOVIRA_LISTEN"), QStringLiteral("127.0.0.1:0"));
            listed->set(QStringLiteral("TOVIRA_CONSOLE"), QStringLiteral("1"));
            listed->set(QStringLiteral("TOVIRA_ALLOWED_ORIGINS"), QStringLiteral("https://other.example"));
            listed->start(QStringLiteral(GATEWAY_BINARY));
            QVERIFY(listed->port() != 0);
        }
        const QByteArray port = QByteArray::number(listed->port());
        QByteArray handshake = QByteArray::fromStdString(RawWebSocket::handshakeRequest(listed->port()));
        // The handshake ends with an empty line. Inserting before its last two bytes puts the
        // header after the existing ones and keeps that empty line at the end.
        handshake.insert(handshake.size() - 2, "Origin: " + origin.replace("PORT", port) + "\r\n");
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, listed->port());
        QVERIFY(socket.waitForConnected(Deadline));
        socket.write(handshake);
        QByteArray in;
        // A refused client must get an HTTP reply as well: without a complete header block this
        // fails, whichever result the row expects.
        QVERIFY(QTest::qWaitFor([&] {
            socket.waitForReadyRead(100);
            in += socket.readAll();
            return in.contains("\r\n\r\n");
        }, Deadline));
        QCOMPARE(in.startsWith("HTTP/1.1 101 "), admitted);
    }

    // An unknown value ends the gateway with exit code 2 and a message that names the variable and
    // the value, instead of quietly counting as off.
    void refusesOtherValues()
    {
        auto gateway = start(QStringLiteral("yes"));
        QCOMPARE(gateway->waitForExit(), 2);
        QVERIFY2(gateway->output.contains("[C]: TOVIRA_CONSOLE: \"yes\" is neither 1 nor 0"), gateway->output.constData());
    }
};

QTEST_MAIN(TestConsole)
#include "tst_console.moc"
