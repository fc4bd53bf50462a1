#include "console/consolepages.h"

#include "server/requestheader.h"

#include <QFile>
#include <QString>

// Outside any namespace, as Qt's resource initialisers must be.
static void loadConsoleResources()
{
    Q_INIT_RESOURCE(console);
}

namespace {

// Everything the page may load, and the one place its files are named.
struct File
{
    const char* name;
    const char* type;
};
constexpr File Files[] = {
    {"index.html", "text/html; charset=utf-8"},
    {"console.js", "text/javascript; charset=utf-8"},
    {"console.css", "text/css; charset=utf-8"},
    {"uPlot.iife.min.js", "text/javascript; charset=utf-8"},
    {"uPlot.min.css", "text/css; charset=utf-8"},
};
constexpr char Prefix[] = "/console/";

// Scripts and styles of its own origin only, and its WebSocket wherever the page points it.
// uPlot sets a few styles of its own on the elements it makes.
constexpr char Policy[] = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                          "img-src 'self' data: blob:; connect-src 'self' ws: wss:; frame-ancestors 'none'; "
                          "base-uri 'none'; form-action 'none'";

QByteArray response(const char* status, const char* type, const QByteArray& body)
{
    return QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: " + type
           + "\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer"
           + "\r\nContent-Security-Policy: " + Policy + "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray contents(const char* name)
{
    static const bool loaded = (loadConsoleResources(), true);
    (void)loaded;
    QFile file(QStringLiteral(":/console/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

namespace ConsolePages {

QByteArray answer(const QByteArray& requestHeader)
{
    const QList<QByteArray> request = requestHeader.left(requestHeader.indexOf('\n')).trimmed().split(' ');
    // A request to switch to another protocol is WebSocket's.
    if (request.size() != 3 || request.at(0) != "GET" || !request.at(2).startsWith("HTTP/1.")
        || !headerValues(requestHeader, "upgrade").isEmpty())
        return QByteArray();
    const QByteArray path = request.at(1).split('?').first();
    QByteArray name;
    if (path == "/")
        name = Files[0].name;
    else if (path.startsWith(Prefix))
        name = path.mid(int(sizeof Prefix) - 1);
    else if (path != "/favicon.ico") // which a browser asks for on its own: told there is none
        return QByteArray();
    // Names are looked up, never used as paths.
    for (const File& file : Files) {
        if (name == file.name)
            return response("200 OK", file.type, contents(file.name));
    }
    return response("404 Not Found", "text/plain; charset=utf-8", "not part of the console\n");
}

} // namespace ConsolePages
