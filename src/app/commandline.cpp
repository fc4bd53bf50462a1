/*
 * Answers a request for help or the version before the gateway starts up. The scan goes through
 * the arguments, prints the matching text on standard output and hands back an exit code, which
 * main returns at once; an empty result lets main carry on. It runs before the message handler and
 * the Qt application object are set up, so it keeps to C stdio.
 */
#include "app/commandline.h"

#include <cstdio>
#include <cstring>

#ifndef TOVIRA_VERSION
// Applies when the build defines no version. The macro has to expand to a string, as it is passed
// to %s below.
#define TOVIRA_VERSION "unknown"
#endif

namespace {

// Adjacent literals, joined into one string. It repeats facts held elsewhere: exit codes 2 and 3
// are ExitCode::BadSetting and ExitCode::CannotListen, so a change there has to be made here too.
const char* const Help =
        "Usage: tovira-gateway [--help | --version]\n"
        "\n"
        "Tovira Networked Radio gateway: serves the IEEE 802.15.4 radio of a USB dongle and a LoRa\n"
        "module on a serial port to WebSocket clients (binary messages, protocol version 2; JSON\n"
        "for clients that offer the subprotocol tovira.json.v1), on TCP port 23100 of every\n"
        "address unless TOVIRA_LISTEN says otherwise. It logs one line per message on standard\n"
        "output and runs until it is stopped.\n"
        "\n"
        "Settings come from the environment; each is off (or its default) while unset or empty:\n"
        "  TOVIRA_LISTEN              where to listen: comma-separated PORT, HOST:PORT or [IPV6]:PORT\n"
        "  TOVIRA_TLS_CERT            PEM certificate (chain); with TOVIRA_TLS_KEY, only wss:// is spoken\n"
        "  TOVIRA_TLS_KEY             PEM private key of that certificate, unencrypted\n"
        "  TOVIRA_TOKENS_FILE         tokens, one a line (TOKEN or NAME TOKEN); clients must present one\n"
        "                             as 'Authorization: Bearer TOKEN' or ?token=TOKEN; read again on SIGHUP\n"
        "  TOVIRA_ALLOWED_ORIGINS     comma-separated browser origins allowed to connect\n"
        "  TOVIRA_CONFIG              radio configuration (JSON, as ConfigWrite) applied at start\n"
        "  TOVIRA_METRICS             HOST:PORT of HTTP GET /metrics (Prometheus) and /healthz (PORT: loopback)\n"
        "  TOVIRA_CONSOLE             1: serve the console, a live page of the radios, at GET / on the same port\n"
        "  TOVIRA_LORA_PORTS          serial ports to probe for the LoRa module, comma-separated\n"
        "  TOVIRA_LORA_DEBUG          non-zero: log every LoRa frame\n"
        "  TOVIRA_MQTT_URL            mqtt://HOST[:PORT] or mqtts://HOST[:PORT]: publish frames and state there\n"
        "  TOVIRA_GATEWAY_ID          the gateway's name in MQTT topics: letters, digits, -, _ (default host name)\n"
        "  TOVIRA_MQTT_PREFIX         first topic level(s), default tovira\n"
        "  TOVIRA_MQTT_USERNAME       user name for the broker\n"
        "  TOVIRA_MQTT_PASSWORD_FILE  file whose first line is the password; needs the user name\n"
        "  TOVIRA_MQTT_CA_FILE        CA certificate(s) the broker's certificate is checked against (mqtts://)\n"
        "  TOVIRA_MQTT_CERT_FILE      client certificate for the broker (mqtts://); with TOVIRA_MQTT_KEY_FILE\n"
        "  TOVIRA_MQTT_KEY_FILE       the key of that client certificate\n"
        "  TOVIRA_MQTT_QOS            0 (default) or 1: QoS of the received frames published\n"
        "  TOVIRA_MQTT_BUFFER         received frames kept while the broker is away, 0..1000000, default 10000\n"
        "Under systemd (NOTIFY_SOCKET), readiness is reported once listening and the watchdog is\n"
        "kept alive from the event loop when WatchdogSec= asks for it.\n"
        "\n"
        "Exit codes: 0 help or version shown; 2 a setting cannot be used; 3 an address cannot be\n"
        "listened on. A critical line on standard output names the cause.\n";

} // namespace

namespace CommandLine {

// Zero is a result like any other: main tests whether the optional holds a value, not the value
// itself, so 0 ends the process while nullopt lets it start.
std::optional<int> handle(int argc, char* argv[])
{
    // Starts after argv[0], the program name. The first match decides: "--version --help" prints
    // only the version.
    for (int i = 1; i < argc; ++i) {
        // Whole arguments are compared, so "--help=all" does not match and is passed over.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Help, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            // The protocol number is also written in Help; the two have to change together.
            std::printf("tovira-gateway %s (protocol 2)\n", TOVIRA_VERSION);
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace CommandLine
