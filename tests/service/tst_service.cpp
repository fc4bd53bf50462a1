// The gateway as a service, against the real binary: where it listens, TLS, tokens and
// origins, metrics while frames flow through the stand-ins, the radio configuration applied at
// start, and what it tells systemd.

#include "browserpage.h"
#include "radioconfig.h"
#include "standingateway.h"

#include "app/exitcodes.h"
#include "metrics/eventloopmonitor.h"
#include "metrics/metricnames.h"
#include "metrics/metricsexporter.h"
#include "mrf/wirelesspacket.h"
#include "security/accesspolicy.h"
#include "security/accesssettings.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

// One limit, in milliseconds, for the process helper and for the waits in the tests.
constexpr int Deadline = GatewayProcess::Deadline;
// The radios come up in their own time: the LoRa device probes between rounds.
constexpr int AttachDeadline = 60000;

// An exit code of -1 stands for everything that is not a normal exit: a crash, a timeout or a
// program that could not be started. The output holds stdout and stderr together.
struct Run
{
    int exitCode = -1;
    QByteArray out;
};

// Blocks without running the event loop of this process. It suits programs that talk to a gateway
// in another process; one that needs a server living in this test, such as the page server for the
// browser, would wait for an answer that cannot come.
Run run(const QString& program, const QStringList& args, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // Also false when the program could not be started, in which case there is nothing to kill and
    // the result is -1 with whatever was read.
    if (!process.waitForFinished(90000)) {
        process.kill();
        process.waitForFinished(5000);
        return Run{-1, process.readAll()};
    }
    // After a crash exitCode() has no meaning, so it is replaced by -1 and cannot pass for a
    // success.
    return Run{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

// For programs that are not the project's: without what a sanitizer run preloads into ours.
QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The project's own client is run with the default environment instead, so a sanitizer run
    // still covers it.
    environment.remove(QStringLiteral("LD_PRELOAD"));
    return environment;
}

// The value of one series in a metrics page ("name{labels}"), or -1 when it is not there.
double metric(const QByteArray& page, const QByteArray& series)
{
    for (const QByteArray& line : page.split('\n')) {
        // The space after the series matters: it keeps a name from matching a longer one, such as
        // the same name with "_count" behind it, or the same name with labels. The comparison is
        // textual, so labels have to be given in the order and quoting of the page.
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    }
    // Distinct from zero, so a comparison with 0.0 also proves that the series is on the page.
    return -1;
}

QByteArray series(const char* name, const QByteArray& labels = QByteArray())
{
    // The labels bring their own quotes: a name x and reason="auth" give x{reason="auth"}, while
    // no labels give the bare x.
    return labels.isEmpty() ? QByteArray(name) : QByteArray(name) + '{' + labels + '}';
}

// Connects a WebSocket client and records what happens to it.
class Client : public QObject
{
public:
    // The token is the complete header value, scheme included, as in "Bearer abc"; an empty one
    // sends no Authorization header. The handlers are connected before the socket opens, so
    // neither a quick refusal nor a first reply is missed.
    Client(const QUrl& url, const QByteArray& token = QByteArray(), const QString& origin = QString())
        : socket(origin)
    {
        connect(&socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& m) { received.append(m); });
        connect(&socket, &QWebSocket::connected, this, [this] { wasConnected = true; });
        connect(&socket, &QWebSocket::disconnected, this, [this] { ended = true; });
        QNetworkRequest request(url);
        if (!token.isEmpty())
            request.setRawHeader("Authorization", token);
        socket.open(request);
    }
    // Despite the name, the first message ends the wait as well as a disconnection. False means
    // the deadline passed with neither, so callers still have to look at which one happened.
    bool waitForEnd() { return QTest::qWaitFor([this] { return ended || !received.isEmpty(); }, Deadline); }

    QWebSocket socket;
    QByteArrayList received;
    // Stays true after the connection ends. That separates a client that was let in and then
    // closed from one whose handshake was refused.
    bool wasConnected = false;
    bool ended = false;
};

} // namespace

class TestService : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString cert;
    QString key;
    // A usable key that does not belong to the certificate, for the row that pairs the two.
    QString otherKey;
    std::unique_ptr<GatewayProcess> guarded; // tokens and origins, shared by the rows
    // Zero until guardedGateway() has run, so that has to be called before this is used.
    quint16 guardedMetrics = 0;

    QString path(const QString& name) const { return dir.filePath(name); }
    QString writeFile(const QString& name, const QByteArray& content)
    {
        QFile file(path(name));
        // Truncating lets a test replace a file the gateway has already read. A failure ends the
        // whole run, since the data functions call this while building rows and a missing file
        // could pass for the error a row expects.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
        return file.fileName();
    }
    GatewayProcess& guardedGateway();

private slots:
    void initTestCase();

    void helpAndVersionEndAtOnce_data();
    void helpAndVersionEndAtOnce();
    void helpListsEverySettingTheGatewayReads();
    void unusableSettingsEndTheGateway_data();
    void unusableSettingsEndTheGateway();
    void listenAddressesAreRead_data();
    void listenAddressesAreRead();
    void originsCompareAsBrowsersSendThem_data();
    void originsCompareAsBrowsersSendThem();

    // Qt Test runs slots in the order they are declared, and these three depend on it. The rows
    // produce refusals on one shared gateway, the next test reads their totals, and the third
    // replaces the tokens and stops the gateway. The middle one fails when run by itself.
    void clientsAreAdmittedByTokenAndOrigin_data();
    void clientsAreAdmittedByTokenAndOrigin();
    void refusedClientsAreCountedAndNoTokenIsLogged();
    void tokensAreReadAgainOnHangup();

    void listeningBeyondLoopbackWithoutTokensIsWarnedOf_data();
    void listeningBeyondLoopbackWithoutTokensIsWarnedOf();
    void wssServesPythonAndTheClient();
    void wssServesChromium();
    void loopbackOnlyIsNotReachedFromAnotherHost();

    void configurationAtStartOpensBothRadiosAndMetricsFollowFrames();
    void healthIsAnsweredBesideIdleConnections();
    void hangupWithoutTokensKeepsTheGatewayRunning();
    void healthFailsWhileTheEventLoopStalls();
    void systemdHearsReadinessAndTheWatchdog();
};

void TestService::initTestCase()
{
    QVERIFY(dir.isValid());
    // A certificate for this machine's loopback names, made for this run only.
    cert = path(QStringLiteral("cert.pem"));
    key = path(QStringLiteral("key.pem"));
    otherKey = path(QStringLiteral("other-key.pem"));
    const Run made = run(QStringLiteral("openssl"),
                         {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                          "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                         toolEnvironment());
    QVERIFY2(made.exitCode == 0, made.out.constData());
    const Run other = run(QStringLiteral("openssl"), {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                                      "ec_paramgen_curve:prime256v1", "-out", otherKey},
                          toolEnvironment());
    QVERIFY2(other.exitCode == 0, other.out.constData());
}

void TestService::helpAndVersionEndAtOnce_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QByteArray>("printed");
    QTest::newRow("--help") << "--help" << QByteArray("Usage: tovira-gateway");
    // Looks for the name of a setting rather than the usage line, so the help text has to mention
    // the environment variables.
    QTest::newRow("-h") << "-h" << QByteArray("TOVIRA_TOKENS_FILE");
    QTest::newRow("--version") << "--version" << QByteArray("tovira-gateway ");
}

void TestService::helpAndVersionEndAtOnce()
{
    QFETCH(QString, argument);
    QFETCH(QByteArray, printed);
    GatewayProcess gateway;
    gateway.start(GATEWAY_BINARY, {argument});
    QCOMPARE(gateway.waitForExit(), 0);
    QVERIFY2(gateway.output.contains(printed), gateway.output.constData());
    // Exit status 0 alone would not show that the option was handled before any port was opened.
    QVERIFY(!gateway.output.contains("Listening on:"));
}

void TestService::helpListsEverySettingTheGatewayReads()
{
    // Every TOVIRA_ name in the gateway's sources, but the version it is built with.
    QSet<QString> names;
    static const QRegularExpression variable(QStringLiteral("\\bTOVIRA_[A-Z][A-Z0-9_]*"));
    QDirIterator it(QStringLiteral(GATEWAY_SOURCES), {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile source(it.next());
        QVERIFY(source.open(QIODevice::ReadOnly));
        for (auto match = variable.globalMatch(QString::fromUtf8(source.readAll())); match.hasNext();)
            names.insert(match.next().captured());
    }
    names.remove(QStringLiteral("TOVIRA_VERSION"));
    QVERIFY2(names.contains(QStringLiteral("TOVIRA_LISTEN")), "no sources read from " GATEWAY_SOURCES);

    GatewayProcess gateway;
    gateway.start(GATEWAY_BINARY, {QStringLiteral("--help")});
    QCOMPARE(gateway.waitForExit(), 0);
    const QString help = QString::fromUtf8(gateway.output);
    // Listed in a line of its own, not only named in another's description.
    for (const QString& name : std::as_const(names)) {
        const QRegularExpression entry(QStringLiteral("^  %1  ").arg(name), QRegularExpression::MultilineOption);
        QVERIFY2(entry.match(help).hasMatch(), qPrintable(name + QStringLiteral(" is not listed in --help")));
    }
}

void TestService::unusableSettingsEndTheGateway_data()
{
    QTest::addColumn<QStringList>("settings"); // NAME=VALUE
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("critical");

    QTest::newRow("listen: no port") << QStringList{"TOVIRA_LISTEN=127.0.0.1"} << ExitCode::BadSetting
                                     << QByteArray("[C]: TOVIRA_LISTEN: \"127.0.0.1\" has no port number");
    // Without brackets it is unclear where the address ends and the port begins, so this is
    // refused rather than guessed.
    QTest::newRow("listen: ipv6 without brackets") << QStringList{"TOVIRA_LISTEN=::1:23100"} << ExitCode::BadSetting
                                                   << QByteArray("[C]: TOVIRA_LISTEN: ");
    QTest::newRow("listen: address not here") << QStringList{"TOVIRA_LISTEN=127.0.0.1:0,192.0.2.77:23100"}
                                              << ExitCode::CannotListen << QByteArray("[C]: Cannot listen on 192.0.2.77:23100: ");
    QTest::newRow("tls: key missing") << QStringList{"TOVIRA_TLS_CERT=" + cert} << ExitCode::BadSetting
                                      << QByteArray("[C]: TOVIRA_TLS_CERT and TOVIRA_TLS_KEY go together");
    QTest::newRow("tls: unreadable") << QStringList{"TOVIRA_TLS_CERT=" + path("none.pem"), "TOVIRA_TLS_KEY=" + key}
                                     << ExitCode::BadSetting << QByteArray("[C]: TOVIRA_TLS_CERT: cannot read ");
    // The file exists and is PEM, but what it holds is a key, so this passes the reading step and
    // fails at the next one.
    QTest::newRow("tls: not a certificate") << QStringList{"TOVIRA_TLS_CERT=" + key, "TOVIRA_TLS_KEY=" + key}
                                            << ExitCode::BadSetting << QByteArray("[C]: TOVIRA_TLS_CERT: no PEM certificate");
    QTest::newRow("tls: another key") << QStringList{"TOVIRA_TLS_CERT=" + cert, "TOVIRA_TLS_KEY=" + otherKey}
                                      << ExitCode::BadSetting
                                      << QByteArray("[C]: TOVIRA_TLS_CERT and TOVIRA_TLS_KEY: the key in");
    QTest::newRow("tokens: no file") << QStringList{"TOVIRA_TOKENS_FILE=" + path("none")} << ExitCode::BadSetting
                                     << QByteArray("[C]: TOVIRA_TOKENS_FILE: cannot read ");
    // A file of comments and blank lines is an error and not a gateway without tokens, which would
    // admit everybody.
    QTest::newRow("tokens: none in it")
            << QStringList{"TOVIRA_TOKENS_FILE=" + writeFile("empty-tokens", "# nobody yet\n\n")}
            << ExitCode::BadSetting << QByteArray("[C]: TOVIRA_TOKENS_FILE: ");
    // The first line is valid, so the message has to count lines and point at the second, which
    // has three words.
    QTest::newRow("tokens: three words")
            << QStringList{"TOVIRA_TOKENS_FILE=" + writeFile("odd-tokens", "alice secret\nbob has secret\n")}
            << ExitCode::BadSetting << QByteArray(", line 2: expected TOKEN or NAME TOKEN");
    QTest::newRow("origins: path") << QStringList{"TOVIRA_ALLOWED_ORIGINS=https://console.example/app"}
                                   << ExitCode::BadSetting << QByteArray("[C]: TOVIRA_ALLOWED_ORIGINS: \"https://console.example/app\"");
    QTest::newRow("config: no file") << QStringList{"TOVIRA_CONFIG=" + path("none.json")} << ExitCode::BadSetting
                                     << QByteArray("[C]: TOVIRA_CONFIG: cannot read ");
    // The text breaks off after the colon, so it does not parse. The next row parses but is an
    // array, and gets a message of its own.
    QTest::newRow("config: not JSON") << QStringList{"TOVIRA_CONFIG=" + writeFile("bad.json", "{\"mrf\": ")}
                                      << ExitCode::BadSetting << QByteArray("is not JSON");
    QTest::newRow("config: an array") << QStringList{"TOVIRA_CONFIG=" + writeFile("array.json", "[1, 2]")}
                                      << ExitCode::BadSetting << QByteArray("holds no JSON object");
    QTest::newRow("metrics: no port") << QStringList{"TOVIRA_METRICS=localhost"} << ExitCode::BadSetting
                                      << QByteArray("[C]: TOVIRA_METRICS: ");
    // Listening on port 0 cannot collide with anything, which leaves the metrics address as the
    // one thing that can fail.
    QTest::newRow("metrics: address not here") << QStringList{"TOVIRA_LISTEN=127.0.0.1:0", "TOVIRA_METRICS=192.0.2.77:9464"}
                                               << ExitCode::CannotListen << QByteArray("[C]: TOVIRA_METRICS: cannot serve HTTP on 192.0.2.77:9464");
}

void TestService::unusableSettingsEndTheGateway()
{
    QFETCH(QStringList, settings);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, critical);
    GatewayProcess gateway;
    // Split at the first equals sign, with everything after it kept as the value, so a value may
    // contain further equals signs.
    for (const QString& setting : settings)
        gateway.set(setting.section('=', 0, 0), setting.section('=', 1));
    gateway.start(GATEWAY_BINARY);
    QCOMPARE(gateway.waitForExit(), exitCode);
    QVERIFY2(gateway.output.contains(critical), gateway.output.constData());
    // One mistake gives one critical line: a start that carried on after the first error would be
    // likely to log more.
    QCOMPARE(gateway.output.count("[C]: "), 1);
}

void TestService::listenAddressesAreRead_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("addresses"); // empty: refused
    QTest::newRow("port") << "23100" << QStringList{"0.0.0.0|23100"};
    QTest::newRow("host:port") << "127.0.0.1:8000" << QStringList{"127.0.0.1|8000"};
    QTest::newRow("ipv6") << "[::1]:8000" << QStringList{"::1|8000"};
    // Spaces around the commas are dropped and the repeated address is kept once, at its first
    // position.
    QTest::newRow("several, repeated") << " 127.0.0.1:1, [::1]:2 ,127.0.0.1:1" << QStringList{"127.0.0.1|1", "::1|2"};
    // One above 65535, the largest port number.
    QTest::newRow("port too big") << "127.0.0.1:65536" << QStringList();
    QTest::newRow("no port") << "[::1]" << QStringList();
    QTest::newRow("words") << "everywhere" << QStringList();
}

void TestService::listenAddressesAreRead()
{
    QFETCH(QString, text);
    QFETCH(QStringList, addresses);
    QVector<ServerOptions::Address> parsed;
    QString error;
    const bool ok = AccessSettings::parseListen(text, parsed, &error);
    QCOMPARE(ok, !addresses.isEmpty());
    // A refusal has to come with a text for the log; what is left in the list is not looked at.
    if (!ok) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QStringList got;
    for (const ServerOptions::Address& address : parsed) {
        const QString host = address.host == QHostAddress(QHostAddress::Any) ? "0.0.0.0" : address.host.toString();
        got << host + '|' + QString::number(address.port);
    }
    QCOMPARE(got, addresses);
}

void TestService::originsCompareAsBrowsersSendThem_data()
{
    QTest::addColumn<QString>("text");
    // Empty when the text is not an origin. That also covers "null", which browsers send for pages
    // without an origin of their own.
    QTest::addColumn<QString>("normalized");
    QTest::newRow("as sent") << "https://console.example:8443" << "https://console.example:8443";
    QTest::newRow("case") << "HTTPS://Console.Example:8443" << "https://console.example:8443";
    // Browsers leave out the default port of the scheme, so 443 is dropped for https and 80 for
    // http. Port 8443 above is kept.
    QTest::newRow("default port") << "https://console.example:443" << "https://console.example";
    QTest::newRow("http default") << "http://console.example:80/" << "http://console.example";
    QTest::newRow("ipv6") << "http://[::1]:8080" << "http://[::1]:8080";
    QTest::newRow("path") << "https://console.example/app" << "";
    QTest::newRow("query") << "https://console.example?x=1" << "";
    QTest::newRow("no scheme") << "console.example:8443" << "";
    QTest::newRow("null") << "null" << "";
}

void TestService::originsCompareAsBrowsersSendThem()
{
    QFETCH(QString, text);
    QFETCH(QString, normalized);
    QCOMPARE(AccessPolicy::normalizedOrigin(text), normalized);
}

GatewayProcess& TestService::guardedGateway()
{
    // Started on first use and then shared, so the rows add up on one set of counters. Once
    // tokensAreReadAgainOnHangup() has reset it, another call would start a new gateway with its
    // counters at zero.
    if (!guarded) {
        guarded = std::make_unique<GatewayProcess>();
        // Picked in advance because the test has to know the metrics port, while the listening
        // port can be 0 and be asked for later.
        guardedMetrics = freeLocalPort();
        guarded->set("TOVIRA_LISTEN", "127.0.0.1:0");
        // Covers what the file format allows: a comment, a named token, a blank line, and a token
        // without a name with spaces around it.
        guarded->set("TOVIRA_TOKENS_FILE", writeFile("tokens", "# who may use the radios\nalice s3cret-alice\n\n  bare-token-17  \n"));
        // One origin has a port other than the default and the other an IPv6 host; the space after
        // the comma is part of the test.
        guarded->set("TOVIRA_ALLOWED_ORIGINS", "https://console.example:8443, http://[::1]:8080");
        guarded->set("TOVIRA_METRICS", QString("127.0.0.1:%1").arg(guardedMetrics));
        guarded->start(GATEWAY_BINARY);
        guarded->port();
    }
    return *guarded;
}

void TestService::clientsAreAdmittedByTokenAndOrigin_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("outcome"); // "served", "1008" or "refused"

    // Seven rows are served, five closed with 1008 and two refused.
    // refusedClientsAreCountedAndNoTokenIsLogged() expects exactly these totals, so a row added
    // here changes them.
    QTest::newRow("header") << QByteArray("Bearer s3cret-alice") << "" << "" << "served";
    QTest::newRow("header, scheme in capitals") << QByteArray("BEARER bare-token-17") << "" << "" << "served";
    QTest::newRow("query") << QByteArray() << "token=bare-token-17" << "" << "served";
    // %2D is an encoded hyphen, so the token has to be decoded before it is compared, and the
    // parameter in front of it has to be skipped.
    QTest::newRow("query, encoded") << QByteArray() << "x=1&token=s3cret%2Dalice" << "" << "served";
    QTest::newRow("none") << QByteArray() << "" << "" << "1008";
    // Differs from the right token in its last letter, and "wrong query" below is a valid token
    // cut short by one character, so comparing a prefix would not be enough.
    QTest::newRow("wrong header") << QByteArray("Bearer s3cret-alicf") << "" << "" << "1008";
    QTest::newRow("name, not token") << QByteArray("Bearer alice") << "" << "" << "1008";
    QTest::newRow("basic scheme") << QByteArray("Basic s3cret-alice") << "" << "" << "1008";
    QTest::newRow("wrong query") << QByteArray() << "token=bare-token-1" << "" << "1008";
    QTest::newRow("listed origin") << QByteArray() << "token=bare-token-17" << "https://console.example:8443" << "served";
    QTest::newRow("listed origin, as written otherwise") << QByteArray("Bearer s3cret-alice") << ""
                                                         << "HTTPS://CONSOLE.example:8443" << "served";
    QTest::newRow("ipv6 origin") << QByteArray("Bearer s3cret-alice") << "" << "http://[::1]:8080" << "served";
    // The token is valid, so it is the origin alone that gets this client refused.
    QTest::newRow("other origin") << QByteArray("Bearer s3cret-alice") << "" << "http://evil.example" << "refused";
    // Without a port this means 443, which is a different origin from the listed 8443.
    QTest::newRow("other port") << QByteArray("Bearer s3cret-alice") << "" << "https://console.example" << "refused";
}

void TestService::clientsAreAdmittedByTokenAndOrigin()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QString, query);
    QFETCH(QString, origin);
    QFETCH(QString, outcome);
    GatewayProcess& gateway = guardedGateway();
    QUrl url(QString("ws://127.0.0.1:%1/").arg(gateway.port()));
    // StrictMode takes the text as an already encoded query and does not try to repair it.
    url.setQuery(query, QUrl::StrictMode);
    Client client(url, authorization, origin);
    // Sent at once, so that it would be handled if the gateway let it through.
    connect(&client.socket, &QWebSocket::connected, &client, [&client] { client.socket.sendBinaryMessage("\x08"); });
    QVERIFY(client.waitForEnd());
    if (outcome == "served") {
        // The answer to IsOpen is "closed" because no radio is open here. Exactly one message
        // means the client was served and got nothing else.
        QCOMPARE(client.received, QByteArrayList{QByteArray("\x08\x00", 2)});
    } else if (outcome == "1008") {
        // A missing or wrong token is reported after the handshake, since a close code can be sent
        // only over an established WebSocket.
        QVERIFY(client.wasConnected);
        QCOMPARE(client.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
        QVERIFY(client.received.isEmpty());
    } else {
        // A wrong origin fails the handshake itself, so the client never gets as far as being
        // connected.
        QVERIFY(!client.wasConnected);
        QVERIFY(client.received.isEmpty());
    }
}

void TestService::refusedClientsAreCountedAndNoTokenIsLogged()
{
    GatewayProcess& gateway = guardedGateway();
    // The counters cover the whole life of the shared gateway, which is why the totals below match
    // the rows of the test before.
    const QByteArray page = httpGet(guardedMetrics, MetricNames::MetricsPath).body;
    // Refused before any message was read: only the admitted clients' requests were handled.
    QCOMPARE(metric(page, series(MetricNames::ClientMessages, "tag=\"IsOpen\"")), 7.0);
    QCOMPARE(metric(page, series(MetricNames::ClientsClosed, "reason=\"auth\"")), 5.0);
    QCOMPARE(metric(page, series(MetricNames::ClientsClosed, "reason=\"origin\"")), 2.0);
    // One line for each refusal, naming the client or the origin; tokens never appear.
    QCOMPARE(gateway.output.count("[W]: Closing client without a valid token QHostAddress(\"127.0.0.1\")"), 5);
    QCOMPARE(gateway.output.count("[W]: Refused a WebSocket handshake from origin"), 2);
    // The log names the holder of the token, which shows who connected without giving the token
    // away.
    QVERIFY(gateway.output.contains("came with the token of \"alice\""));
    // Fragments are searched for, so a token logged in part or as sent in a query is found too.
    // The last one comes from the rejected header, which must not be logged either.
    for (const char* token : {"s3cret", "bare-token", "alicf"})
        QVERIFY2(!gateway.output.contains(token), gateway.output.constData());
    // Beyond loopback nobody could be reached, so no warning about it.
    QVERIFY(!gateway.output.contains("Listening beyond loopback"));

    // A token in a plain HTTP request opens nothing.
    const HttpReply plain = httpGet(gateway.port(), "/?token=bare-token-17");
    // 101 is the status that switches a connection to WebSocket. A request without the upgrade
    // must not get it, whatever token it carries.
    QVERIFY(plain.status != 101);
    QCOMPARE(gateway.process.state(), QProcess::Running);
}

void TestService::tokensAreReadAgainOnHangup()
{
    GatewayProcess& gateway = guardedGateway();
    const QUrl url(QString("ws://127.0.0.1:%1/").arg(gateway.port()));
    // Sessions open while the file changes: one whose token goes, one whose token stays.
    Client withdrawn(url, "Bearer s3cret-alice");
    Client kept(url, "Bearer bare-token-17");
    for (Client* session : {&withdrawn, &kept}) {
        QTRY_VERIFY_WITH_TIMEOUT(session->wasConnected, Deadline);
        session->socket.sendBinaryMessage("\x05");
        QTRY_COMPARE_WITH_TIMEOUT(session->received.value(0), QByteArray("\x05\x32"), Deadline);
        session->received.clear();
    }
    writeFile("tokens", "carol c4rol-token\nbare-token-17\n");
    gateway.signal(SIGHUP);
    QVERIFY(gateway.waitForOutput("[I]: Read 2 tokens from "));
    QTRY_VERIFY_WITH_TIMEOUT(withdrawn.ended, Deadline);
    QCOMPARE(withdrawn.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    kept.socket.sendBinaryMessage("\x05");
    QTRY_COMPARE_WITH_TIMEOUT(kept.received.value(0), QByteArray("\x05\x32"), Deadline);
    QVERIFY(!kept.ended);

    Client old(url, "Bearer s3cret-alice");
    QVERIFY(old.waitForEnd());
    QCOMPARE(old.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    Client carol(url, "Bearer c4rol-token");
    connect(&carol.socket, &QWebSocket::connected, &carol, [&carol] { carol.socket.sendBinaryMessage("\x05"); });
    QVERIFY(carol.waitForEnd());
    QCOMPARE(carol.received.value(0), QByteArray("\x05\x32"));

    // A file that cannot be read keeps the tokens that were read before.
    QFile::remove(path("tokens"));
    gateway.signal(SIGHUP);
    QVERIFY(gateway.waitForOutput("keeping the tokens read before"));
    Client still(url, "Bearer c4rol-token");
    connect(&still.socket, &QWebSocket::connected, &still, [&still] { still.socket.sendBinaryMessage("\x05"); });
    QVERIFY(still.waitForEnd());
    QCOMPARE(still.received.value(0), QByteArray("\x05\x32"));
    QCOMPARE(gateway.process.state(), QProcess::Running);
    QVERIFY(!gateway.sanitizerReported());
    guarded.reset();
}

namespace {
const QByteArray ListeningWarning = "[W]: Listening beyond loopback without tokens";
const QByteArray MetricsWarning = "[W]: Serving metrics beyond loopback";
} // namespace

void TestService::listeningBeyondLoopbackWithoutTokensIsWarnedOf_data()
{
    // PORT and METRICS: free ones, so that the default port need not be.
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QByteArrayList>("warnings");
    QTest::newRow("every address") << QStringList{"TOVIRA_LISTEN=PORT"} << QByteArrayList{ListeningWarning};
    QTest::newRow("every address, origins") << QStringList{"TOVIRA_LISTEN=0.0.0.0:PORT", "TOVIRA_ALLOWED_ORIGINS=https://c.example"}
                                            << QByteArrayList{ListeningWarning};
    QTest::newRow("every address, tokens")
            << QStringList{"TOVIRA_LISTEN=PORT", "TOVIRA_TOKENS_FILE=" + writeFile("one-token", "t0ken\n")} << QByteArrayList();
    QTest::newRow("loopback") << QStringList{"TOVIRA_LISTEN=127.0.0.1:PORT,[::1]:PORT"} << QByteArrayList();
    QTest::newRow("metrics on every address") << QStringList{"TOVIRA_LISTEN=127.0.0.1:PORT", "TOVIRA_METRICS=0.0.0.0:METRICS"}
                                              << QByteArrayList{MetricsWarning};
    QTest::newRow("metrics, port alone") << QStringList{"TOVIRA_LISTEN=127.0.0.1:PORT", "TOVIRA_METRICS=METRICS"}
                                         << QByteArrayList();
}

void TestService::listeningBeyondLoopbackWithoutTokensIsWarnedOf()
{
    QFETCH(QStringList, settings);
    QFETCH(QByteArrayList, warnings);
    GatewayProcess gateway;
    const QString port = QString::number(freeLocalPort());
    const QString metrics = QString::number(freeLocalPort());
    for (const QString& setting : settings)
        gateway.set(setting.section('=', 0, 0), setting.section('=', 1).replace("METRICS", metrics).replace("PORT", port));
    gateway.start(GATEWAY_BINARY);
    QVERIFY2(gateway.port() != 0, gateway.output.constData());
    for (const QByteArray& warning : {ListeningWarning, MetricsWarning})
        QCOMPARE(gateway.output.contains(warning), warnings.contains(warning));
}

void TestService::wssServesPythonAndTheClient()
{
    GatewayProcess gateway;
    const quint16 metrics = freeLocalPort();
    gateway.set("TOVIRA_LISTEN", "127.0.0.1:0");
    gateway.set("TOVIRA_TLS_CERT", cert);
    gateway.set("TOVIRA_TLS_KEY", key);
    gateway.set("TOVIRA_TOKENS_FILE", writeFile("tls-tokens", "py-token\n"));
    gateway.set("TOVIRA_METRICS", QString("127.0.0.1:%1").arg(metrics));
    gateway.start(GATEWAY_BINARY);
    const quint16 port = gateway.port();
    QVERIFY2(port != 0, gateway.output.constData());
    QVERIFY(gateway.output.contains(QString("(wss://127.0.0.1:%1)").arg(port).toLatin1()));
    const QString wss = QString("wss://127.0.0.1:%1/").arg(port);
    const QString python = QStringLiteral("/usr/bin/python3");

    struct Case
    {
        QStringList args;
        QByteArray expected;
    };
    const Case cases[] = {
        {{wss, "--ca", cert, "--token", "py-token"}, "reply 0532"},
        {{wss + "?token=py-token", "--ca", cert, "--send", "08"}, "reply 0800"},
        {{wss, "--ca", cert}, "closed 1008"},
        {{wss, "--token", "py-token"}, "failed"},                                // certificate not trusted
        {{QString(wss).replace("wss:", "ws:"), "--token", "py-token"}, "failed"}, // plain client on a TLS port
    };
    for (const Case& c : cases) {
        const Run result = run(python, QStringList{WSCLIENT_SCRIPT} + c.args, toolEnvironment());
        QVERIFY2(result.out.startsWith(c.expected), (c.args.join(' ') + ": " + result.out).toUtf8().constData());
    }
    // A TLS client on a plain port would see a failed handshake; here the plain one is refused
    // alone, and TLS clients are still served.
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const Run client = run(CLIENT_BINARY, {"version", "--url", wss, "--ca", cert, "--token", "py-token", "--timeout", "30"});
    QCOMPARE(client.out.trimmed(), QByteArray("2"));
    QCOMPARE(client.exitCode, 0);
    QProcessEnvironment withToken = environment;
    withToken.insert("TOVIRA_TOKEN", "py-token");
    const Run insecure = run(CLIENT_BINARY, {"status", "--url", wss, "--insecure"}, withToken);
    QVERIFY2(insecure.out.startsWith("closed\n"), insecure.out.constData());
    const Run untrusted = run(CLIENT_BINARY, {"version", "--url", wss}, withToken);
    QCOMPARE(untrusted.exitCode, 3);
    const Run noToken = run(CLIENT_BINARY, {"version", "--url", wss, "--ca", cert});
    QCOMPARE(noToken.exitCode, 3);
    QVERIFY2(noToken.out.contains("1008"), noToken.out.constData());

    const QByteArray page = httpGet(metrics, MetricNames::MetricsPath).body;
    QCOMPARE(metric(page, series(MetricNames::ClientsClosed, "reason=\"protocol\"")), 3.0); // two untrusted, one plain
    QCOMPARE(metric(page, series(MetricNames::ClientsClosed, "reason=\"auth\"")), 2.0);
    QCOMPARE(gateway.output.count("[W]: TLS handshake with 127.0.0.1 failed: "), 3);
    QVERIFY(!gateway.sanitizerReported());
}

void TestService::wssServesChromium()
{
    if (BrowserPage::chromium().isEmpty())
        QSKIP("chromium is not installed");
    // The page comes from a server of the test's own, whose origin the gateway lists.
    BrowserPage page;
    QVERIFY(page.listen());

    GatewayProcess gateway;
    gateway.set("TOVIRA_LISTEN", "127.0.0.1:0");
    gateway.set("TOVIRA_TLS_CERT", cert);
    gateway.set("TOVIRA_TLS_KEY", key);
    gateway.set("TOVIRA_TOKENS_FILE", writeFile("browser-tokens", "browser page-token\n"));
    gateway.set("TOVIRA_ALLOWED_ORIGINS", page.origin());
    gateway.start(GATEWAY_BINARY);
    const quint16 port = gateway.port();
    QVERIFY(port != 0);

    page.page = QString(R"(<!doctype html><title>gateway</title><script>
const socket = new WebSocket("wss://127.0.0.1:%1/?token=page-token");
socket.binaryType = "arraybuffer";
socket.onopen = () => socket.send(new Uint8Array([5]));
socket.onmessage = (event) => fetch("/result?reply=" + Array.from(new Uint8Array(event.data)).join("-"));
socket.onclose = (event) => fetch("/result?closed=" + event.code);
</script>)").arg(port).toUtf8();
    // The certificate made for this run is in no trust store.
    const bool answered = page.open(path("chromium-profile"), 90000, {"--ignore-certificate-errors"});
    QVERIFY2(answered, (page.log + gateway.output.right(2000)).constData());
    QCOMPARE(page.result, QByteArray("reply=5-50"));
    QVERIFY(gateway.output.contains("came with the token of \"browser\""));
}

void TestService::loopbackOnlyIsNotReachedFromAnotherHost()
{
    // Two hosts of the test's own: the gateway's, and another one linked to it.
    const QString id = QString::number(QCoreApplication::applicationPid());
    const QString host = "tovira-gw-" + id;
    const QString other = "tovira-peer-" + id;
    if (run("ip", {"netns", "add", host}).exitCode != 0)
        QSKIP("network namespaces cannot be made here (ip netns add failed)");
    auto cleanup = qScopeGuard([&] {
        run("ip", {"netns", "del", host});
        run("ip", {"netns", "del", other});
    });
    // Entering one needs a root that is a mount point, which a plain chroot's is not.
    if (run("ip", {"netns", "exec", host, "true"}).exitCode != 0)
        QSKIP("network namespaces cannot be entered here (ip netns exec failed)");
    const QList<QStringList> setup{
        {"netns", "add", other},
        {"link", "add", "tvg" + id, "netns", host, "type", "veth", "peer", "name", "tvp" + id, "netns", other},
        {"-n", host, "addr", "add", "192.0.2.1/24", "dev", "tvg" + id},
        {"-n", other, "addr", "add", "192.0.2.2/24", "dev", "tvp" + id},
        {"-n", host, "link", "set", "lo", "up"},
        {"-n", host, "link", "set", "tvg" + id, "up"},
        {"-n", other, "link", "set", "tvp" + id, "up"},
    };
    for (const QStringList& step : setup) {
        const Run done = run("ip", step);
        QVERIFY2(done.exitCode == 0, (step.join(' ') + ": " + done.out).toUtf8().constData());
    }
    // The namespace is new: its ports are all free.
    GatewayProcess open;
    open.start("ip", {"netns", "exec", host, GATEWAY_BINARY});
    QCOMPARE(open.port(), quint16(23100));
    GatewayProcess loopback;
    loopback.set("TOVIRA_LISTEN", "127.0.0.1:23101");
    loopback.start("ip", {"netns", "exec", host, GATEWAY_BINARY});
    QCOMPARE(loopback.port(), quint16(23101));
    QVERIFY(!loopback.output.contains("Listening beyond loopback"));

    const auto version = [](const QString& ns, const QString& url) {
        return run("ip", {"netns", "exec", ns, CLIENT_BINARY, "version", "--url", url, "--timeout", "20"});
    };
    QCOMPARE(version(other, "ws://192.0.2.1:23100").out.trimmed(), QByteArray("2")); // the link works
    QCOMPARE(version(host, "ws://127.0.0.1:23101").out.trimmed(), QByteArray("2"));
    const Run refused = version(other, "ws://192.0.2.1:23101");
    QCOMPARE(refused.exitCode, 3);
    QVERIFY2(refused.out.contains("cannot reach the gateway"), refused.out.constData());
    QVERIFY(!loopback.output.contains("New connection to server"));
}

void TestService::configurationAtStartOpensBothRadiosAndMetricsFollowFrames()
{
    // The frequency is picked so that it can be recognised in the module's settings further down.
    const HostDeviceConfig config = bothRadiosConfig(869000000);
    const QString configFile = writeFile("radios.json", QJsonDocument::fromVariant(config.toVariant()).toJson());

    StandInGateway gateway(dir.path(), "metrics");
    const quint16 metrics = freeLocalPort();
    gateway.set("TOVIRA_CONFIG", configFile);
    gateway.set("TOVIRA_METRICS", QString("127.0.0.1:%1").arg(metrics));
    QVERIFY(gateway.start());
    const quint16 port = gateway.wsPort();
    LoRaModuleSimulator& module = *gateway.module;
    const auto scrape = [&] { return httpGet(metrics, MetricNames::MetricsPath).body; };
    // Fetches the page anew on each call, so the QTRY macros see a counter move while they wait.
    const auto value = [&](const char* name, const QByteArray& labels = QByteArray()) {
        return metric(scrape(), series(name, labels));
    };

    // Both radios open without any client having sent a configuration.
    QTRY_COMPARE_WITH_TIMEOUT(value(MetricNames::RadioAttached, "radio=\"mrf\""), 1.0, AttachDeadline);
    QTRY_COMPARE_WITH_TIMEOUT(value(MetricNames::RadioAttached, "radio=\"lora\""), 1.0, AttachDeadline);
    // Read from the simulated module itself, which shows that the configuration reached the radio
    // and not just the attached gauge.
    QTRY_COMPARE_WITH_TIMEOUT(module.settings().frequency, uint64_t(869000000), AttachDeadline);
    Client client(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
    QTRY_VERIFY_WITH_TIMEOUT(client.wasConnected, Deadline);
    QTRY_COMPARE_WITH_TIMEOUT(value(MetricNames::Clients), 1.0, Deadline);
    client.socket.sendBinaryMessage("\x08");
    // The status comes as 08 01, meaning open, where the gateways of the other tests answer 08 00.
    QTRY_COMPARE_WITH_TIMEOUT(client.received.value(0), QByteArray("\x08\x01", 2), Deadline);

    // Out through each radio.
    const QByteArray loraOut = QByteArray::fromHex("00300031") + "to the module";
    // Tag 09 and radio 02 are stripped on the way: the module transmits loraOut alone.
    client.socket.sendBinaryMessage(QByteArray::fromHex("0902") + loraOut);
    QTRY_COMPARE_WITH_TIMEOUT(module.transmitted(), QList<QByteArray>{loraOut}, Deadline);
    const QByteArray mrfOut = QByteArray::fromHex("0b0d0188073412ffff34120100aabb");
    // Tag 01 sends the frame through the MRF radio, so one frame goes out on each radio and the
    // two counters can be told apart.
    client.socket.sendBinaryMessage(char(1) + mrfOut);
    QTRY_COMPARE_WITH_TIMEOUT(value(MetricNames::FramesTransmitted, "radio=\"mrf\""), 1.0, Deadline);
    QCOMPARE(value(MetricNames::FramesTransmitted, "radio=\"lora\""), 1.0);

    // In through each radio, and one LoRa frame for another node, which the radio drops.
    const QByteArray loraIn = QByteArray::fromHex("00310030") + "from the module";
    // The two frames differ in their second pair of bytes, 0030 against 0099. The first is counted
    // as received, the second as dropped with the reason "filtered".
    module.injectReception(loraIn, -70);
    module.injectReception(QByteArray::fromHex("00310099") + "not for us", -70);
    QCOMPARE(gateway.dongle("rx 0f0188073412ffff34120100aabb26e75080").left(2), QByteArray("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(value(MetricNames::FramesReceived, "radio=\"mrf\""), 1.0, Deadline);
    QTRY_COMPARE_WITH_TIMEOUT(value(MetricNames::FramesReceived, "radio=\"lora\""), 1.0, Deadline);
    QTRY_COMPARE_WITH_TIMEOUT(value(MetricNames::FramesDropped, "radio=\"lora\",reason=\"filtered\""), 1.0, Deadline);
    // Looks for the frame anywhere in the list, because the status reply and the frame from the
    // other radio are in it too.
    QTRY_VERIFY_WITH_TIMEOUT(client.received.contains(QByteArray::fromHex("0202") + loraIn), Deadline);

    // A client that breaks the rules is counted; a connection that never speaks WebSocket too.
    Client big(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
    QTRY_VERIFY_WITH_TIMEOUT(big.wasConnected, Deadline);
    // One byte above the cap. The connection is closed for its size, whatever the tag in front
    // says.
    big.socket.sendBinaryMessage(QByteArray(NetworkedHostDeviceServer::MaxIncomingSize + 1, '\x05'));
    QTRY_COMPARE_WITH_TIMEOUT(value(MetricNames::ClientsClosed, "reason=\"oversize\""), 1.0, Deadline);
    QVERIFY(httpRequest(port, "HELLO\r\n\r\n").status != 101);
    QTRY_COMPARE_WITH_TIMEOUT(value(MetricNames::ClientsClosed, "reason=\"protocol\""), 1.0, Deadline);

    // Fetched once, so the comparisons below refer to the same moment.
    const QByteArray page = scrape();
    QCOMPARE(metric(page, series(MetricNames::ClientMessages, "tag=\"Command\"")), 1.0);
    QCOMPARE(metric(page, series(MetricNames::ClientMessages, "tag=\"WirelessCommand\"")), 1.0);
    // Zero and not -1, so the series exists: the radios were configured without any client sending
    // a configuration.
    QCOMPARE(metric(page, series(MetricNames::ClientMessages, "tag=\"ConfigWrite\"")), 0.0);
    // The oversized client is gone from the gauge and the first one remains.
    QCOMPARE(metric(page, series(MetricNames::Clients)), 1.0);
    QVERIFY(metric(page, "tovira_event_loop_lag_seconds_count") > 0);
    for (const char* name : {MetricNames::ProcessCpu, MetricNames::ProcessResident, MetricNames::ProcessOpenFds,
                             MetricNames::ProcessStartTime})
        QVERIFY2(metric(page, name) > 0, name);
    const QString pageFile = writeFile("metrics.txt", page);
    QProcess promtool;
    promtool.setProcessEnvironment(toolEnvironment());
    promtool.setStandardInputFile(pageFile);
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    // Has the Prometheus tool parse the page, which checks the format as a whole and not just the
    // lines looked up here. Unlike the browser it has to be installed: failing to start it fails
    // the test.
    promtool.start("promtool", {"check", "metrics"});
    QVERIFY(promtool.waitForFinished(60000));
    QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());

    // Health, and requests the endpoint refuses without harm.
    const HttpReply health = httpGet(metrics, MetricNames::HealthPath);
    QCOMPARE(health.status, 200);
    QCOMPARE(health.body, QByteArray("ok"));
    QCOMPARE(httpRequest(metrics, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").status, 405);
    QCOMPARE(httpGet(metrics, "/nothing").status, 404);
    const int malformed = httpRequest(metrics, "GARBAGE\r\n\r\n").status;
    // Either no status at all or an error status will do; what must not happen is a success.
    QVERIFY2(malformed == 0 || malformed >= 400, QByteArray::number(malformed).constData());
    // The header alone is 1048576 bytes.
    const int huge = httpRequest(metrics, "GET /metrics HTTP/1.1\r\nX-Filler: " + QByteArray(1 << 20, 'a') + "\r\n\r\n").status;
    QVERIFY2(huge == 0 || huge >= 400, QByteArray::number(huge).constData());
    // Asked again after the bad requests, which must not have taken the endpoint down.
    QCOMPARE(httpGet(metrics, MetricNames::HealthPath).status, 200);
    QCOMPARE(gateway.process.state(), QProcess::Running);
    QVERIFY(!gateway.sanitizerReported());
}

void TestService::healthIsAnsweredBesideIdleConnections()
{
    GatewayProcess gateway;
    const quint16 metrics = freeLocalPort();
    gateway.set("TOVIRA_LISTEN", "127.0.0.1:0");
    gateway.set("TOVIRA_METRICS", QString::number(metrics));
    gateway.start(GATEWAY_BINARY);
    QVERIFY(gateway.waitForOutput("Serving metrics on"));

    // Connections that send nothing, as a load balancer's idle keep-alives: more of them than
    // the endpoint once had workers. /healthz is answered while they are all still held.
    constexpr int Idle = 6;
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    int ended = 0;
    for (int i = 0; i < Idle; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        QObject::connect(idle.back().get(), &QTcpSocket::disconnected, [&ended] { ++ended; });
        idle.back()->connectToHost(QHostAddress::LocalHost, metrics);
        QVERIFY(idle.back()->waitForConnected(Deadline));
    }
    const HttpReply health = httpGet(metrics, MetricNames::HealthPath);
    QCOMPARE(health.status, 200);
    QCoreApplication::processEvents();
    QCOMPARE(ended, 0);

    // A port alone is served on loopback only.
    QHostAddress outside;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            outside = address;
    }
    if (outside.isNull())
        QSKIP("no address but loopback on this machine");
    QTcpSocket from;
    from.connectToHost(outside, metrics);
    QVERIFY(!from.waitForConnected(Deadline));
    QCOMPARE(from.error(), QAbstractSocket::ConnectionRefusedError);
}

void TestService::hangupWithoutTokensKeepsTheGatewayRunning()
{
    GatewayProcess gateway;
    gateway.set("TOVIRA_LISTEN", "127.0.0.1:0");
    gateway.start(GATEWAY_BINARY);
    const quint16 port = gateway.port();
    QVERIFY(port != 0);
    gateway.signal(SIGHUP);
    QVERIFY(gateway.waitForOutput("[I]: SIGHUP: nothing to reload without TOVIRA_TOKENS_FILE"));
    gateway.signal(SIGHUP);
    QTRY_COMPARE_WITH_TIMEOUT(gateway.output.count("nothing to reload"), 2, Deadline);
    Client client(QUrl(QString("ws://127.0.0.1:%1/").arg(port)));
    connect(&client.socket, &QWebSocket::connected, &client, [&client] { client.socket.sendBinaryMessage("\x05"); });
    QVERIFY(client.waitForEnd());
    QCOMPARE(client.received.value(0), QByteArray("\x05\x32"));
    QCOMPARE(gateway.process.state(), QProcess::Running);
}

void TestService::healthFailsWhileTheEventLoopStalls()
{
    MetricsExporter exporter;
    QVERIFY(exporter.healthy());
    // Lets the event loop run for three probe periods first, so the stall that follows interrupts
    // a monitor already at work.
    QTest::qWait(3 * EventLoopMonitor::ProbeMs);
    // Sleeping blocks the thread without running the event loop, so no probe can get through. The
    // extra 300 ms put the silence clearly beyond the limit.
    QThread::msleep(MetricsExporter::HealthyWithinMs + 300); // the loop held up
    // Has to come straight after the sleep: once the event loop runs again, the exporter recovers,
    // which is what the next line waits for.
    QVERIFY(!exporter.healthy());
    QTRY_VERIFY_WITH_TIMEOUT(exporter.healthy(), Deadline);
    // The stall shows in the lag histogram: an observation above a second.
    const QByteArray page = QByteArray::fromStdString(exporter.exposition());
    const double count = metric(page, "tovira_event_loop_lag_seconds_count");
    const double withinSecond = metric(page, "tovira_event_loop_lag_seconds_bucket{le=\"1\"}");
    // Histogram buckets are cumulative, so a total above the bucket for one second means that at
    // least one lag was longer. The second condition matters because metric() returns -1 for a
    // missing series, and any count would be greater than that.
    QVERIFY2(count > withinSecond && withinSecond >= 0, page.constData());
}

void TestService::systemdHearsReadinessAndTheWatchdog()
{
    const QByteArray socketPath = QFile::encodeName(path("notify"));
    // Non-blocking, so that the loop in receive() ends when the queue is empty instead of holding
    // up the test.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    QVERIFY(fd >= 0);
    auto closeSocket = qScopeGuard([fd] { ::close(fd); });
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts out zeroed and the last byte is left alone, so the path stays
    // terminated.
    std::strncpy(address.sun_path, socketPath.constData(), sizeof address.sun_path - 1);
    // Bound before the gateway starts, so the readiness message has somewhere to go however early
    // it is sent.
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);

    GatewayProcess gateway;
    const quint16 port = freeLocalPort();
    gateway.set("NOTIFY_SOCKET", socketPath);
    // In microseconds, so 0.3 seconds: short enough for several watchdog messages to arrive within
    // the deadline.
    gateway.set("WATCHDOG_USEC", "300000");
    gateway.set("TOVIRA_LISTEN", QString("127.0.0.1:%1").arg(port));
    gateway.start(GATEWAY_BINARY);
    QByteArrayList messages;
    const auto receive = [&] {
        char buffer[512];
        // The socket keeps datagrams apart, so each read yields exactly one message. Zero or an
        // error, such as nothing waiting, ends the loop.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            messages.append(QByteArray(buffer, int(n)));
    };
    QVERIFY(QTest::qWaitFor([&] { receive(); return !messages.isEmpty(); }, Deadline));
    QCOMPARE(messages.first(), QByteArray("READY=1"));
    // Ready means listening: the port takes a connection at once.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    // Tried once and without a retry, since a gateway that reported itself ready before listening
    // would be caught here.
    QVERIFY(probe.waitForConnected(Deadline));
    // Four of them show that the message is repeated and not just sent once at the start.
    QVERIFY(QTest::qWaitFor([&] { receive(); return messages.count("WATCHDOG=1") >= 4; }, Deadline));
    // Checked at the end, after the watchdog messages, so that a readiness message repeated along
    // with them would be noticed.
    QCOMPARE(messages.count("READY=1"), 1);
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
