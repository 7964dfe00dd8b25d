#pragma once
// Where the server listens, where its certificate lives and which TURN service it hands credentials for.
//
// Each value comes from the command line, else from an environment variable, else (TURN values only) from the
// settings file kavelo-server.ini beside the executable, else from its default.

#include "signaling_hub.h"
#include "source_filter.h"
#include "web_socket_connection.h"

#include <QHostAddress>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace server {

struct TurnSettings {
    QStringList uris;          // e.g. "turn:turn.example.org:3478?transport=udp"
    QByteArray sharedSecret;   // the TURN server's static auth secret; never logged
    qint64 ttlSeconds = 86400; // lifetime of issued credentials

    // Credentials are issued only when a TURN server and its secret are both configured.
    bool isConfigured() const { return !uris.isEmpty() && !sharedSecret.isEmpty(); }
};

struct ServerSettings {
    static constexpr quint16 defaultPort = 8086;

    QHostAddress address = QHostAddress::Any;
    quint16 port = defaultPort; // 0: any free port
    QString certificateDirectory;
    QString settingsFile;
    TurnSettings turn;
    LivenessSettings liveness;
    bool exitWithParent = false; // end when the process that started the server is gone
    // The application's key (KAVELO_SERVER_APP_KEY, never on the command line, where every user of the
    // machine could read it) and whether only paired clients are served.
    HubSettings hub;
    // Client address ranges allowed besides the local network ones.
    QList<SourceFilter::Range> extraSources;

    // Reads the settings from arguments (including the program name first), environment and settings file.
    // On a bad value returns nothing and sets error; on --help sets help to the usage text.
    static std::optional<ServerSettings>
    load(const QStringList& arguments, const QProcessEnvironment& environment, QString* error, QString* help);
};

} // namespace server
