#include "close_scenario.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv) {
    // Headless unless a display is asked for; assets from the source tree.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("KAVELO_ASSETS_DIR"))
        qputenv("KAVELO_ASSETS_DIR", KAVELO_SOURCE_DIR "/assets");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KaveloTest"));
    QCoreApplication::setApplicationName(QStringLiteral("ShellTests"));
    // The close test runs this program again as the application under test.
    if (argc >= 3 && std::strcmp(argv[1], kCloseScenarioFlag) == 0)
        return runCloseScenario(QString::fromLocal8Bit(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
