// A closed peer connection gives back everything it had: webrtcbin's threads, its sockets and
// event descriptors. An appliance makes calls all day in one process.
#include "peer_pair.h"
#include "sync_wait.h"

#include <QDir>
#include <QFile>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using media::Json;
using media::testing::PeerPair;
using media::testing::syncWait;

namespace {

int countEntries(const char* folder) {
    return int(QDir(QString::fromLatin1(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// Threads whose name starts with "webrtcbin" (its ":pc" and ":ice" threads).
int webrtcbinThreads() {
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("webrtcbin"))
            ++count;
    }
    return count;
}

void runCall(bool aSends, bool bSends) {
    PeerPair pair;
    const Json constraints = PeerPair::captureConstraints(320, 240);
    syncWait(pair.setUp(aSends ? &constraints : nullptr, bSends ? &constraints : nullptr));
    syncWait(pair.negotiate(pair.a, pair.b));
    if (bSends) {
        ASSERT_TRUE(pair.waitForPicture(pair.a, QSize(320, 240)));
    }
    if (aSends) {
        ASSERT_TRUE(pair.waitForPicture(pair.b, QSize(320, 240)));
    }
}

} // namespace

TEST(ReleaseTest, ClosedConnectionsLeaveNoThreadsOrDescriptors) {
    runCall(true, true); // warm-up: the first call loads plugins and makes lasting helpers
    QTest::qWait(500);
    const int fdsBefore = countEntries("/proc/self/fd");
    const int threadsBefore = countEntries("/proc/self/task");
    EXPECT_EQ(webrtcbinThreads(), 0) << "the warm-up call's webrtcbin is still alive";

    for (auto [aSends, bSends] : {std::pair{true, true}, {false, true}, {true, false}}) {
        runCall(aSends, bSends);
    }
    EXPECT_TRUE(QTest::qWaitFor([] { return webrtcbinThreads() == 0; }, 10000)) << webrtcbinThreads();
    EXPECT_TRUE(QTest::qWaitFor([&] { return countEntries("/proc/self/task") <= threadsBefore + 2; }, 10000))
        << countEntries("/proc/self/task") << " threads, " << threadsBefore << " before";
    EXPECT_LE(countEntries("/proc/self/fd"), fdsBefore + 2) << fdsBefore << " before";
}
