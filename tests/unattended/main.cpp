/*
 * Runs the tests inside one QApplication, setting the platform and assets defaults beforehand
 * unless the environment already has them, and naming the application so that default QSettings
 * have their own place.
 */
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("KAVELO_ASSETS_DIR"))
        qputenv("KAVELO_ASSETS_DIR", KAVELO_SOURCE_DIR "/assets");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KaveloTest"));
    QCoreApplication::setApplicationName(QStringLiteral("UnattendedTests"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
