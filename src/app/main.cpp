#include "app/logoutput.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    qInstallMessageHandler(logFileOutput);
    QCoreApplication app(argc, argv);
    return app.exec();
}
