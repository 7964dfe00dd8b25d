// Termination requests arrive on the event loop as a Qt signal instead of ending the process.

#include "platform/process/termination_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <csignal>

namespace {

int sighupsSeenByPreviousHandler = 0;
extern "C" void previousHandler(int) {
    ++sighupsSeenByPreviousHandler;
}

TEST(TerminationSignalsTest, EachRequestArrivesOnTheEventLoop) {
    process::TerminationSignals requests;
    ASSERT_TRUE(requests.isActive());
    QSignalSpy spy(&requests, &process::TerminationSignals::terminationRequested);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        spy.clear();
        ASSERT_EQ(::raise(number), 0); // without the handler this test would end here
        EXPECT_EQ(spy.count(), 0) << "delivered inside the signal handler";
        ASSERT_TRUE(spy.wait(5000));
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), number);
    }
}

TEST(TerminationSignalsTest, PreviousHandlersComeBackAfterwards) {
    ::signal(SIGHUP, previousHandler);
    sighupsSeenByPreviousHandler = 0;
    {
        process::TerminationSignals requests;
        ::raise(SIGHUP);
        EXPECT_EQ(sighupsSeenByPreviousHandler, 0);
        QTest::qWait(50);
    }
    ::raise(SIGHUP);
    EXPECT_EQ(sighupsSeenByPreviousHandler, 1);
    ::signal(SIGHUP, SIG_DFL);
}

TEST(TerminationSignalsTest, SecondInstanceInstallsNothing) {
    process::TerminationSignals first;
    process::TerminationSignals second;
    EXPECT_TRUE(first.isActive());
    EXPECT_FALSE(second.isActive());
}

} // namespace
#endif
