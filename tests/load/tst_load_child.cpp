// The gateway's server on a free port under a low limit of open descriptors, so that the load
// test can make it run out of them. Ends when its standard input does.
#include "app/logoutput.h"
#include "server/networkedhostdeviceserver.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char* argv[])
{
    qInstallMessageHandler(logFileOutput);
    if (argc > 1) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(std::atoi(argv[1]));
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 2;
    }
    QCoreApplication app(argc, argv);
    NetworkedHostDeviceServer server(nullptr, 0);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&app] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            app.quit();
    });
    return server.isListening() ? app.exec() : 1;
}
