// KAVELO_Server: the local signaling server that ships beside the application. Serves, over HTTPS on port
// 8086, the signaling WebSocket on /ws and TURN credentials on /api/turn. See README.md for its options and
// settings.

#include "certificate_store.h"
#include "parent_watch.h"
#include "server_log.h"
#include "server_settings.h"
#include "signaling_server.h"
#include "termination_signals.h"

#include <QCoreApplication>

#include <cstdio>

// Each failure before the event loop has its own exit code: 2 for bad settings, 1 for a
// certificate that cannot be loaded or created, 3 for an address or port that cannot be listened
// on. Help, and a failed start of the parent watch, end with 0.
int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("KAVELO_Server");
    server::ParentWatch parentWatch; // takes the parent it has now: first, before anything can take time

    server::TerminationSignals terminationSignals;
    // quit() makes exec() return, so main leaves normally and its locals are destroyed in reverse
    // order. A signal therefore ends the server with its destructors run.
    QObject::connect(&terminationSignals, &server::TerminationSignals::received, &application,
                     [](int signalNumber) {
                         server::logLine(QStringLiteral("stopping on signal %1").arg(signalNumber));
                         QCoreApplication::quit();
                     });
    // Failing here is not fatal: the server still works, so the problem is logged and the start
    // goes on.
    if (!terminationSignals.install())
        server::logLine("cannot handle termination signals: they end the server abruptly");

    QString error;
    QString help;
    const auto settings = server::ServerSettings::load(
        QCoreApplication::arguments(), QProcessEnvironment::systemEnvironment(), &error, &help);
    // No settings means either help or an error. Help is tested first because load leaves error
    // untouched in that case.
    if (!settings) {
        if (!help.isEmpty()) {
            std::fputs(help.toLocal8Bit().constData(), stdout);
            return 0;
        }
        std::fprintf(stderr, "KAVELO_Server: %s\n", qPrintable(error));
        return 2;
    }

    if (settings->exitWithParent) {
        QObject::connect(&parentWatch, &server::ParentWatch::parentGone, &application, [] {
            server::logLine("the process that started the server is gone: stopping");
            QCoreApplication::quit();
        });
        // Started after the connect, so parentGone has its receiver before the first poll. Giving
        // up here comes before the certificate is loaded or created and before the port is taken.
        if (!parentWatch.start()) {
            server::logLine("the process that started the server is gone: not starting");
            return 0;
        }
    }

    server::CertificateStore certificates(settings->certificateDirectory);
    if (!certificates.loadOrCreate(&error)) {
        std::fprintf(stderr, "KAVELO_Server: %s\n", qPrintable(error));
        return 1;
    }
    // Half a configuration gives no credentials. With neither value set, nothing is logged, since
    // running without TURN is a normal setup.
    if (!settings->turn.uris.isEmpty() && settings->turn.sharedSecret.isEmpty())
        server::logLine("TURN URIs are set but no shared secret: answering without TURN servers");

    server::SignalingServer signalingServer(certificates.certificate(), certificates.privateKey(),
                                            settings->turn, settings->liveness, settings->hub,
                                            server::SourceFilter(settings->extraSources));
    if (settings->hub.pairedOnly)
        server::logLine("serving only the application's client and paired phone browsers");
    // With port 0 the system picks the port, so the log below uses the returned number and not the
    // setting.
    const quint16 port = signalingServer.listen(settings->address, settings->port);
    if (port == 0) {
        std::fprintf(stderr, "KAVELO_Server: cannot listen on %s port %u\n",
                     qPrintable(settings->address.toString()), unsigned(settings->port));
        // Its own code: the port is taken, and starting again will not free it.
        return 3;
    }
    // Brackets keep the port apart from the colons of an IPv6 address: ::1 is logged as
    // [::1]:8086.
    const QString address = settings->address.protocol() == QAbstractSocket::IPv6Protocol
                                ? '[' + settings->address.toString() + ']'
                                : settings->address.toString();
    server::logLine(QStringLiteral("listening on %1:%2").arg(address).arg(port));
    return application.exec();
}
