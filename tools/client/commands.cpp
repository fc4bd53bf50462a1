/*
 * Implements the client's subcommands, from the table that all() returns down to their exit codes.
 * A run function builds a CommandLine, which parses the arguments, installs the credentials and
 * yields the address and time-out; then it opens a GatewayConnection, in binary or preferably JSON
 * mode, and waits for answers against one deadline. Helpers hand failures up as an optional or
 * variant holding an exit code, after printing the reason where there is one to tell. Results go
 * to stdout and diagnostics to stderr, so output can be piped. The frame command works without a
 * gateway, and watch loops until a limit, an interruption or a failure.
 */
#include "commands.h"

#include "exitcodes.h"
#include "framereport.h"
#include "gatewayconnection.h"
#include "pcapngwriter.h"
#include "pcapwriter.h"

#include "devices/wireprotocol.h"
#include "hostdevice/byteutils.h"
#include "hostdevice/common_enums.h"
#include "hostdevice/hostdeviceconfig.h"
#include "lora/lorawirelesspacket.h"
#include "mrf/ieee802154frame.h"
#include "mrf/wirelesspacket.h"
#include "server/jsoncontract.h"
#include "sniffer/framejson.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTextStream>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <variant>

namespace ClientCommands {

namespace {

using Tag = WireProtocol::Tag;

constexpr int DefaultTimeoutSeconds = 30;
// Milliseconds. Bounds the connection attempt where the command itself may wait for ever, so an
// unreachable gateway still ends it.
constexpr int WatchConnectMs = 10000;

// Process-wide; CommandLine::parse sets it from --verbose and verbose() hands it out.
bool verboseOutput = false;

void printLine(const QString& line)
{
    // The line goes out as one buffer with its length and is flushed at once. A program reading
    // through a pipe then sees each frame as it arrives, not when stdio's buffer fills.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void printError(const QString& message)
{
    const QByteArray bytes = "tovira-client: " + message.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

QString openText(bool open)
{
    return open ? QStringLiteral("open") : QStringLiteral("closed");
}

// The options every subcommand shares, and its own parser.
class CommandLine
{
public:
    // Keeps a reference to the table entry, which lives in a static list and so outlasts the
    // command. A default time-out of 0 gives the option no default value, which parseTimeout()
    // reads as no limit.
    CommandLine(const Subcommand& sub, int defaultTimeout)
        : sub(sub),
          urlOption(QStringList{"u", "url"},
                    QStringLiteral("Gateway address (default %1, or $TOVIRA_URL).").arg(defaultUrlText()),
                    QStringLiteral("URL"), defaultUrlText()),
          timeoutOption(QStringList{"t", "timeout"}, QString(), QStringLiteral("S"),
                        defaultTimeout > 0 ? QString::number(defaultTimeout) : QString()),
          tokenOption(QStringList{"token"}, QStringLiteral("Token to present to a gateway that asks for one (default $TOVIRA_TOKEN)."),
                      QStringLiteral("TOKEN")),
          caOption(QStringList{"ca"}, QStringLiteral("PEM certificate(s) to trust for a wss:// gateway, besides the system's."),
                   QStringLiteral("FILE")),
          insecureOption(QStringList{"insecure"}, QStringLiteral("Do not check a wss:// gateway's certificate.")),
          verboseOption(QStringList{"v", "verbose"}, QStringLiteral("Show the client library's diagnostics.")),
          helpOption(QStringList{"h", "help"}, QStringLiteral("Show this help."))
    {
        parser.setApplicationDescription(QString::fromLatin1(sub.summary));
        // With this mode -url means --url; the parser's default would read it as the short options
        // u, r and l.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOption(urlOption);
        parser.addOption(tokenOption);
        parser.addOption(caOption);
        parser.addOption(insecureOption);
        parser.addOption(verboseOption);
        parser.addOption(helpOption);
    }

    // A paragraph of the command's help below its summary, wrapped as the options are.
    void describe(const QString& text)
    {
        // Greedy wrapping at 79 columns. A line of 75 characters still takes a word of 3 (75 + 1 +
        // 3 = 79), while a word of 4 starts the next line. A word longer than that stays whole on
        // a line of its own.
        QStringList lines{QString()};
        for (const QString& word : text.split(QLatin1Char(' '))) {
            if (!lines.last().isEmpty() && lines.last().size() + 1 + word.size() > 79)
                lines << QString();
            lines.last() += (lines.last().isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        parser.setApplicationDescription(QString::fromLatin1(sub.summary) + QStringLiteral("\n\n")
                                         + lines.join(QLatin1Char('\n')));
    }

    void setTimeoutHelp(const QString& text)
    {
        // The parser stores a copy of an option when it is added, so the description has to be set
        // first. That is why the constructor leaves this option out.
        timeoutOption.setDescription(text);
        parser.addOption(timeoutOption);
    }

    // Parses; an exit code when the subcommand should end here (help shown, or bad arguments).
    std::optional<int> parse(const QStringList& args, int minPositional, int maxPositional)
    {
        // parse(), unlike the parser's process(), neither prints nor exits, so the exit code stays
        // in this program's hands. It skips the first entry of args, taking it for the program's
        // name.
        if (!parser.parse(args))
            return usageError(parser.errorText());
        // Help is handled before the arguments are counted, so that --help works without the
        // arguments a command otherwise demands.
        if (parser.isSet(helpOption)) {
            printHelp();
            return ExitCode::Ok;
        }
        setVerbose(parser.isSet(verboseOption));
        const int count = parser.positionalArguments().size();
        if (count < minPositional)
            return usageError(QStringLiteral("missing arguments"));
        // A negative maximum means no upper limit. Otherwise the first surplus argument is named:
        // with a maximum of 1 and three arguments, that is the one at index 1, the second.
        if (maxPositional >= 0 && count > maxPositional)
            return usageError(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().at(maxPositional)));
        url = gatewayUrl(parser.value(urlOption));
        if (!url.isValid())
            return usageError(QStringLiteral("not a gateway address: \"%1\"").arg(parser.value(urlOption)));
        if (!parseTimeout())
            return usageError(QStringLiteral("--timeout wants a positive number of seconds, not \"%1\"")
                                  .arg(parser.value(timeoutOption)));
        // Last, because it changes shared state: a command line that is refused earlier leaves the
        // connection's credentials alone.
        return parseCredentials();
    }

    int usageError(const QString& message) const
    {
        // Both texts go into one arg() call. With chained calls, a %1 inside the user's own input
        // would be replaced as well.
        printError(QStringLiteral("%1: %2 (see tovira-client %1 --help)").arg(QString::fromLatin1(sub.name), message));
        return ExitCode::Usage;
    }

    void printHelp()
    {
        QString text = parser.helpText();
        // QCommandLineParser names the program only; show how the subcommand is called.
        text.replace(QRegularExpression(QStringLiteral("^Usage: [^\\n]*")),
                     QStringLiteral("Usage: tovira-client %1 %2").arg(QString::fromLatin1(sub.name), QString::fromLatin1(sub.synopsis)));
        text += QStringLiteral("\nExit codes: 0 ok, 1 other failure, 2 bad arguments, 3 gateway unreachable or "
                               "connection lost, 4 bad configuration file, 5 time-out, 6 no open radio or a radio "
                               "failed.\n");
        // Help is a requested result and goes to stdout; usage errors go to stderr.
        std::fputs(text.toUtf8().constData(), stdout);
    }

    QCommandLineParser parser;
    QUrl url;
    std::optional<int> timeoutMs; // absent: wait for ever

private:
    bool parseTimeout()
    {
        const QString text = parser.value(timeoutOption);
        // Without a value timeoutMs stays absent, and deadlineOf() turns that into waiting for
        // ever.
        if (text.isEmpty())
            return true;
        bool ok = false;
        const double seconds = text.toDouble(&ok);
        // Written as a negated comparison so that "nan" is refused too, since every comparison
        // with it is false. The upper limit of a million seconds gives 1e9 ms, which still fits an
        // int.
        if (!ok || !(seconds > 0) || seconds > 1e6)
            return false;
        // Rounded up, so a tiny value does not turn into a time-out of zero: 0.0004 s is 0.4 ms
        // and becomes 1 ms.
        timeoutMs = int(std::ceil(seconds * 1000));
        return true;
    }

    std::optional<int> parseCredentials()
    {
        GatewayConnection::Credentials credentials;
        // A --token on the command line wins over the environment, even when its value is empty.
        credentials.token = parser.isSet(tokenOption) ? parser.value(tokenOption).toUtf8() : qgetenv("TOVIRA_TOKEN");
        credentials.insecure = parser.isSet(insecureOption);
        if (parser.isSet(caOption)) {
            // A file that is absent, unreadable or without PEM data gives the same empty list,
            // hence one message for all of these.
            credentials.authorities = QSslCertificate::fromPath(parser.value(caOption), QSsl::Pem);
            if (credentials.authorities.isEmpty()) {
                printError(QStringLiteral("--ca: no PEM certificate in \"%1\"").arg(parser.value(caOption)));
                return int(ExitCode::BadFile);
            }
        }
        // A static setter: the credentials are not tied to one connection object and must be in
        // place before a gateway is opened. The commands ensure that by parsing first.
        GatewayConnection::setCredentials(credentials);
        return std::nullopt;
    }

    const Subcommand& sub;
    QCommandLineOption urlOption;
    QCommandLineOption timeoutOption;
    QCommandLineOption tokenOption;
    QCommandLineOption caOption;
    QCommandLineOption insecureOption;
    QCommandLineOption verboseOption;
    QCommandLineOption helpOption;
};

QDeadlineTimer deadlineOf(const CommandLine& cl)
{
    // The clock starts at this call, not when the arguments were parsed. A command calls it once
    // and passes the result on, so that connecting and waiting share the same allowance.
    return cl.timeoutMs ? QDeadlineTimer(*cl.timeoutMs) : QDeadlineTimer(QDeadlineTimer::Forever);
}

std::optional<int> connectTo(GatewayConnection& gateway, const QUrl& url, int timeoutMs,
                             GatewayConnection::Protocol protocol = GatewayConnection::Protocol::Binary)
{
    // An empty result means connected; otherwise the reason has been handled and the caller just
    // returns the code.
    if (gateway.open(url, timeoutMs, protocol))
        return std::nullopt;
    // An interruption during the attempt is the user's own doing, so it ends the command without
    // blaming the gateway.
    if (GatewayConnection::wasInterrupted())
        return int(ExitCode::Failure);
    printError(QStringLiteral("cannot reach the gateway at %1: %2").arg(url.toString(), gateway.errorString()));
    return int(ExitCode::Unreachable);
}

int connectionTimeoutMs(const QDeadlineTimer& deadline)
{
    // A finite deadline passes on what is left of it, 5000 ms for a fresh --timeout 5. Once it has
    // expired the remaining time is 0, which is raised to 1 so that open() is given a positive
    // limit. parseTimeout()'s upper bound keeps the value within an int.
    return deadline.isForever() ? WatchConnectMs : int(qMax<qint64>(1, deadline.remainingTime()));
}

// Exit code for a wait that ended without the awaited message.
int failedWait(GatewayConnection::Wait how, GatewayConnection& gateway, const QString& awaited)
{
    switch (how) {
    case GatewayConnection::Wait::TimedOut:
        printError(QStringLiteral("time-out waiting for %1").arg(awaited));
        return ExitCode::Timeout;
    case GatewayConnection::Wait::Closed:
        printError(QStringLiteral("connection lost while waiting for %1: %2").arg(awaited, gateway.errorString()));
        return ExitCode::Unreachable;
    case GatewayConnection::Wait::Interrupted:
        printError(QStringLiteral("interrupted"));
        return ExitCode::Failure;
    // Callers come here only when no message arrived; the case is listed so that the switch covers
    // the whole enumeration.
    case GatewayConnection::Wait::Message:
        break;
    }
    return ExitCode::Failure;
}

// Connects to the gateway the command line names, sends `messages`, and waits within the
// command's time-out for the first answer tagged `answer`; frames and other messages on the
// way are skipped. The gateway handles messages in order, so an answer to the last one comes
// after it has handled the others. Its payload, or an exit code.
std::variant<QByteArray, int> exchange(GatewayConnection& gateway, const QDeadlineTimer& deadline,
                                       const QByteArrayList& messages, Tag answer, const QString& awaited)
{
    for (const QByteArray& message : messages)
        gateway.sendMessage(message);
    GatewayConnection::Message message;
    for (;;) {
        // The deadline is absolute, so the frames skipped here do not prolong the wait, however
        // many a busy gateway passes on.
        const GatewayConnection::Wait how = gateway.next(message, deadline);
        if (how != GatewayConnection::Wait::Message)
            return failedWait(how, gateway, awaited);
        // The tag is looked at only for binary messages. The first one that matches ends the wait,
        // whether it answers the request or the gateway sent it unasked.
        if (!message.isJson && message.tag == answer)
            return message.payload;
    }
}

std::variant<QByteArray, int> ask(GatewayConnection& gateway, const CommandLine& cl, const QByteArrayList& messages,
                                  Tag answer, const QString& awaited)
{
    // Taken before connecting, so a slow connection leaves less time for the answer.
    const QDeadlineTimer deadline = deadlineOf(cl);
    if (auto code = connectTo(gateway, cl.url, connectionTimeoutMs(deadline)))
        return *code;
    return exchange(gateway, deadline, messages, answer, awaited);
}

// The gateway's open state, from the answer to a status request behind the messages.
std::variant<bool, int> openStateOf(const std::variant<QByteArray, int>& reply)
{
    // An exit code is passed through unchanged, so callers can nest this around ask() or
    // exchange() and test for failure once.
    if (auto code = std::get_if<int>(&reply))
        return *code;
    return WireProtocol::statusIsOpen(std::get<QByteArray>(reply));
}

std::variant<bool, int> askOpen(GatewayConnection& gateway, const CommandLine& cl, QByteArrayList messages = {})
{
    // The status request goes behind the caller's messages. Its answer therefore shows that those
    // were handled, which matters for binary messages that get no answer of their own.
    messages.append(WireProtocol::message(Tag::IsOpen));
    return openStateOf(ask(gateway, cl, messages, Tag::IsOpen, QStringLiteral("the gateway's open state")));
}

// ---- JSON mode -------------------------------------------------------------------------------

namespace Json = JsonContract;

// Every request of a command carries this id; the gateway echoes it.
constexpr int RequestId = 1;

std::optional<int> connectPreferringJson(GatewayConnection& gateway, const CommandLine& cl, const QDeadlineTimer& deadline)
{
    // Success does not mean JSON mode: the gateway may have settled on the binary protocol.
    // Callers check speaksJson() before they use hello() or sendJson().
    return connectTo(gateway, cl.url, connectionTimeoutMs(deadline), GatewayConnection::Protocol::PreferJson);
}

// For a command that cannot do without JSON mode; nothing has been sent.
int needsJson(const CommandLine& cl, const QString& what)
{
    // The text passed in tells the user why the command needs JSON mode. Callers check this before
    // sending, so a gateway without it is left as it was.
    printError(QStringLiteral("the gateway at %1 does not speak JSON mode (%2): %3")
                   .arg(cl.url.toString(), Json::Subprotocol, what));
    return ExitCode::Failure;
}

bool answersRequest(const GatewayConnection::Message& message, QLatin1String type)
{
    // Both the type and the id have to match. State changes and received frames arrive on the same
    // connection and must not be taken for the answer. A constant id is enough because a command
    // sends a single JSON request per run.
    return message.isJson && message.json.value(Json::Key::Type) == QJsonValue(type)
           && message.json.value(Json::Key::Id) == QJsonValue(RequestId);
}

// The gateway's answer of `type` to the request, or an exit code.
std::variant<QJsonObject, int> awaitAnswer(GatewayConnection& gateway, const QDeadlineTimer& deadline,
                                           QLatin1String type, const QString& awaited)
{
    // Can be called again for a request with several answers of the same type, as sendAndWait()
    // does. Passing the same deadline each time keeps the total wait bounded.
    GatewayConnection::Message message;
    for (;;) {
        const GatewayConnection::Wait how = gateway.next(message, deadline);
        if (how != GatewayConnection::Wait::Message)
            return failedWait(how, gateway, awaited);
        if (answersRequest(message, type))
            return message.json;
    }
}

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// One radio of a JSON mode state: whether it is attached, its port, its queue, its settings.
QString radioLine(QLatin1String name, const QJsonObject& radio)
{
    // Missing members fall back to Qt's defaults, so an empty object reads as "not attached, queue
    // 0, not configured". A port is shown only when it is a string, and a configuration only when
    // it is an object.
    QStringList parts{radio.value(Json::Key::Attached).toBool() ? QStringLiteral("attached")
                                                                 : QStringLiteral("not attached")};
    const QJsonValue port = radio.value(Json::Key::Port);
    if (port.isString())
        parts << QStringLiteral("port ") + port.toString();
    parts << QStringLiteral("queue %1").arg(radio.value(Json::Key::Queue).toInt());
    const QJsonValue config = radio.value(Json::Key::Config);
    parts << (config.isObject() ? QStringLiteral("config ") + compactJson(config.toObject())
                                : QStringLiteral("not configured"));
    return QStringLiteral("%1: %2").arg(name, parts.join(QStringLiteral(", ")));
}

// ---- version ---------------------------------------------------------------------------------

int runVersion(const QStringList& args)
{
    // find() is dereferenced without a check here and in the other run functions: the name must
    // match an entry of all() exactly. Renaming a subcommand means changing both places.
    CommandLine cl(*find(QStringLiteral("version")), DefaultTimeoutSeconds);
    cl.setTimeoutHelp(QStringLiteral("Seconds to wait for the answer (default %1).").arg(DefaultTimeoutSeconds));
    if (auto code = cl.parse(args, 0, 0))
        return *code;
    GatewayConnection gateway;
    const auto version = ask(gateway, cl, {WireProtocol::message(Tag::Version)}, Tag::Version,
                             QStringLiteral("the protocol version"));
    if (auto code = std::get_if<int>(&version))
        return *code;
    // The payload is printed as the gateway sent it, without judging whether this client knows the
    // version.
    printLine(QString::fromLatin1(std::get<QByteArray>(version)));
    gateway.close();
    return ExitCode::Ok;
}

// ---- status ----------------------------------------------------------------------------------

int runStatus(const QStringList& args)
{
    CommandLine cl(*find(QStringLiteral("status")), DefaultTimeoutSeconds);
    cl.describe(QStringLiteral("Prints open or closed, then, from a gateway that speaks JSON mode, promiscuous on or "
                               "off and one line per radio: attached or not, its port, the frames in its transmit "
                               "queue and its configuration. A gateway without JSON mode tells its open state only."));
    cl.setTimeoutHelp(QStringLiteral("Seconds to wait for the answer (default %1).").arg(DefaultTimeoutSeconds));
    if (auto code = cl.parse(args, 0, 0))
        return *code;
    GatewayConnection gateway;
    const QDeadlineTimer deadline = deadlineOf(cl);
    if (auto code = connectPreferringJson(gateway, cl, deadline))
        return *code;
    if (gateway.speaksJson()) {
        // The hello that opens a JSON connection already carries the state, so no request is sent
        // and no further answer awaited.
        const QJsonObject state = gateway.hello().value(Json::Key::State).toObject();
        const QJsonObject radios = state.value(Json::Key::Radios).toObject();
        // A member missing from the state reads as false, so it shows as closed here and as off on
        // the next line.
        printLine(openText(state.value(Json::Key::Open).toBool()));
        printLine(QStringLiteral("promiscuous ")
                  + (state.value(Json::Key::Promiscuous).toBool() ? QStringLiteral("on") : QStringLiteral("off")));
        for (const QLatin1String radio : {Json::Mrf, Json::Lora})
            printLine(radioLine(radio, radios.value(radio).toObject()));
        gateway.close();
        return ExitCode::Ok;
    }
    // The deadline made before connecting is used again, which is why this calls exchange()
    // directly: ask() would open the connection a second time and start a new time-out.
    const auto status = openStateOf(exchange(gateway, deadline, {WireProtocol::message(Tag::IsOpen)}, Tag::IsOpen,
                                             QStringLiteral("the gateway's open state")));
    if (auto code = std::get_if<int>(&status))
        return *code;
    printLine(openText(std::get<bool>(status)));
    // Goes to stderr, so a script reading stdout gets just the word open or closed. The exit code
    // stays Ok, because the open state was learnt.
    printError(QStringLiteral("the gateway does not speak JSON mode (%1): only its open state is known")
                   .arg(Json::Subprotocol));
    gateway.close();
    return ExitCode::Ok;
}

// ---- config ----------------------------------------------------------------------------------

QString lineAndColumn(const QByteArray& text, int offset)
{
    const QByteArray before = text.left(offset);
    const int line = before.count('\n') + 1;
    const int column = offset - (before.lastIndexOf('\n') + 1) + 1;
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

// The keys the gateway reads, with what it makes of them; anything else in the file is
// ignored by it, most likely a typo.
struct Setting
{
    // The values index the two arrays in settingProblem(), so a new kind needs an entry there at
    // the same position.
    enum Kind { Number, HexText, Boolean };
    const char* key;
    Kind kind;
    double max = 0;    // numbers: the largest value the gateway keeps as it is
    int bytes = 0;     // hex text: the size the gateway expects
    bool optional = false; // a missing key is ordinary (opt-in switches)
};

// JSON numbers stay exact integers up to 2^53.
constexpr double MaxExactNumber = 9007199254740992.0;

// The largest value a field of the configuration keeps as it is.
template <typename Field>
constexpr double maxOf()
{
    // A field that is 16 bits wide and unsigned gives 65535. A 64-bit one is capped at 2^53,
    // because a larger number in the file may already have been rounded when the JSON was read.
    return std::min(double(std::numeric_limits<Field>::max()), MaxExactNumber);
}

// Limits for numbers come from the field's own type through decltype, so they follow when a field
// changes its width. These are limits of storage only; configProblems() checks which values make
// sense for the radio.
const Setting mrfSettings[] = {
    {"mac", Setting::HexText, 0, 8},
    {"pan", Setting::Number, maxOf<decltype(MRFRadioConfig::pan)>()},
    {"address", Setting::Number, maxOf<decltype(MRFRadioConfig::address)>()},
    {"channel", Setting::Number, maxOf<decltype(MRFRadioConfig::channel)>()},
    {"receptionMode", Setting::Number, maxOf<decltype(MRFRadioConfig::receptionMode)>()},
    {"frameControlFilter", Setting::Number, maxOf<decltype(MRFRadioConfig::frameControlFilter)>()},
    {"sniffer", Setting::Boolean, 0, 0, true},
};
// The address is text here, 2 bytes in hex, whereas the MRF table has its address as a number.
const Setting loraSettings[] = {
    {"frequency", Setting::Number, maxOf<decltype(LoRaRadioConfig::frequency)>()},
    {"power", Setting::Number, maxOf<decltype(LoRaRadioConfig::power)>()},
    {"bandwidth", Setting::Number, maxOf<decltype(LoRaRadioConfig::bandwidth)>()},
    {"spreadingFactor", Setting::Number, maxOf<decltype(LoRaRadioConfig::spreadingFactor)>()},
    {"codingRate", Setting::Number, maxOf<decltype(LoRaRadioConfig::codingRate)>()},
    {"preambleLength", Setting::Number, maxOf<decltype(LoRaRadioConfig::preambleLength)>()},
    {"address", Setting::HexText, 0, 2},
};

QString jsonTypeName(const QJsonValue& value)
{
    // Words for error messages, with their article, so they fit after "not" in "must be a number,
    // not a string".
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("undefined");
}

// What is wrong with one value, or nothing.
std::optional<QString> settingProblem(const QString& name, const Setting& setting, const QJsonValue& value)
{
    static const char* const expected[] = {"a number", "a string of hex digits", "true or false"};
    static const QJsonValue::Type types[] = {QJsonValue::Double, QJsonValue::String, QJsonValue::Bool};
    // The type is checked first, as Qt's conversions would quietly turn a wrong type into 0, false
    // or an empty string. The text "15" is therefore refused where the number 15 is wanted.
    if (value.type() != types[setting.kind])
        return QStringLiteral("%1 must be %2, not %3").arg(name, QLatin1String(expected[setting.kind]), jsonTypeName(value));
    if (setting.kind == Setting::Number) {
        const double number = value.toDouble();
        // Negative values, values the field cannot hold and fractions are refused rather than
        // converted. 15.5 fails because its floor is 15. The message prints the limit without an
        // exponent and the value with 17 digits, so a tiny fraction remains visible.
        if (number < 0 || number > setting.max || number != std::floor(number))
            return QStringLiteral("%1 must be a whole number from 0 to %2, not %3")
                .arg(name, QString::number(setting.max, 'f', 0), QString::number(number, 'g', 17));
    }
    if (setting.kind == Setting::HexText) {
        const QString text = value.toString();
        QByteArray bytes;
        QString problem;
        // Separators are not allowed in the file: "0030" passes as 2 bytes, while "00:30" is
        // refused at the colon. On the command line such text can be accepted, so the two differ
        // on purpose of this last argument.
        if (!parseHex(text, bytes, problem, false))
            return QStringLiteral("%1 \"%2\": %3").arg(name, text, problem);
        // An empty string gets past parseHex() as zero bytes and is caught by this size check.
        if (bytes.size() != setting.bytes)
            return QStringLiteral("%1 must be %2 bytes of hex, not %3").arg(name).arg(setting.bytes).arg(bytes.size());
    }
    return std::nullopt;
}

// N is deduced from the table that is passed, so the loop and std::end() follow when a setting is
// added.
template <size_t N>
QStringList sectionProblems(const QString& section, const QJsonObject& object, const Setting (&settings)[N])
{
    QStringList problems;
    for (const Setting& setting : settings) {
        const QString name = section + QLatin1Char('.') + QLatin1String(setting.key);
        if (!object.contains(QLatin1String(setting.key))) {
            // A missing key is only a warning, and so is an unknown one below: neither enters the
            // returned list. What is returned are values that make the file fail its checks.
            if (!setting.optional)
                printError(QStringLiteral("warning: %1 is missing; the gateway takes it as zero or empty").arg(name));
        } else if (const auto problem = settingProblem(name, setting, object.value(QLatin1String(setting.key)))) {
            problems << *problem;
        }
    }
    // Second pass, from the file's side: it finds keys the table does not know, such as a misspelt
    // one. The first pass reports the correct spelling as missing, unless that setting is
    // optional.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const bool known = std::any_of(std::begin(settings), std::end(settings),
                                       [&](const Setting& setting) { return it.key() == QLatin1String(setting.key); });
        if (!known)
            printError(QStringLiteral("warning: %1.%2 is not a known setting; ignored").arg(section, it.key()));
    }
    return problems;
}

QStringList configProblems(const HostDeviceConfig& config)
{
    QStringList problems;
    // Takes the value as quint64, so one helper serves fields of different widths. It adds to the
    // list and goes on, so that one run reports all values out of range together.
    const auto range = [&](const char* name, quint64 value, ConfigRange valid) {
        if (!valid.contains(value))
            problems << QStringLiteral("%1 %2 is outside %3..%4").arg(QLatin1String(name)).arg(value).arg(valid.low).arg(valid.high);
    };
    range("mrf.channel", config.mrf.channel, MRFRadioConfig::ChannelRange);
    const LoRaRadioConfig& lora = config.lora;
    // The frequency has no range to check against here; just zero is refused.
    if (lora.frequency == 0)
        problems << QStringLiteral("lora.frequency must not be 0");
    range("lora.power", lora.power, LoRaRadioConfig::PowerRange);
    range("lora.bandwidth", lora.bandwidth, LoRaRadioConfig::BandwidthRange);
    range("lora.spreadingFactor", lora.spreadingFactor, LoRaRadioConfig::SpreadingFactorRange);
    range("lora.codingRate", lora.codingRate, LoRaRadioConfig::CodingRateRange);
    range("lora.preambleLength", lora.preambleLength, LoRaRadioConfig::PreambleLengthRange);
    return problems;
}

// Reads and checks the file; the JSON document, or an exit code. With `force` a file
// that fails the checks is taken all the same (config --force sends it); `refusal` is
// added to the message about a file that fails them.
std::variant<QJsonDocument, int> readConfigFile(const QString& path, bool force, const QString& refusal = QString())
{
    QFile file(path);
    // The path "-" means standard input. Either way the file object supplies the error text, so
    // the message below works for both.
    const bool opened = path == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly) : file.open(QIODevice::ReadOnly);
    if (!opened) {
        printError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return int(ExitCode::BadFile);
    }
    const QByteArray text = file.readAll();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // This and the next check return before --force is considered. A file that is not a JSON
    // object cannot be sent in a request, so forcing does not help there.
    if (error.error != QJsonParseError::NoError) {
        printError(QStringLiteral("%1: not valid JSON: %2 at %3").arg(path, error.errorString(), lineAndColumn(text, error.offset)));
        return int(ExitCode::BadFile);
    }
    if (!document.isObject()) {
        printError(QStringLiteral("%1: the configuration must be a JSON object with \"mrf\" and \"lora\" members").arg(path));
        return int(ExitCode::BadFile);
    }
    const QJsonObject root = document.object();
    QStringList problems;
    // Both sections are examined even when the first has problems, so the user gets the complete
    // list in one run.
    for (const QString& section : {QStringLiteral("mrf"), QStringLiteral("lora")}) {
        const QJsonValue value = root.value(section);
        if (!value.isObject())
            problems << QStringLiteral("\"%1\" is missing or not an object").arg(section);
        else if (section == QLatin1String("mrf"))
            problems << sectionProblems(section, value.toObject(), mrfSettings);
        else
            problems << sectionProblems(section, value.toObject(), loraSettings);
    }
    // The ranges are checked on the converted configuration, and only once the single values are
    // sound. Converting a wrong type first could lead to misleading complaints about a value that
    // is not in the file.
    if (problems.isEmpty())
        problems = configProblems(HostDeviceConfig::fromVariant(document.toVariant()));
    if (problems.isEmpty())
        return document;
    for (const QString& problem : problems)
        printError(QStringLiteral("%1: %2").arg(path, problem));
    // The problems have been printed by now, so a forced file is sent with its faults named. The
    // document is returned as read, not rebuilt from the checked settings, so unknown keys go
    // along with it.
    if (force) {
        printError(QStringLiteral("sending it all the same (--force)"));
        return document;
    }
    printError(QStringLiteral("%1: not a valid configuration%2").arg(path, refusal));
    return int(ExitCode::BadFile);
}

// The radio settings of a checked configuration file, or an exit code.
std::variant<HostDeviceConfig, int> radioSettingsOf(const QString& path)
{
    // Never forced: the settings are used in this process, for a capture or a frame, so a file
    // that fails its checks ends the command.
    const auto document = readConfigFile(path, false);
    if (auto code = std::get_if<int>(&document))
        return *code;
    return HostDeviceConfig::fromVariant(std::get<QJsonDocument>(document).toVariant());
}

// What the gateway's answer to a configuration means for the command.
int configOutcome(const QJsonObject& reply)
{
    const QJsonObject state = reply.value(Json::Key::State).toObject();
    // Three outcomes are told apart. With ok set, the state is printed and the command succeeds.
    // With RadioClosed, the configuration was taken but a radio did not settle, so the state is
    // printed as well and the code is NotOpen. Anything else counts as a refusal.
    if (reply.value(Json::Key::Ok).toBool()) {
        printLine(openText(state.value(Json::Key::Open).toBool()));
        return ExitCode::Ok;
    }
    const QString error = reply.value(Json::Key::Error).toString();
    const QString message = reply.value(Json::Key::Message).toString();
    if (error == Json::Error::RadioClosed) {
        // The message names the radios that did not settle.
        printLine(openText(state.value(Json::Key::Open).toBool()));
        printError(QStringLiteral("configuration sent, but not every radio settled with it; the gateway says: \"%1\"")
                       .arg(message));
        return ExitCode::NotOpen;
    }
    printError(QStringLiteral("the gateway refused the configuration: %1: %2").arg(error, message));
    // A configuration the gateway finds invalid gives the same exit code as a file that fails the
    // checks here, so a script can treat the two alike.
    return error == Json::Error::ConfigInvalid ? ExitCode::BadFile : ExitCode::Failure;
}

int runConfig(const QStringList& args)
{
    // The gateway gives the radios up to ConfigSettleMs to settle before it answers.
    const int defaultTimeout = Json::ConfigSettleMs / 1000 + DefaultTimeoutSeconds;
    // The default adds the usual 30 s to the gateway's own settling time. With a shorter limit the
    // client could give up while the gateway is still waiting for its radios, and the user would
    // see a time-out instead of the radio's name.
    CommandLine cl(*find(QStringLiteral("config")), defaultTimeout);
    cl.describe(QStringLiteral("Returns once the gateway answers that every radio has settled with the configuration "
                               "(its settings written and the radio attached) and prints open; when a radio did not "
                               "settle, names it on stderr and exits with 6. Needs a gateway that speaks JSON mode."));
    cl.setTimeoutHelp(QStringLiteral("Seconds to wait for the gateway's answer (default %1; the gateway gives the "
                                     "radios %2 s to settle).")
                          .arg(defaultTimeout)
                          .arg(Json::ConfigSettleMs / 1000));
    // This option and the positional argument are added before parse(), since the parser rejects
    // options it does not know and builds the help from what it has been given.
    const QCommandLineOption forceOption(QStringLiteral("force"),
                                         QStringLiteral("Send a configuration that fails the checks all the same."));
    cl.parser.addOption(forceOption);
    cl.parser.addPositionalArgument(QStringLiteral("FILE"),
                                    QStringLiteral("JSON configuration: {\"mrf\": {...}, \"lora\": {...}}; - reads stdin."));
    if (auto code = cl.parse(args, 1, 1))
        return *code;
    const QString path = cl.parser.positionalArguments().at(0);
    // The file is read and checked before the connection is made, so a bad file is reported
    // without a gateway and none is troubled with it.
    const auto document =
        readConfigFile(path, cl.parser.isSet(forceOption), QStringLiteral("; nothing sent (--force sends it anyway)"));
    if (auto code = std::get_if<int>(&document))
        return *code;

    GatewayConnection gateway;
    const QDeadlineTimer deadline = deadlineOf(cl);
    if (auto code = connectPreferringJson(gateway, cl, deadline))
        return *code;
    // The binary protocol offers no answer that tells whether the radios have settled, so the
    // command stops here rather than send and guess.
    if (!gateway.speaksJson())
        return needsJson(cl, QStringLiteral("config needs it to learn when the radios have settled; nothing sent"));
    // The configuration goes out as the object that was read, including anything --force let
    // through.
    gateway.sendJson(QJsonObject{{Json::Key::Op, Json::Op::Config},
                                 {Json::Key::Id, RequestId},
                                 {Json::Key::Config, std::get<QJsonDocument>(document).object()}});
    const auto reply = awaitAnswer(gateway, deadline, Json::Type::Reply, QStringLiteral("the radios to settle"));
    if (auto code = std::get_if<int>(&reply))
        return *code;
    // The outcome is printed before closing; a refused configuration also comes this way, as a
    // reply whose ok is not set.
    const int code = configOutcome(std::get<QJsonObject>(reply));
    gateway.close();
    return code;
}

// ---- send ------------------------------------------------------------------------------------

std::optional<QString> frameProblem(int type, const QByteArray& frame)
{
    // Only the two known radios have a form to check. A frame for another type, given with --type,
    // passes without a look.
    if (type == Radio::MRF) {
        // The length is tested ahead of the structure, so an overlong frame gets a message with
        // its size instead of the general one.
        if (frame.size() > 128)
            return QStringLiteral("an MRF transmit frame is at most 128 bytes, this one has %1").arg(frame.size());
        if (!WirelessPacket::fromTXBytes(frame).isValid())
            return QStringLiteral("not an MRF transmit frame (header length, frame length, 802.15.4 data frame "
                                  "header with short or extended addresses, payload)");
    } else if (type == Radio::LoRa && !LoRaWirelessPacket::fromBytes(frame).isValid()) {
        return QStringLiteral("a LoRa frame is 2 bytes source, 2 bytes destination and at least 1 byte payload");
    }
    return std::nullopt;
}

// Hands the frame over in JSON mode and follows it to its outcome.
int sendAndWait(const CommandLine& cl, int type, const QByteArray& frame)
{
    GatewayConnection gateway;
    const QDeadlineTimer deadline = deadlineOf(cl);
    if (auto code = connectPreferringJson(gateway, cl, deadline))
        return *code;
    if (!gateway.speaksJson())
        return needsJson(cl, QStringLiteral("send --wait needs it to learn the frame's outcome; nothing sent "
                                            "(without --wait the frame is handed over)"));
    // The radio is MRF or else LoRa, with no third choice, so the caller has to keep other types
    // away from here.
    gateway.sendJson(QJsonObject{{Json::Key::Op, Json::Op::Send},
                                 {Json::Key::Id, RequestId},
                                 {Json::Key::Radio, type == Radio::MRF ? Json::Mrf : Json::Lora},
                                 {Json::Key::Bytes, QString::fromLatin1(frame.toHex())}});
    // One request brings several answers: usually queued, then sent or failed. The loop ends on
    // the last two. The deadline covers them all together, so a frame that stays queued ends in a
    // time-out.
    for (;;) {
        const auto answer = awaitAnswer(gateway, deadline, Json::Type::Tx, QStringLiteral("the frame's outcome"));
        if (auto code = std::get_if<int>(&answer))
            return *code;
        const QJsonObject tx = std::get<QJsonObject>(answer);
        const QJsonValue status = tx.value(Json::Key::Status);
        if (status == QJsonValue(Json::TxStatus::Queued)) {
            // Printed at once, so that the user sees the frame was taken while its outcome is
            // still open.
            printLine(Json::TxStatus::Queued);
            continue;
        }
        if (status == QJsonValue(Json::TxStatus::Sent)) {
            // One decimal is shown: 61.696 ms prints as "sent (61.7 ms on air)".
            printLine(QStringLiteral("sent (%1 ms on air)").arg(tx.value(Json::Key::AirtimeMs).toDouble(), 0, 'f', 1));
            gateway.close();
            return ExitCode::Ok;
        }
        // A failed frame is still a complete answer. Its error code goes to stdout like the other
        // outcomes, and only the exit code marks the failure.
        if (status == QJsonValue(Json::TxStatus::Failed)) {
            printLine(QStringLiteral("failed: %1").arg(tx.value(Json::Key::Error).toString()));
            gateway.close();
            return ExitCode::NotOpen;
        }
    }
}

int runSend(const QStringList& args)
{
    CommandLine cl(*find(QStringLiteral("send")), DefaultTimeoutSeconds);
    cl.describe(QStringLiteral("Returns once the gateway has taken the frame; exits with 6 when it has no open radio. "
                               "With --wait it follows the frame to its outcome: exit code 0 when it was sent, 6 when "
                               "it failed, 5 when no outcome came within --timeout."));
    cl.setTimeoutHelp(QStringLiteral("Seconds to wait for the gateway to take the frame, with --wait for its outcome "
                                     "(default %1).")
                          .arg(DefaultTimeoutSeconds));
    const QCommandLineOption typeOption(QStringLiteral("type"), QStringLiteral("Radio type byte (0..255) instead of RADIO."),
                                        QStringLiteral("N"));
    const QCommandLineOption forceOption(QStringLiteral("force"),
                                         QStringLiteral("Send a frame that does not look like one of its radio."));
    const QCommandLineOption waitOption(
        QStringLiteral("wait"),
        QStringLiteral("Wait for the frame's outcome and print it: queued, then sent (T ms on air) or failed: CODE. "
                       "Needs a gateway that speaks JSON mode."));
    cl.parser.addOption(typeOption);
    cl.parser.addOption(forceOption);
    cl.parser.addOption(waitOption);
    cl.parser.addPositionalArgument(QStringLiteral("RADIO"), QStringLiteral("mrf or lora (omitted with --type)."));
    cl.parser.addPositionalArgument(QStringLiteral("HEX"),
                                    QStringLiteral("Frame bytes in hex: for mrf the dongle's transmit form, for lora "
                                                   "source, destination, payload."));
    // The minimum is 1, not 2, because --type replaces RADIO. There is no maximum, so that the hex
    // may be spread over several arguments, as in "send lora 0030 0031 01".
    if (auto code = cl.parse(args, 1, -1))
        return *code;
    QStringList rest = cl.parser.positionalArguments();
    int type = 0;
    if (cl.parser.isSet(typeOption)) {
        bool ok = false;
        // Base 0 accepts the C notations: 0x10 is 16, and 010 is octal and gives 8.
        type = cl.parser.value(typeOption).toInt(&ok, 0);
        if (!ok || type < 0 || type > 255)
            return cl.usageError(QStringLiteral("--type wants a number 0..255"));
    } else {
        // parse() has made sure of at least one argument, so takeFirst() has something to take.
        // What remains is hex alone, as it is with --type.
        const QString radio = rest.takeFirst().toLower();
        if (radio == QLatin1String("mrf"))
            type = Radio::MRF;
        else if (radio == QLatin1String("lora"))
            type = Radio::LoRa;
        else
            return cl.usageError(QStringLiteral("unknown radio \"%1\" (mrf, lora, or --type N)").arg(radio));
    }
    QByteArray frame;
    QString hexProblem;
    if (rest.isEmpty())
        return cl.usageError(QStringLiteral("no frame bytes given"));
    // The arguments are joined with spaces, which parseHex() can skip as separators, so bytes may
    // be grouped freely.
    if (!parseHex(rest.join(QLatin1Char(' ')), frame, hexProblem))
        return cl.usageError(QStringLiteral("bad hex \"%1\": %2").arg(rest.join(QLatin1Char(' ')), hexProblem));
    // Reached when the arguments hold separators only, such as ":", which parse without an error
    // but give no bytes.
    if (frame.isEmpty())
        return cl.usageError(QStringLiteral("no frame bytes given"));
    // The same finding is an error by default and a warning with --force. The warning is still
    // printed, so an unusual frame is not sent unnoticed.
    if (const auto problem = frameProblem(type, frame)) {
        if (!cl.parser.isSet(forceOption))
            return cl.usageError(*problem + QStringLiteral(" (--force sends it anyway)"));
        printError(QStringLiteral("warning: ") + *problem);
    }

    if (cl.parser.isSet(waitOption)) {
        // sendAndWait() names one of two radios in its request; any other type would go out as a
        // LoRa frame.
        if (type != Radio::MRF && type != Radio::LoRa)
            return cl.usageError(QStringLiteral("--wait sends to mrf or lora, not to radio type %1").arg(type));
        return sendAndWait(cl, type, frame);
    }

    GatewayConnection gateway;
    // The binary protocol never acknowledges a frame; the answer to the status request
    // comes after the gateway has handed the frame to its radios.
    const auto status = askOpen(gateway, cl, {WireProtocol::command(type, frame)});
    if (auto code = std::get_if<int>(&status))
        return *code;
    gateway.close();
    // Handing the frame over succeeded as far as the connection goes, but with no radio open
    // nothing was transmitted. That has to show in the exit code.
    if (!std::get<bool>(status)) {
        printError(QStringLiteral("the gateway has no open radio; the frame went nowhere (configure it first)"));
        return ExitCode::NotOpen;
    }
    return ExitCode::Ok;
}

// ---- promiscuous -----------------------------------------------------------------------------

int runPromiscuous(const QStringList& args)
{
    CommandLine cl(*find(QStringLiteral("promiscuous")), DefaultTimeoutSeconds);
    cl.setTimeoutHelp(QStringLiteral("Seconds to wait for the answer (default %1).").arg(DefaultTimeoutSeconds));
    cl.parser.addPositionalArgument(QStringLiteral("on|off"),
                                    QStringLiteral("on: the radios pass every frame; off: only frames addressed to them."));
    if (auto code = cl.parse(args, 1, 1))
        return *code;
    const QString mode = cl.parser.positionalArguments().at(0).toLower();
    // Compared in lower case, so "ON" works. Checked before connecting, so a typo never reaches
    // the gateway.
    if (mode != QLatin1String("on") && mode != QLatin1String("off"))
        return cl.usageError(QStringLiteral("wants on or off, not \"%1\"").arg(mode));

    GatewayConnection gateway;
    // A closed gateway refuses with a status message of its own, which comes first.
    const auto status = askOpen(gateway, cl, {WireProtocol::promiscuous(mode == QLatin1String("on"))});
    if (auto code = std::get_if<int>(&status))
        return *code;
    gateway.close();
    // Without an open radio the switch is refused, so the new mode is printed only further down,
    // after this test.
    if (!std::get<bool>(status)) {
        printError(QStringLiteral("the gateway has no open radio; promiscuous mode not changed (configure it first)"));
        return ExitCode::NotOpen;
    }
    printLine(QStringLiteral("promiscuous ") + mode);
    return ExitCode::Ok;
}

// ---- watch -----------------------------------------------------------------------------------

struct WatchOptions
{
    bool json = false;
    // For both capture paths, empty means no capture and "-" means stdout.
    QString pcapPath;
    QString pcapngPath;
    PcapngWriter::RadioSettings radios;
    // Absent means no limit. When present it is at least 1, which runWatch() checks.
    std::optional<qint64> count;
    std::optional<int> radio;
};

// Turns frames of either protocol into output lines and capture records. onReceive() and
// onJsonFrame() bring them to a common form for onFrame(), which filters, counts, prints and
// writes. Those three return false when a capture can no longer be written, which ends the watch;
// the reason has been printed by then.
class Watcher
{
public:
    explicit Watcher(const WatchOptions& options) : options(options) {}

    bool openCaptures()
    {
        // Called once before the first frame, as onFrame() writes to the captures without opening
        // them. A path that is not set is skipped.
        if (!options.pcapPath.isEmpty() && !pcap.open(options.pcapPath))
            return cannotWrite(options.pcapPath, pcap.errorString());
        const QString application = QStringLiteral("tovira-client %1").arg(QCoreApplication::applicationVersion());
        if (!options.pcapngPath.isEmpty() && !pcapng.open(options.pcapngPath, options.radios, application))
            return cannotWrite(options.pcapngPath, pcapng.errorString());
        return true;
    }

    // A Receive message's payload: radio type byte, frame. Of a LoRa frame the binary
    // protocol carries no signal strength; an MRF frame has its in the receive form.
    bool onReceive(const QByteArray& payload)
    {
        // The payload must not be empty; the caller checks that. The byte is read as signed, so
        // 0xff becomes -1 and matches neither a radio type of positive value nor 255.
        const int type = qint8(payload.at(0));
        const QByteArray frame = payload.mid(1);
        std::optional<int> rssiDbm;
        if (type == Radio::MRF)
            rssiDbm = WirelessPacket::fromRXBytes(frame).rssiDbm();
        return onFrame(type, frame, rssiDbm);
    }

    // A frame message of JSON mode, which gives the signal strength of both radios.
    bool onJsonFrame(const QJsonObject& message)
    {
        const QJsonValue radio = message.value(Json::Key::Radio);
        // A name that is neither of the two becomes Radio::None: the frame is still counted and
        // printed when no radio filter is set, but enters no capture.
        const int type = radio == QJsonValue(Json::Mrf) ? Radio::MRF : radio == QJsonValue(Json::Lora) ? Radio::LoRa : Radio::None;
        const QJsonValue rssi = message.value(FrameJson::Key::Rssi);
        return onFrame(type, QByteArray::fromHex(message.value(Json::Key::Bytes).toString().toLatin1()),
                       rssi.isDouble() ? std::optional<int>(rssi.toInt()) : std::nullopt);
    }

    // False when a capture file cannot be written any more.
    bool onFrame(int type, const QByteArray& frame, std::optional<int> rssiDbm)
    {
        // Filtered frames leave before the counter, so "--radio lora --count 5" waits for five
        // LoRa frames whatever else is heard. True means go on, not that the frame was written.
        if (options.radio && *options.radio != type)
            return true;
        // Taken once, so the line and the records in both captures carry the same time.
        const QDateTime now = QDateTime::currentDateTime();
        ++frames;
        // With a capture on stdout, lines would corrupt it.
        if (options.pcapPath != QLatin1String("-") && options.pcapngPath != QLatin1String("-")) {
            printLine(options.json ? QString::fromUtf8(QJsonDocument(FrameJson::report(now, type, frame)).toJson(QJsonDocument::Compact))
                                   : FrameReport::textLine(now, type, frame, rssiDbm));
        }
        // Receive forms from which no 802.15.4 frame can be taken stay out of the captures. They
        // have been counted and printed by now, so with --count a capture may hold fewer frames
        // than N.
        const bool malformed = type == Radio::MRF && Ieee802154Frame::frameOfRxForm(frame).isEmpty();
        if (malformed && (!options.pcapPath.isEmpty() || !options.pcapngPath.isEmpty())) {
            printError(QStringLiteral("warning: malformed MRF receive form left out of the capture"));
            return true;
        }
        // The pcap file takes MRF frames only. LoRa frames pass by silently, as they belong in the
        // pcapng capture.
        if (!options.pcapPath.isEmpty() && type == Radio::MRF && !pcap.writeRxForm(now, frame))
            return cannotWrite(options.pcapPath, pcap.errorString());
        if (!options.pcapngPath.isEmpty()) {
            // A type that is neither radio counts as written, since there is nothing to write;
            // false would end the watch as a write error.
            const bool written = type == Radio::MRF ? pcapng.writeMrf(now, frame)
                                 : type == Radio::LoRa ? pcapng.writeLora(now, frame)
                                                       : true;
            if (!written)
                return cannotWrite(options.pcapngPath, pcapng.errorString());
        }
        return true;
    }

    // Tested after each message, not inside onFrame(). Without --count it stays false and the
    // watch runs on.
    bool done() const { return options.count && frames >= *options.count; }
    qint64 frames = 0;

private:
    static bool cannotWrite(const QString& path, const QString& why)
    {
        printError(QStringLiteral("cannot write %1: %2").arg(path, why));
        return false;
    }

    WatchOptions options;
    PcapWriter pcap;
    PcapngWriter pcapng;
};

PcapngWriter::RadioSettings captureSettings(const HostDeviceConfig& config)
{
    PcapngWriter::RadioSettings settings;
    settings.mrfChannel = config.mrf.channel;
    // The capture holds the frequency in 32 bits. 868100000 fits; a value beyond 4294967295
    // becomes 0 instead of losing its high bits, which would turn 4294967297 into a false 1.
    settings.loraFrequency = config.lora.frequency <= 0xffffffffu ? uint32_t(config.lora.frequency) : 0;
    settings.loraBandwidthCode = config.lora.bandwidth;
    settings.loraSpreadingFactor = config.lora.spreadingFactor;
    return settings;
}

int runWatch(const QStringList& args)
{
    // The default of 0 means no time limit, so watching goes on until it is interrupted unless
    // --timeout is given.
    CommandLine cl(*find(QStringLiteral("watch")), 0);
    cl.describe(QStringLiteral("Each line gives the signal strength in dBm (rssi=), as the gateway publishes it. "
                               "A gateway that does not speak JSON mode passes none for LoRa frames: their lines "
                               "have none then."));
    cl.setTimeoutHelp(QStringLiteral("Stop after S seconds (default: run until interrupted)."));
    const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("One JSON object per line."));
    const QCommandLineOption pcapOption(QStringLiteral("pcap"),
                                        QStringLiteral("Also write MRF frames to FILE as pcap (IEEE 802.15.4 with FCS); "
                                                       "- writes it to stdout instead of the lines."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption pcapngOption(
        QStringLiteral("pcapng"),
        QStringLiteral("Also write the frames of both radios to FILE as pcapng, with signal data (IEEE 802.15.4 "
                       "TAP and LoRaTap); - writes it to stdout instead of the lines."),
        QStringLiteral("FILE"));
    const QCommandLineOption configOption(
        QStringLiteral("config"),
        QStringLiteral("The radios' configuration file, for the channel, frequency, bandwidth and spreading factor "
                       "in the pcapng capture (without it they are written as not known)."),
        QStringLiteral("FILE"));
    const QCommandLineOption countOption(QStringList{"n", "count"}, QStringLiteral("Stop after N frames."),
                                         QStringLiteral("N"));
    const QCommandLineOption radioOption(QStringLiteral("radio"), QStringLiteral("Only frames of this radio (mrf or lora)."),
                                         QStringLiteral("RADIO"));
    for (const auto& option : {jsonOption, pcapOption, pcapngOption, configOption, countOption, radioOption})
        cl.parser.addOption(option);
    if (auto code = cl.parse(args, 0, 0))
        return *code;

    WatchOptions options;
    options.json = cl.parser.isSet(jsonOption);
    options.pcapPath = cl.parser.value(pcapOption);
    options.pcapngPath = cl.parser.value(pcapngOption);
    // An option given with an empty value looks like one not given when only its value is read.
    // Without this check "--pcap=" would quietly record nothing.
    if (cl.parser.isSet(pcapOption) && options.pcapPath.isEmpty())
        return cl.usageError(QStringLiteral("--pcap wants a file name"));
    if (cl.parser.isSet(pcapngOption) && options.pcapngPath.isEmpty())
        return cl.usageError(QStringLiteral("--pcapng wants a file name"));
    // The two formats would be mixed in one stream that no program could read.
    if (options.pcapPath == QLatin1String("-") && options.pcapngPath == QLatin1String("-"))
        return cl.usageError(QStringLiteral("--pcap and --pcapng cannot both write to stdout"));
    // The file serves the capture's descriptions only; nothing of it is sent to the gateway.
    if (cl.parser.isSet(configOption)) {
        const auto config = radioSettingsOf(cl.parser.value(configOption));
        if (auto code = std::get_if<int>(&config))
            return *code;
        options.radios = captureSettings(std::get<HostDeviceConfig>(config));
    }
    if (cl.parser.isSet(countOption)) {
        bool ok = false;
        options.count = cl.parser.value(countOption).toLongLong(&ok);
        // Text that is not a number converts to 0 with ok false; both 0 and negative counts are
        // refused, as done() would be true from the start.
        if (!ok || *options.count < 1)
            return cl.usageError(QStringLiteral("--count wants a positive number"));
    }
    if (cl.parser.isSet(radioOption)) {
        const QString radio = cl.parser.value(radioOption).toLower();
        if (radio != QLatin1String("mrf") && radio != QLatin1String("lora"))
            return cl.usageError(QStringLiteral("--radio wants mrf or lora"));
        options.radio = radio == QLatin1String("mrf") ? Radio::MRF : Radio::LoRa;
    }

    Watcher watcher(options);
    // The captures are opened before connecting, so a path that cannot be written ends the command
    // before the gateway counts it as a client.
    if (!watcher.openCaptures())
        return ExitCode::Failure;
    GatewayConnection gateway;
    if (auto code = connectTo(gateway, cl.url, WatchConnectMs, GatewayConnection::Protocol::PreferJson))
        return *code;
    // Started after the connection stands, so "--timeout 10" watches for ten seconds however long
    // connecting took. Connecting has its own limit, WatchConnectMs.
    const QDeadlineTimer deadline = deadlineOf(cl);
    // Said once the gateway counts this client among its receivers, then whenever it opens or closes.
    std::optional<bool> open;
    // The first call finds open unset and prints the "watching" line; later ones print a time
    // stamp and the new state. Both go to stderr, so a script may wait for the first line there
    // and still get only frames on stdout.
    const auto noteOpen = [&](bool now) {
        printError(open ? QStringLiteral("%1 gateway %2").arg(FrameJson::timeStamp(QDateTime::currentDateTime()), openText(now))
                        : QStringLiteral("watching %1 (gateway %2)").arg(cl.url.toString(), openText(now)));
        open = now;
    };
    // In JSON mode the hello means the gateway counts it; in binary, the first answer to a
    // status request does.
    if (gateway.speaksJson())
        noteOpen(gateway.hello().value(Json::Key::State).toObject().value(Json::Key::Open).toBool());
    else
        gateway.send(Tag::IsOpen);
    GatewayConnection::Message message;
    for (;;) {
        const GatewayConnection::Wait how = gateway.next(message, deadline);
        // Interrupting is the ordinary way to stop a watch, so it leads to a normal close and exit
        // code Ok.
        if (how == GatewayConnection::Wait::Interrupted)
            break;
        if (how == GatewayConnection::Wait::TimedOut) {
            // With --count a time-out means frames are missing, and the message says how many
            // came. Without it the time was simply the length of the watch, which is a success.
            if (options.count)
                return failedWait(how, gateway, QStringLiteral("%1 frame(s), got %2").arg(*options.count).arg(watcher.frames));
            break;
        }
        // A lost connection is a failure even if frames were received, because later ones would be
        // missed unnoticed.
        if (how == GatewayConnection::Wait::Closed)
            return failedWait(how, gateway, QStringLiteral("frames"));
        // Stays true for messages that are not frames, so they do not end the watch.
        bool taken = true;
        if (message.isJson) {
            // A state message may arrive with the open state unchanged, so it is compared with the
            // last one known and reported only when it differs.
            const QJsonValue type = message.json.value(Json::Key::Type);
            if (type == QJsonValue(Json::Type::Frame))
                taken = watcher.onJsonFrame(message.json);
            else if (type == QJsonValue(Json::Type::State) && message.json.value(Json::Key::Open).toBool() != open)
                noteOpen(message.json.value(Json::Key::Open).toBool());
        } else if (message.tag == Tag::IsOpen) {
            noteOpen(WireProtocol::statusIsOpen(message.payload));
        } else if (message.tag == Tag::Receive && !message.payload.isEmpty()) {
            // The emptiness test above protects onReceive(), which reads the type byte without
            // checking.
            taken = watcher.onReceive(message.payload);
        }
        if (!taken)
            return ExitCode::Failure;
        // Checked after the frame has been printed and captured, so the Nth frame is still part of
        // the output.
        if (watcher.done())
            break;
    }
    gateway.close();
    return ExitCode::Ok;
}

// ---- frame ----------------------------------------------------------------------------------

// The hex `text` of an option, of an exact size (or one of two sizes); a usage error otherwise.
std::optional<int> hexOption(CommandLine& cl, const QCommandLineOption& option, const QString& text, QByteArray& out,
                             std::initializer_list<int> sizes)
{
    // The last name is the long one where an option has two, and the only one otherwise. The text
    // comes separately from the option, because runFrame() may have taken it from a configuration
    // file.
    const QString name = option.names().constLast();
    QString problem;
    if (!parseHex(text, out, problem))
        return cl.usageError(QStringLiteral("bad hex for --%1: \"%2\": %3").arg(name, text, problem));
    // The sizes are alternatives: with {2, 8}, "ffff" gives 2 bytes and passes, while "ffffff"
    // gives 3 and leads to the message "wants 2 or 8 bytes of hex".
    for (int size : sizes) {
        if (out.size() == size)
            return std::nullopt;
    }
    QStringList allowed;
    for (int size : sizes)
        allowed << QString::number(size);
    return cl.usageError(QStringLiteral("--%1 wants %2 bytes of hex").arg(name, allowed.join(QStringLiteral(" or "))));
}

std::optional<int> byteOption(CommandLine& cl, const QCommandLineOption& option, quint8& out)
{
    bool ok = false;
    // Base 0, as for send --type, so 0xc8 and 200 mean the same. The output is set only for a
    // valid value.
    const int value = cl.parser.value(option).toInt(&ok, 0);
    if (!ok || value < 0 || value > 255)
        return cl.usageError(QStringLiteral("--%1 wants a number 0..255").arg(option.names().constLast()));
    out = quint8(value);
    return std::nullopt;
}

int runFrame(const QStringList& args)
{
    CommandLine cl(*find(QStringLiteral("frame")), 0);
    const QCommandLineOption destOption(QStringLiteral("dest"),
                                        QStringLiteral("Destination address in frame byte order: mrf 2 or 8 bytes, "
                                                       "lora 2 bytes (default ffff)."),
                                        QStringLiteral("HEX"), QStringLiteral("ffff"));
    const QCommandLineOption srcOption(QStringLiteral("src"),
                                       QStringLiteral("Source address, as --dest (default 0000; the gateway sends "
                                                      "frames exactly as given)."),
                                       QStringLiteral("HEX"), QStringLiteral("0000"));
    const QCommandLineOption panOption(QStringLiteral("pan"),
                                       QStringLiteral("mrf: PAN identifier, 2 bytes in frame byte order, least "
                                                      "significant first (default ffff)."),
                                       QStringLiteral("HEX"), QStringLiteral("ffff"));
    const QCommandLineOption seqOption(QStringLiteral("seq"), QStringLiteral("mrf: sequence number (default 0)."),
                                       QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption rxOption(QStringLiteral("rx"),
                                      QStringLiteral("mrf: the dongle's receive form (length, frame, FCS, LQI, RSSI) "
                                                     "instead of its transmit form."));
    const QCommandLineOption lqiOption(QStringLiteral("lqi"), QStringLiteral("mrf --rx: link quality byte (default 255)."),
                                       QStringLiteral("N"), QStringLiteral("255"));
    const QCommandLineOption rssiOption(QStringLiteral("rssi"),
                                        QStringLiteral("mrf --rx: signal strength byte (default 200)."), QStringLiteral("N"),
                                        QStringLiteral("200"));
    const QCommandLineOption textOption(QStringLiteral("text"), QStringLiteral("PAYLOAD is text, not hex."));
    const QCommandLineOption configOption(
        QStringLiteral("config"),
        QStringLiteral("Take the defaults from this radio configuration: the PAN, and the radio's own address as "
                       "source (with --rx as destination; its MAC when the other address is 8 bytes)."),
        QStringLiteral("FILE"));
    // The parser stores copies, but textOf() below recognises options by their address. It must
    // therefore be given the variables declared here.
    for (const auto& option :
         {destOption, srcOption, panOption, seqOption, rxOption, lqiOption, rssiOption, textOption, configOption})
        cl.parser.addOption(option);
    cl.parser.addPositionalArgument(QStringLiteral("RADIO"), QStringLiteral("mrf or lora."));
    cl.parser.addPositionalArgument(QStringLiteral("PAYLOAD"), QStringLiteral("Payload bytes in hex (or text with --text)."));
    if (auto code = cl.parse(args, 2, -1))
        return *code;
    QStringList rest = cl.parser.positionalArguments();
    const QString radio = rest.takeFirst().toLower();
    if (radio != QLatin1String("mrf") && radio != QLatin1String("lora"))
        return cl.usageError(QStringLiteral("unknown radio \"%1\" (mrf or lora)").arg(radio));
    QByteArray payload;
    QString hexProblem;
    if (cl.parser.isSet(textOption))
        payload = rest.join(QLatin1Char(' ')).toUtf8();
    else if (!parseHex(rest.join(QLatin1Char(' ')), payload, hexProblem))
        return cl.usageError(QStringLiteral("bad hex payload \"%1\": %2 (--text takes text)")
                                 .arg(rest.join(QLatin1Char(' ')), hexProblem));
    // Applies to both forms of payload: text may be an empty argument, and hex may consist of
    // separators only.
    if (payload.isEmpty())
        return cl.usageError(QStringLiteral("empty payload"));
    std::optional<HostDeviceConfig> config;
    if (cl.parser.isSet(configOption)) {
        const auto read = radioSettingsOf(cl.parser.value(configOption));
        if (auto code = std::get_if<int>(&read))
            return *code;
        config = std::get<HostDeviceConfig>(read);
    }

    // The configured radio is the sender of a frame to transmit and the receiver of a
    // frame it receives (--rx); options given on the command line win.
    const bool rx = cl.parser.isSet(rxOption);
    // The radio's own address is the source, except for an MRF frame with --rx, where the radio is
    // the receiver. For lora it remains the source, as --rx has no meaning there.
    const QCommandLineOption& ownOption = rx && radio == QLatin1String("mrf") ? destOption : srcOption;
    // Compares addresses, not contents: ownOption refers to one of the two variables, and this
    // picks the other one.
    const QCommandLineOption& otherOption = &ownOption == &destOption ? srcOption : destOption;
    const auto textOf = [&](const QCommandLineOption& option) {
        // The text for an option, in order of precedence: given on the command line, then taken
        // from the configuration, then the option's default. Without a configuration the parser's
        // value already covers the first and the last.
        if (cl.parser.isSet(option) || !config)
            return cl.parser.value(option);
        if (radio == QLatin1String("lora"))
            return &option == &ownOption ? QString::fromLatin1(config->lora.address.toHex()) : cl.parser.value(option);
        if (&option == &panOption)
            return QString::fromLatin1(ByteUtils::fromUnsigned(config->mrf.pan, 2).toHex());
        // The configuration knows only the radio's own address, so the other end keeps its
        // default.
        if (&option != &ownOption)
            return cl.parser.value(option);
        QByteArray other;
        QString ignored;
        // Both addresses of a frame must have the same length. If the other one was given with 8
        // bytes, the radio's MAC is taken, else its short address. Bad hex counts as short here;
        // hexOption() reports it when that option has its turn.
        const bool extended = cl.parser.isSet(otherOption) && parseHex(cl.parser.value(otherOption), other, ignored)
                              && other.size() == 8;
        return QString::fromLatin1((extended ? config->mrf.mac : ByteUtils::fromUnsigned(config->mrf.address, 2)).toHex());
    };

    // LoRa frames have no PAN, sequence number or signal bytes, so those options are not looked at
    // and a bad value in them goes unreported.
    if (radio == QLatin1String("lora")) {
        LoRaWirelessPacket packet;
        packet.payload = payload;
        if (auto code = hexOption(cl, destOption, textOf(destOption), packet.destMac, {2}))
            return *code;
        if (auto code = hexOption(cl, srcOption, textOf(srcOption), packet.srcMac, {2}))
            return *code;
        printLine(QString::fromLatin1(packet.toBytes().toHex()));
        return ExitCode::Ok;
    }

    WirelessPacket packet;
    packet.payload = payload;
    quint8 lqi = 0;
    quint8 rssi = 0;
    // One error at a time, in option order.
    const std::function<std::optional<int>()> checks[] = {
        [&] { return hexOption(cl, destOption, textOf(destOption), packet.destMac, {2, 8}); },
        [&] { return hexOption(cl, srcOption, textOf(srcOption), packet.srcMac, {2, 8}); },
        [&] { return hexOption(cl, panOption, textOf(panOption), packet.destPan, {2}); },
        [&] { return byteOption(cl, seqOption, packet.seqNumber); },
        [&] { return byteOption(cl, lqiOption, lqi); },
        [&] { return byteOption(cl, rssiOption, rssi); },
    };
    // The checks are stored as functions, so each one runs only when those before it have passed,
    // and a single message is printed.
    for (const auto& check : checks) {
        if (auto code = check())
            return *code;
    }
    // The packet has one addressing mode for both ends. An 8-byte --dest without --src and
    // --config fails here, because the default source 0000 has 2 bytes.
    if (packet.destMac.size() != packet.srcMac.size())
        return cl.usageError(QStringLiteral("--dest and --src must both be short (2 bytes) or both extended (8 bytes)"));
    // There is a single --pan option, so source and destination are placed in the same PAN.
    packet.srcPan = packet.destPan;
    packet.type = packet.destMac.size() == 2 ? WirelessPacket::ShortAddress : WirelessPacket::LongAddress;
    // An empty result means the frame does not fit. The type and the addresses have to be set
    // before, as the header's size depends on them. The limit is applied with --rx too.
    if (packet.toTXBytes().isEmpty())
        return cl.usageError(QStringLiteral("payload too long: a transmit frame holds at most 128 bytes"));
    // The receive form ends with the link quality and then the signal strength, which are appended
    // here in that order.
    const QByteArray bytes = rx ? packet.toRXBytes() + char(lqi) + char(rssi) : packet.toTXBytes();
    printLine(QString::fromLatin1(bytes.toHex()));
    return ExitCode::Ok;
}

} // namespace

// The table behind the dispatch, the help texts and find(). It is built on the first call and
// lives until the program ends, so pointers and references to its entries stay valid. CommandLine
// depends on that.
const QList<Subcommand>& all()
{
    static const QList<Subcommand> subcommands{
        {"version", "[options]", "Print the gateway's protocol version.", runVersion},
        {"status", "[options]", "Print whether the gateway has an open radio (open or closed), and its radios.",
         runStatus},
        {"config", "[options] FILE.json",
         "Configure the radios and wait until every radio has settled with it; prints the state.", runConfig},
        {"send", "[options] (mrf|lora|--type N) HEX",
         "Hand one frame to the gateway's radios for transmission; with --wait, follow it to its outcome.", runSend},
        {"promiscuous", "[options] on|off", "Switch promiscuous reception of the radios.", runPromiscuous},
        {"watch", "[options]", "Print every frame the gateway's radios receive, one per line.", runWatch},
        {"frame", "[options] mrf|lora PAYLOAD",
         "Print a frame in hex, ready for send (or, with --rx, as the dongle delivers it); needs no gateway.", runFrame},
    };
    return subcommands;
}

const Subcommand* find(const QString& name)
{
    // The name has to match exactly, including its case; an unknown one gives a null pointer,
    // which a caller with user input must check.
    for (const Subcommand& sub : all()) {
        if (name == QLatin1String(sub.name))
            return &sub;
    }
    return nullptr;
}

QString defaultUrlText()
{
    const QString fromEnvironment = QProcessEnvironment::systemEnvironment().value(QStringLiteral("TOVIRA_URL"));
    // A variable that is set but empty counts as not set. The result is both the option's default
    // and the text shown in the help, so the help names the address that would really be used.
    return fromEnvironment.isEmpty() ? QStringLiteral("ws://localhost:23100") : fromEnvironment;
}

QUrl gatewayUrl(const QString& text)
{
    const QString withScheme = text.contains(QLatin1String("://")) ? text : QStringLiteral("ws://") + text;
    QUrl url(withScheme, QUrl::StrictMode);
    // Other schemes, such as http, and addresses without a host give an invalid URL, which
    // CommandLine::parse() turns into a usage error.
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss")))
        return QUrl();
    // -1 is Qt's value for no port given. The default applies to wss as well, in place of that
    // scheme's usual 443.
    if (url.port() == -1)
        url.setPort(23100);
    return url;
}

bool parseHex(const QString& text, QByteArray& bytes, QString& problem, bool separators)
{
    // With separators allowed, "01:0a ff" gives the digits 010aff and 3 bytes. Digits are
    // collected first and converted at the end, so a separator may even stand inside a byte. Empty
    // text is valid and gives no bytes, so callers that need some check for it.
    QByteArray digits;
    for (const QChar c : text) {
        if (separators && (c.isSpace() || c == QLatin1Char(':') || c == QLatin1Char('-')))
            continue;
        // The range test comes first because isxdigit() is defined only for values of an unsigned
        // char, and toLatin1() may give a negative char for others. Each character is checked
        // here, since QByteArray::fromHex() skips invalid ones without a word.
        if (c.unicode() > 0x7f || !std::isxdigit(c.toLatin1())) {
            problem = QStringLiteral("'%1' is not a hex digit").arg(c);
            return false;
        }
        digits.append(c.toLatin1());
    }
    // "123" is refused instead of being read as 01 23, which would hide a missing digit.
    if (digits.size() % 2 != 0) {
        problem = QStringLiteral("odd number of hex digits (%1)").arg(digits.size());
        return false;
    }
    // Assigned only on success; after a failure the caller's bytes are as they were and problem
    // holds the reason.
    bytes = QByteArray::fromHex(digits);
    return true;
}

void setVerbose(bool on)
{
    verboseOutput = on;
}

bool verbose()
{
    return verboseOutput;
}

} // namespace ClientCommands
