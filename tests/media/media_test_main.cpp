// Runs the media tests inside a QApplication (the view needs widgets, the engine an event loop).
#include "support/gst_leak_check.h"
#include "support/test_exit_status.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The tests run on a machine without camera and talk over loopback only.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("KAVELO_CAPTURE"))
        qputenv("KAVELO_CAPTURE", "test");
    qputenv("KAVELO_ICE_LOOPBACK", "1");
    kavelo::testing::enableGstLeakCheck(); // a GStreamer object still alive at the end fails the run
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = kavelo::testing::exitStatus(RUN_ALL_TESTS());
    return kavelo::testing::finishWithGstLeakCheck(status);
}
