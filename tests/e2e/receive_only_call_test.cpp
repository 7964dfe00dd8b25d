// A PC whose camera starts and then fails still shows the phone: getUserMedia fails, the call goes
// on receive-only, and the phone's picture arrives.

#include "call_cycle.h"

#include "platform/diagnostics/log.h"

#include <gtest/gtest.h>

namespace {

TEST(ReceiveOnlyCall, CameraFailingAfterItsStartStillShowsThePhone) {
    QStringList log;
    diagnostics::setLogObserver([&log](const QString& line) { log << line; });
    qputenv("KAVELO_CAPTURE", "failing");
    CallCycle cycle(CallCycle::engine());
    const QString failure = cycle.runCall(QStringLiteral("610001"));
    qputenv("KAVELO_CAPTURE", "test");
    diagnostics::setLogObserver(nullptr);

    EXPECT_EQ(failure, QString()) << cycle.lastPhoneLines.join('\n').toStdString();
    EXPECT_EQ(log.filter(QStringLiteral("going on without local media")).size(), 1)
        << log.join('\n').toStdString();
    // Nothing was sent to the phone: no dead track.
    EXPECT_TRUE(cycle.lastPhoneLines.filter(QStringLiteral("PHONE track kind=video")).isEmpty())
        << cycle.lastPhoneLines.join('\n').toStdString();
}

} // namespace
