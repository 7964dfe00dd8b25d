// The program's entry: the application object, the media engine, the root window, and the way
// termination requests reach it.

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_media_engine.h"
#include "platform/process/termination_signals.h"
#include "view/ui/my_app.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // Names under which QSettings keeps the user's preferences.
    QCoreApplication::setOrganizationName(QStringLiteral("Kavelo"));
    QCoreApplication::setApplicationName(QStringLiteral("DigitalMirror"));
    // Started at log-in nobody reads the output: the log goes to a file as well.
    if (!diagnostics::stdoutIsTerminal())
        diagnostics::startLogFile(diagnostics::defaultLogFolder());

    media::gst::GstMediaEngine mediaEngine;
    MyApp root(mediaEngine);
    // Being asked to end (SIGTERM, SIGINT, SIGHUP) ends the application as closing its window does.
    process::TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &process::TerminationSignals::terminationRequested, &root,
                     [&root] { root.onWindowClose(); });
    root.show();
    return application.exec();
}
