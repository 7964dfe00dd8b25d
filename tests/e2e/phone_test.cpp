// The browser phone against our own server: two phone pages find each other, call, see each
// other's camera, and end the call by "bye" and by dropping out ("leave").

#include "support/chromium_phone.h"
#include "support/test_exit_status.h"
#include "support/test_server.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

const QRegularExpression kFrames(R"(^PHONE frames=(\d+) size=(\d+)x(\d+)$)");

TEST(BrowserPhone, TwoPhonesCallEachOtherAndHangUp) {
    TestServer server;
    ASSERT_TRUE(server.isRunning());
    const QString url = ChromiumPhone::serverUrl(server.host(), server.port());

    ChromiumPhone answering({.serverUrl = url, .id = "111111", .mode = "answer"});
    ASSERT_TRUE(answering.waitForLine(QRegularExpression("^PHONE peers=111111$")));

    ChromiumPhone calling({.serverUrl = url, .id = "222222", .mode = "auto", .width = 320, .height = 240});
    ASSERT_TRUE(
        calling.waitForLine(QRegularExpression("^PHONE offer sent to=111111 session=222222-111111$")));
    ASSERT_TRUE(
        answering.waitForLine(QRegularExpression("^PHONE answer sent to=222222 session=222222-111111$")));

    // Each side shows the other's camera at the size it was asked for, and keeps receiving.
    auto seenByAnswering = answering.waitForLine(QRegularExpression(R"(^PHONE frames=30 size=320x240$)"));
    ASSERT_TRUE(seenByAnswering) << answering.consoleLines().join('\n').toStdString();
    auto seenByCalling = calling.waitForLine(QRegularExpression(R"(^PHONE frames=30 size=640x480$)"));
    ASSERT_TRUE(seenByCalling) << calling.consoleLines().join('\n').toStdString();

    // "bye" reaches the other phone, routed by its session id.
    EXPECT_EQ(calling.evaluate("window.phone.bye()"), QString("true"));
    EXPECT_TRUE(answering.waitForLine(QRegularExpression("^PHONE bye received session=222222-111111$")));
    EXPECT_EQ(answering.evaluate("window.phone.state().inCall"), QString("false"));

    // A phone that just vanishes is reported to the others with "leave".
    calling.kill();
    EXPECT_TRUE(answering.waitForLine(QRegularExpression("^PHONE leave received id=222222$")));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return kavelo::testing::exitStatus(RUN_ALL_TESTS());
}
