// Not a test: draws the main screens under a real display and saves them as PNG files, for a
// person to look at. Usage: xvfb-run -a -s "-screen 0 1280x800x24" shell_screenshots <folder>

#include "fakes/fake_media_engine.h"
#include "view/ui/my_app.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QScreen>
#include <QTest>
#include <QToolButton>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KaveloScreenshots"));
    QCoreApplication::setApplicationName(QStringLiteral("Screens"));
    if (!qEnvironmentVariableIsSet("KAVELO_ASSETS_DIR"))
        qputenv("KAVELO_ASSETS_DIR", KAVELO_SOURCE_DIR "/assets");
    const QDir folder(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath());

    fakes::FakeMediaEngine mediaEngine;
    MyApp::Options options;
    options.serverCommandLine = QStringLiteral("true");
    MyApp root(mediaEngine, options);
    root.setGeometry(0, 0, 1280, 800);
    root.show();
    (void)QTest::qWaitForWindowExposed(&root);
    QTest::qWait(500);

    const auto shoot = [&](const QString& name) {
        QTest::qWait(300);
        root.screen()->grabWindow(0).save(folder.filePath(name));
    };
    shoot(QStringLiteral("home.png"));

    root.menu()->popup(root.menuButton()->mapToGlobal(QPoint(0, root.menuButton()->height())));
    shoot(QStringLiteral("menu.png"));
    root.menu()->close();

    root._handleMenuSelection(QStringLiteral("Settings"));
    shoot(QStringLiteral("settings.png"));
    root.navigator().pop();

    root._handleMenuSelection(QStringLiteral("licenses"));
    shoot(QStringLiteral("licenses.png"));
    return 0;
}
