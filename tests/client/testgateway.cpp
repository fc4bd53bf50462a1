// The gateway on a port of the test's choosing (0: any free port, shown in the
// "Listening on:" line), linked with the dongle stand-in instead of hidapi.

#include "app/logoutput.h"
#include "server/networkedhostdeviceserver.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    qInstallMessageHandler(logFileOutput);
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? quint16(QByteArray(argv[1]).toUShort()) : 0;
    NetworkedHostDeviceServer server(nullptr, port);
    return app.exec();
}
