/*
 * Builds the server's settings in one pass over the command line, the environment and the INI
 * file. load() parses the arguments, answers help and stray arguments first, then checks one value
 * after another and stops at the first bad one, with its message in error. Most values go through
 * pick(), which sets the order of the sources. The TURN values come last and are read from the
 * environment or the file, because the file's own path must be settled before it is opened.
 */
#include "server_settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSettings>

namespace server {
namespace {

// 30 days, that is 2592000 seconds.
constexpr qint64 maximumTtlSeconds = 30LL * 24 * 3600;
// One hour, that is 3600000 milliseconds.
constexpr qint64 maximumIntervalMs = 3600LL * 1000;

// The command line value, else the environment variable, else fallback.
QString pick(const QCommandLineParser& parser, const QCommandLineOption& option,
             const QProcessEnvironment& environment, const QString& variable, const QString& fallback) {
    // Being set counts, not being non-empty. An environment variable that exists but is empty
    // still hides the fallback: an empty KAVELO_SERVER_PORT is refused as a port number and does
    // not give 8086.
    if (parser.isSet(option))
        return parser.value(option);
    if (environment.contains(variable))
        return environment.value(variable);
    return fallback;
}

QString executableDirectory() {
    return QCoreApplication::applicationDirPath();
}

// Accepts several strings, each of which may hold several URIs, because QSettings may hand over a
// comma separated value already split while an environment variable is one string. "a, b,,c" gives
// a, b and c: blanks are trimmed and empty pieces dropped.
QStringList splitUris(const QStringList& parts) {
    QStringList uris;
    for (const QString& part : parts) {
        for (const QString& uri : part.split(',', Qt::SkipEmptyParts)) {
            if (!uri.trimmed().isEmpty())
                uris << uri.trimmed();
        }
    }
    return uris;
}

} // namespace

std::optional<ServerSettings> ServerSettings::load(const QStringList& arguments,
                                                   const QProcessEnvironment& environment, QString* error,
                                                   QString* help) {
    QCommandLineParser parser;
    parser.setApplicationDescription("Local signaling server: WebSocket relay on /ws and TURN credentials on "
                                     "/api/turn, over HTTPS.");
    const QCommandLineOption helpOption({"h", "help"}, "Show this help.");
    const QCommandLineOption addressOption("address", "Address to listen on (default: all interfaces).", "A");
    const QCommandLineOption portOption("port", "Port to listen on, 0 for any free port (default: 8086).",
                                        "P");
    const QCommandLineOption certificateOption(
        "cert-dir", "Folder of kavelo-server.crt and kavelo-server.key (default: the executable's folder).",
        "D");
    const QCommandLineOption settingsOption(
        "settings", "Settings file (default: kavelo-server.ini beside the executable).", "FILE");
    const QCommandLineOption pingOption("ping-interval",
                                        "Milliseconds between pings to each client (default: 5000).", "MS");
    const QCommandLineOption idleOption(
        "idle-timeout", "Milliseconds without any answer after which a client is dropped (default: 15000).",
        "MS");
    const QCommandLineOption parentOption(
        "exit-with-parent", "Exit when the process that started the server is gone (Linux; on Windows the "
                            "starting process holds the server in a job object).");
    const QCommandLineOption pairedOnlyOption(
        "paired-only",
        "Serve only the application's own client and phone browsers paired through its QR code.");
    const QCommandLineOption sourcesOption(
        "allow-sources",
        "Client address ranges to serve besides loopback, private IPv4, link-local and unique-local IPv6, "
        "as address/prefix, comma separated (default: none).",
        "RANGES");
    parser.addOptions({helpOption, addressOption, portOption, certificateOption, settingsOption, pingOption,
                       idleOption, parentOption, pairedOnlyOption, sourcesOption});

    // parse() only reports, whereas process() would print and exit by itself. The caller thus
    // keeps control of output and exit code, and help has to be handled by hand below.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return std::nullopt;
    }
    if (parser.isSet(helpOption)) {
        *help = parser.helpText();
        return std::nullopt;
    }
    // The server takes options only, so a stray word, such as a value whose option name was
    // forgotten, stops the start.
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first());
        return std::nullopt;
    }

    ServerSettings settings;
    const QString address = pick(parser, addressOption, environment, "KAVELO_SERVER_ADDRESS", QString());
    // An empty address skips setAddress and keeps the default, all interfaces. Host names are
    // refused: setAddress takes literal IP addresses and does no lookup.
    if (!address.isEmpty() && !settings.address.setAddress(address)) {
        *error = QStringLiteral("not an IP address: %1").arg(address);
        return std::nullopt;
    }
    const QString port = pick(parser, portOption, environment, "KAVELO_SERVER_PORT",
                              QString::number(ServerSettings::defaultPort));
    bool portOk = false;
    const uint portNumber = port.toUInt(&portOk);
    // The range is checked before the cast to 16 bits, which would otherwise turn 70000 into 4464
    // without a word. 0 passes and means any free port.
    if (!portOk || portNumber > 65535) {
        *error = QStringLiteral("not a port number: %1").arg(port);
        return std::nullopt;
    }
    settings.port = quint16(portNumber);
    settings.certificateDirectory =
        pick(parser, certificateOption, environment, "KAVELO_SERVER_CERT_DIR", executableDirectory());
    // Unlike its neighbours, this path has no environment variable.
    settings.settingsFile = parser.isSet(settingsOption)
                                ? parser.value(settingsOption)
                                : QDir(executableDirectory()).filePath("kavelo-server.ini");

    settings.exitWithParent = parser.isSet(parentOption);
    // An unset variable gives an empty key, and the hub then accepts no client as the
    // application's. UTF-8 matches the form in which the hub compares it.
    settings.hub.appKey = environment.value("KAVELO_SERVER_APP_KEY").toUtf8();
    // Only the exact text 1 turns this on through the environment; "true" does not. The variable
    // cannot turn off what the option turned on.
    settings.hub.pairedOnly =
        parser.isSet(pairedOnlyOption) || environment.value("KAVELO_SERVER_PAIRED_ONLY") == "1";
    // parseRanges gets the same error string, so the caller can print its message when nothing is
    // returned.
    const auto sources = SourceFilter::parseRanges(
        pick(parser, sourcesOption, environment, "KAVELO_SERVER_ALLOW_SOURCES", QString()), error);
    if (!sources)
        return std::nullopt;
    settings.extraSources = *sources;
    // Reads one interval as text. The fallback is turned into text too, so a default passes the
    // same check as a given value. An input of 0 for the ping gives "--ping-interval must be
    // 1..3600000 milliseconds, not 0".
    const auto milliseconds =
        [&](const QCommandLineOption& option, const char* variable,
            std::chrono::milliseconds fallback) -> std::optional<std::chrono::milliseconds> {
        const QString text = pick(parser, option, environment, variable, QString::number(fallback.count()));
        bool ok = false;
        const qint64 value = text.toLongLong(&ok);
        if (!ok || value < 1 || value > maximumIntervalMs) {
            *error = QStringLiteral("--%1 must be 1..%2 milliseconds, not %3")
                         .arg(option.names().first())
                         .arg(maximumIntervalMs)
                         .arg(text);
            return std::nullopt;
        }
        return std::chrono::milliseconds(value);
    };
    const auto pingInterval =
        milliseconds(pingOption, "KAVELO_SERVER_PING_INTERVAL_MS", settings.liveness.pingInterval);
    if (!pingInterval)
        return std::nullopt;
    const auto idleTimeout =
        milliseconds(idleOption, "KAVELO_SERVER_IDLE_TIMEOUT_MS", settings.liveness.idleTimeout);
    if (!idleTimeout)
        return std::nullopt;
    // A quiet client is heard from only through its answers to pings, so it must get at least one
    // ping before it counts as idle. Equal values are refused too. Raising the ping interval alone
    // to 20000 fails against the documented idle default of 15000: both have to be raised.
    if (*idleTimeout <= *pingInterval) {
        *error = QStringLiteral("the idle timeout must be longer than the ping interval");
        return std::nullopt;
    }
    settings.liveness = {*pingInterval, *idleTimeout};

    // The file is optional: when it does not exist, QSettings has no values and the reads below
    // return their defaults. The keys "turn/..." are the entries of the file's [turn] section.
    QSettings file(settings.settingsFile, QSettings::IniFormat);
    const QStringList fileUris = file.value("turn/uris").toStringList();
    // The variable replaces the file's list and is not merged with it. Set but empty, it gives no
    // URIs and so switches TURN off whatever the file says.
    settings.turn.uris = environment.contains("KAVELO_TURN_URIS")
                             ? splitUris({environment.value("KAVELO_TURN_URIS")})
                             : splitUris(fileUris);
    settings.turn.sharedSecret = environment.contains("KAVELO_TURN_SECRET")
                                     ? environment.value("KAVELO_TURN_SECRET").toUtf8()
                                     : file.value("turn/secret").toString().toUtf8();
    const QString ttl = environment.contains("KAVELO_TURN_TTL")
                            ? environment.value("KAVELO_TURN_TTL")
                            : file.value("turn/ttl", QString::number(settings.turn.ttlSeconds)).toString();
    bool ttlOk = false;
    settings.turn.ttlSeconds = ttl.toLongLong(&ttlOk);
    // toLongLong gives 0 for text that is no number, and ttlOk tells that apart for certain. The
    // check runs even when no TURN server is configured, so a bad ttl always stops the start.
    if (!ttlOk || settings.turn.ttlSeconds <= 0 || settings.turn.ttlSeconds > maximumTtlSeconds) {
        *error = QStringLiteral("TURN ttl must be 1..%1 seconds, not %2").arg(maximumTtlSeconds).arg(ttl);
        return std::nullopt;
    }
    return settings;
}

} // namespace server
