#pragma once

#include <QByteArray>

// The console: a page for people who want to look at the air, built into the binary and served
// on the gateway's own port, beside the WebSocket clients (TOVIRA_CONSOLE=1). Its WebSocket
// comes back to the same origin and speaks JSON. The files hold no secrets; only the WebSocket
// needs a token where tokens are required.
namespace ConsolePages {

constexpr char Variable[] = "TOVIRA_CONSOLE";

// The whole HTTP answer to a request header (request line and header lines, without the blank
// line) that asks for the console: GET / for the page, GET /console/NAME for its files, a 404
// for a name under /console/ that is none of them and for the icon browsers ask for. Empty for
// every other request, WebSocket upgrades included, which then go their way as ever.
QByteArray answer(const QByteArray& requestHeader);

} // namespace ConsolePages
