#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace ClientCommands {

struct Subcommand
{
    const char* name;
    const char* synopsis;
    const char* summary;
    // `args` starts with the program and subcommand names, as QCommandLineParser expects.
    int (*run)(const QStringList& args);
};

const QList<Subcommand>& all();
const Subcommand* find(const QString& name);

// Gateway address from --url text: a missing scheme means ws, a missing port 23100.
// Invalid when it is not a ws/wss URL with a host.
QUrl gatewayUrl(const QString& text);
QString defaultUrlText();

// Hex digits, with `separators` optionally blanks, ':' or '-' between bytes. False
// on any other character or an odd number of digits, with `problem` saying which.
bool parseHex(const QString& text, QByteArray& bytes, QString& problem, bool separators = true);

// Lets -v show the gateway library's own diagnostics on stderr.
void setVerbose(bool on);
bool verbose();

} // namespace ClientCommands
