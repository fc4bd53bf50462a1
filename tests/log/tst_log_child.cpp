// Logs a fixed set of messages through the gateway's handler, then exits or aborts.
#include "app/logoutput.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QString>

int main(int argc, char* argv[])
{
    qInstallMessageHandler(logFileOutput);
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    if (mode == "levels") {
        qDebug() << "Starting networked host-device server";
        qInfo() << "info" << 42;
        qWarning() << "quoted" << QString("text") << QByteArray("bytes");
        qCritical("%s", "critical");
        qWarning("%s", "");
        // 17 is no QtMsgType value, so the handler is called directly; the parent test expects
        // such a message under the [D] prefix.
        logFileOutput(QtMsgType(17), QMessageLogContext(), "out of range");
        return 0;
    }
    if (mode == "fatal") {
        qDebug() << "before";
        qFatal("%s", "the end");
    }
    // Reached for an unknown or absent mode, so that a mistyped mode cannot look like success.
    return 3;
}
