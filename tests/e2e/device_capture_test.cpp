// The shipped default: capture from the machine's own devices (KAVELO_CAPTURE unset). On a PC
// without a camera or microphone every call goes on receive-only; on one with them every call
// captures and releases them. Either way the calls of a day must give back what they took: each
// call looks its devices up again, and a lookup that leaves a sound-server client behind (three
// descriptors) ends the process after a few hundred calls.

#include "call_cycle.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceCapture, CallsKeepDescriptorsAndThreadsFlat) {
    const QByteArray previous = qgetenv("KAVELO_CAPTURE");
    qunsetenv("KAVELO_CAPTURE");
    CallCycle cycle(CallCycle::engine());

    // The first call loads plugins and starts the device providers once for the process.
    ASSERT_EQ(cycle.runCall(QStringLiteral("620000")), QString())
        << cycle.lastPhoneLines.join('\n').toStdString();
    QTest::qWait(500);
    const ProcessFootprint start = ProcessFootprint::now();

    constexpr int calls = 10;
    for (int call = 1; call <= calls; ++call)
        EXPECT_EQ(cycle.runCall(QString::number(620000 + call)), QString())
            << "call " << call << "\n"
            << cycle.lastPhoneLines.join('\n').toStdString();
    // Threads end shortly after their connection closes.
    (void)QTest::qWaitFor([&] { return ProcessFootprint::now().threads <= start.threads + 2; }, 10000);
    const ProcessFootprint end = ProcessFootprint::now();
    qputenv("KAVELO_CAPTURE", previous);

    EXPECT_LE(end.descriptors, start.descriptors + 2) << "after " << calls << " calls";
    EXPECT_LE(end.threads, start.threads + 2) << "after " << calls << " calls";
}

} // namespace
