#include "close_scenario.h"

#include "fakes/fake_media_engine.h"
#include "view/server_launch/server_launcher.h"
#include "view/ui/my_app.h"

#include <QApplication>
#include <QFile>
#include <QTimer>

int runCloseScenario(const QString& serverCommandLine) {
    fakes::FakeMediaEngine mediaEngine;
    MyApp::Options options;
    options.serverCommandLine = serverCommandLine;
    MyApp root(mediaEngine, options);
    root.show();
    // Close the window (as its close button would) once the server program has started.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &root, [&] {
        if (QFile::exists(QStringLiteral("server.pid"))) {
            poll.stop();
            root.close();
        }
    });
    poll.start(50);
    return QApplication::exec();
}
