/*
 * Turns each Qt message into one prefixed UTF-8 line on standard output, once main has installed
 * the handler.
 */
#include "app/logoutput.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>

namespace {

const char* prefixFor(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "[D]: ";
    case QtWarningMsg: return "[W]: ";
    case QtCriticalMsg: return "[C]: ";
    case QtFatalMsg: return "[F]: ";
    case QtInfoMsg: return "[I]: ";
    }
    return "[D]: ";
}

} // namespace

void logFileOutput(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    QByteArray line(prefixFor(type));
    line += message.toUtf8();
    line += '\n';
    // One fwrite per line: stdio's own lock keeps lines from different threads whole.
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Flushed per line so that a piped log shows it at once, and before the abort below, which
    // need not write out stdio's buffers.
    std::fflush(stdout);
    if (type == QtFatalMsg)
        std::abort();
}
