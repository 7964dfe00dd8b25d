#pragma once
// The set-up the end-to-end call tests share: our server over TLS, the window's page stack with a home
// page under the call screen (as the application has it), the diagnostics log collected, and the call
// screen's received frames counted.

#include "platform/diagnostics/log.h"
#include "platform/media/media_engine.h"
#include "support/e2e/e2e_engine.h"
#include "support/test_server.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"

#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <utility>

namespace kavelo::testing {

class CallScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.applyToEnvironment();
        diagnostics::setLogObserver([this](const QString& line) { log << line; });
        navigator.resize(1280, 800);
        navigator.push(new QWidget, "home");
        navigator.show();
    }
    void TearDown() override {
        delete screen.data();
        QTest::qWait(500); // the engine closes its peer connections
        diagnostics::setLogObserver(nullptr);
    }

    // Opens the call screen on the test server and waits until it has registered there.
    void openScreen(CallSample::Dependencies dependencies = {}) {
        screen = new CallSample(server.host(), e2eEngine(), std::move(dependencies));
        navigator.push(screen, CallSample::kTitle);
        ASSERT_TRUE(QTest::qWaitFor([this] { return screen->ownId().has_value(); }, 30000))
            << "the call screen did not register with the server";
        QObject::connect(screen->remoteStreamRenderer(), &media::VideoRenderer::frameAvailable, screen,
                         [this] {
                             ++framesReceived;
                             frameArrived();
                         });
    }
    // Each received frame, after it is counted.
    virtual void frameArrived() {}

    TestServer server;
    ui::Navigator navigator;
    QPointer<CallSample> screen;
    int framesReceived = 0;
    QStringList log;
};

} // namespace kavelo::testing
