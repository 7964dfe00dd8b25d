#include "support/e2e/e2e_engine.h"
#include "support/test_exit_status.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {
media::gst::GstMediaEngine* processEngine = nullptr;
}

namespace kavelo::testing {

media::gst::GstMediaEngine& e2eEngine() {
    return *processEngine;
}

} // namespace kavelo::testing

int main(int argc, char** argv) {
    // Offscreen unless the run names a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("KAVELO_CAPTURE", "test");
    qputenv("KAVELO_ICE_LOOPBACK", "1");
    QApplication app(argc, argv);
    // Stored preferences apart from the user's own: in "KaveloTest", under the program's name.
    QCoreApplication::setOrganizationName(QStringLiteral("KaveloTest"));
    ::testing::InitGoogleTest(&argc, argv);
    media::gst::GstMediaEngine engine;
    processEngine = &engine;
    return kavelo::testing::exitStatus(RUN_ALL_TESTS());
}
