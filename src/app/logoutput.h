#pragma once

#include <QString>
#include <QtGlobal>

// The process-wide message handler: one prefixed line per message on standard output.
// A fatal message aborts the process once its line is written.
void logFileOutput(QtMsgType type, const QMessageLogContext& context, const QString& message);
