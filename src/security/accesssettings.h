#pragma once

#include "server/serveroptions.h"

#include <QString>

#include <memory>

class AccessPolicy;

// Reads who may reach the server from the environment: TOVIRA_LISTEN, TOVIRA_TLS_CERT with
// TOVIRA_TLS_KEY, TOVIRA_TOKENS_FILE and TOVIRA_ALLOWED_ORIGINS. A variable that is unset or
// empty asks for nothing.
namespace AccessSettings {

// Fills `options` and, when tokens or origins are asked for, `policy` (tokens read). False
// when a value cannot be used; `error` then begins with the variable's name.
bool read(ServerOptions& options, std::unique_ptr<AccessPolicy>& policy, QString* error);

// TOVIRA_LISTEN's form: comma-separated PORT, HOST:PORT or [IPV6]:PORT; a host name stands
// for every address it has.
bool parseListen(const QString& text, QVector<ServerOptions::Address>& addresses, QString* error);

// Whether any of the variables above is set.
bool anySet();

// Whether a client from another machine could reach one of these addresses (none: every
// address).
bool reachesBeyondLoopback(const QVector<ServerOptions::Address>& addresses);

} // namespace AccessSettings
