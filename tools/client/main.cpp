// tovira-client: a command-line client of the gateway's WebSocket protocol.

#include "commands.h"
#include "exitcodes.h"
#include "gatewayconnection.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

// The core library logs its decoders' complaints; they are noise here unless asked for.
void messageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // The filter asks verbose() for each message rather than once, because the handler is
    // installed before the command line is read. A fatal message passes even without it: Qt ends
    // the process once the handler returns, and this line then tells the user why.
    if (!ClientCommands::verbose() && type != QtFatalMsg)
        return;
    std::fprintf(stderr, "tovira-client: [library] %s\n", message.toLocal8Bit().constData());
}

// Builds the general help from fixed text and the command table, so a command added to all() shows
// up without a change here. The text goes to stdout when help was asked for and to stderr when no
// command was given.
QString overview()
{
    QString text;
    QTextStream out(&text);
    out << "Usage: tovira-client [--url URL] COMMAND [options] [arguments]\n"
        << "       tovira-client --version\n\n"
        << "Command-line client of the Tovira Networked Radio gateway.\n\n"
        << "Commands:\n";
    // The three texts go into one arg() call, which fills its places in a single pass; chained
    // calls would also replace a %1 that stands inside an inserted text.
    for (const ClientCommands::Subcommand& sub : ClientCommands::all())
        out << QStringLiteral("  %1 %2\n      %3\n").arg(QLatin1String(sub.name), QLatin1String(sub.synopsis),
                                                       QLatin1String(sub.summary));
    out << "\n'tovira-client COMMAND --help' describes a command and its options.\n\n"
        << "Options for every command:\n"
        << "  -u, --url URL      gateway address, default " << ClientCommands::defaultUrlText()
        << " ($TOVIRA_URL overrides it)\n"
        << "  -t, --timeout S    seconds to wait for the gateway\n"
        << "      --token TOKEN  token for a gateway that asks for one ($TOVIRA_TOKEN by default)\n"
        << "      --ca FILE      PEM certificate(s) to trust for wss:// URLs, besides the system's\n"
        << "      --insecure     do not check a wss:// gateway's certificate\n"
        << "  -v, --verbose      show the client library's diagnostics\n"
        << "      --version      print the client's version\n\n"
        << "Exit codes:\n"
        << "  0  success\n"
        << "  1  other failure (an output file that cannot be written, interrupted, a gateway\n"
        << "     without JSON mode for config or send --wait)\n"
        << "  2  bad arguments (bad hex included)\n"
        << "  3  gateway unreachable, or the connection was lost\n"
        << "  4  configuration file unreadable, not JSON, or not a valid configuration\n"
        << "  5  time-out: the gateway did not answer in time (config: the radios did not settle;\n"
        << "     send --wait: the frame had no outcome)\n"
        << "  6  the gateway has no open radio and refused the request, a radio did not settle with\n"
        << "     the configuration, or a frame sent with --wait failed\n";
    return text;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tovira-client"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOVIRA_CLIENT_VERSION));
    qInstallMessageHandler(messageHandler);
    GatewayConnection::catchInterrupts();

    // Options before the command (e.g. --url) belong to the command as well.
    QStringList leading;
    QStringList args = app.arguments().mid(1);
    // Collects options up to the first argument without a leading dash, which is the command. For
    // "--url URL -v send 0a", leading ends as --url, URL, -v and args as send, 0a.
    while (!args.isEmpty() && args.first().startsWith(QLatin1Char('-'))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("-h") || option == QLatin1String("--help")) {
            std::fputs(overview().toUtf8().constData(), stdout);
            return ExitCode::Ok;
        }
        if (option == QLatin1String("--version")) {
            std::printf("tovira-client %s\n", TOVIRA_CLIENT_VERSION);
            return ExitCode::Ok;
        }
        leading << option;
        // Options that take a value as the next argument.
        const bool takesValue = option == QLatin1String("-u") || option == QLatin1String("--url")
                                || option == QLatin1String("-t") || option == QLatin1String("--timeout")
                                || option == QLatin1String("--token") || option == QLatin1String("--ca");
        // A value must be taken along with its option, or it would be mistaken for the command; a
        // new global option with a value therefore belongs in the test above. The form --url=URL
        // is a single argument and needs no second step. With nothing left to take, the option
        // stays alone and the missing command is reported below.
        if (takesValue && !args.isEmpty())
            leading << args.takeFirst();
    }
    if (args.isEmpty()) {
        std::fputs(overview().toUtf8().constData(), stderr);
        return ExitCode::Usage;
    }
    QString command = args.takeFirst();
    if (command == QLatin1String("help")) {
        if (args.isEmpty()) {
            std::fputs(overview().toUtf8().constData(), stdout);
            return ExitCode::Ok;
        }
        command = args.takeFirst();
        // "help send" becomes "send --help"; words after the command name are dropped.
        args = QStringList{QStringLiteral("--help")};
    }
    const ClientCommands::Subcommand* sub = ClientCommands::find(command);
    if (!sub) {
        std::fprintf(stderr, "tovira-client: unknown command \"%s\" (see tovira-client --help)\n",
                     command.toLocal8Bit().constData());
        return ExitCode::Usage;
    }
    // The first element stands where a program name would. Options from before the command come
    // ahead of its own arguments, so "-v send 0a" is passed on as "tovira-client send", -v, 0a.
    return sub->run(QStringList{QStringLiteral("tovira-client ") + command} + leading + args);
}
