#include "app/logoutput.h"
#include "server/networkedhostdeviceserver.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    // First, so that everything logged while starting up already has the service's line format.
    qInstallMessageHandler(logFileOutput);
    QCoreApplication app(argc, argv);
    NetworkedHostDeviceServer server;
    return app.exec();
}
