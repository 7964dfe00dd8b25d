// One engine for the whole process, as in the application; test capture, loopback ICE.
#include "call_cycle.h"
#include "support/test_exit_status.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {
media::gst::GstMediaEngine* processEngine = nullptr;
}

media::gst::GstMediaEngine& CallCycle::engine() {
    return *processEngine;
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("KAVELO_CAPTURE", "test");
    qputenv("KAVELO_ICE_LOOPBACK", "1");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    media::gst::GstMediaEngine engine;
    processEngine = &engine;
    return kavelo::testing::exitStatus(RUN_ALL_TESTS());
}
