#pragma once
// Application settings that are not user preferences: where the signaling server's certificate
// is, which port the local server listens on, and which site the menu's web pages live on.
//
// Each value comes from an environment variable when it is set, else from the application's
// settings file (QSettings, group "app"), else from its default.

#include <QString>

namespace settings {

// Path of the PEM certificate that the local signaling server presents; the only certificate
// the client accepts. KAVELO_SERVER_CERT / "app/serverCertificate";
// default: Server/kavelo-server.crt beside the application executable.
QString signalingServerCertificatePath();

// Port of the local signaling server: 8086. KAVELO_SIGNALING_PORT exists for tests, which run
// their own server on a free loopback port.
quint16 signalingServerPort();

// Host of the maker's web site for the menu's pages. KAVELO_SITE_HOST / "app/siteHost";
// default "www.kavelo.jp".
QString makerSiteHost();

// The secret this application hands the signaling server it launches and presents as its own client, so
// that the server can tell it from anyone else on the network (loopback alone cannot: test phones and
// browsers on this PC connect over loopback too). KAVELO_SERVER_APP_KEY when set (tests that run their own
// server), else random, made once per process. Never logged.
QString ownClientKey();

// Folder beside the application executable that holds the server program.
QString serverProgramDirectory();

} // namespace settings
