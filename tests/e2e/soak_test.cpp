// Many calls in one process, as an appliance makes them all day: after a warm-up call, what a call
// holds (descriptors, threads, memory) is given back when it ends. KAVELO_SOAK_CALLS
// sets the number of calls (default 10); bench/soak.sh runs it for many and reads the "[soak]" line.

#include "call_cycle.h"

#include "platform/diagnostics/log.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <malloc.h>

namespace {

TEST(Soak, CallsGiveBackTheirDescriptorsThreadsAndMemory) {
    bool ok = false;
    const int calls = qEnvironmentVariableIntValue("KAVELO_SOAK_CALLS", &ok);
    const int callCount = ok && calls > 0 ? calls : 10;
    CallCycle cycle(CallCycle::engine());

    // The first call loads plugins, makes the DTLS certificate and lasting helper threads.
    ASSERT_EQ(cycle.runCall(QStringLiteral("600000")), QString())
        << cycle.lastPhoneLines.join('\n').toStdString();
    malloc_trim(0);
    const ProcessFootprint start = ProcessFootprint::now();

    int failedCalls = 0;
    for (int call = 1; call <= callCount; ++call) {
        const QString failure = cycle.runCall(QString::number(600000 + call));
        if (!failure.isEmpty()) {
            ++failedCalls;
            ADD_FAILURE() << "call " << call << ": " << failure.toStdString() << "\n"
                          << cycle.lastPhoneLines.join('\n').toStdString();
        }
    }
    // Threads end shortly after their connection closes.
    (void)QTest::qWaitFor([&] { return ProcessFootprint::now().threads <= start.threads + 2; }, 10000);
    const ProcessFootprint end = ProcessFootprint::now();
    // Memory freed by the calls' many threads stays in glibc's per-thread arenas until trimmed:
    // the trimmed figure is what the calls still hold.
    malloc_trim(0);
    const ProcessFootprint trimmed = ProcessFootprint::now();
    printf("[soak] calls=%d failed_calls=%d fd_start=%d fd_end=%d threads_start=%d threads_end=%d "
           "rss_start_mb=%.1f rss_end_mb=%.1f rss_end_trimmed_mb=%.1f\n",
           callCount, failedCalls, start.descriptors, end.descriptors, start.threads, end.threads,
           start.residentMb, end.residentMb, trimmed.residentMb);
    fflush(stdout);

    EXPECT_EQ(failedCalls, 0);
    // Growth is the fault; fewer at the end means the warm-up call's threads were still ending
    // when the start was counted.
    EXPECT_LE(end.descriptors, start.descriptors + 2);
    EXPECT_LE(end.threads, start.threads + 2);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(trimmed.residentMb - start.residentMb, 5.0);
#else
    // AddressSanitizer holds freed memory in its quarantine and malloc_trim does not reach its
    // allocator: resident memory tells nothing about the calls here (the normal build checks it).
#endif
}

} // namespace
