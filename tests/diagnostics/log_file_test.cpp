// The log file: every line lands in it, and it never grows past its limit times three.

#include "platform/diagnostics/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QStringList linesOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

TEST(LogFile, LinesGoToTheFileWhichRotatesKeepingTwoOldFiles) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString folder = QDir(home.path()).filePath(QStringLiteral("state/kavelo"));
    constexpr qint64 limit = 1000;
    ASSERT_TRUE(diagnostics::startLogFile(folder, limit)); // makes the folder
    const QString log = QDir(folder).filePath(QStringLiteral("kavelo.log"));

    // 99 bytes a line with its end: ten fit in a file, so 45 lines fill four files and a half.
    for (int i = 0; i < 45; ++i)
        diagnostics::logLine(QStringLiteral("line %1 ").arg(i, 2, 10, QLatin1Char('0')) + QString(90, u'x'));
    diagnostics::stopLogFile();

    EXPECT_EQ(linesOf(log).size(), 5);
    EXPECT_TRUE(linesOf(log).first().startsWith(u"line 40 "));
    EXPECT_EQ(linesOf(log + QStringLiteral(".1")).size(), 10);
    EXPECT_TRUE(linesOf(log + QStringLiteral(".1")).first().startsWith(u"line 30 "));
    EXPECT_EQ(linesOf(log + QStringLiteral(".2")).size(), 10);
    EXPECT_TRUE(linesOf(log + QStringLiteral(".2")).first().startsWith(u"line 20 "));
    EXPECT_FALSE(QFile::exists(log + QStringLiteral(".3")));
    for (const QString& name : {log, log + QStringLiteral(".1"), log + QStringLiteral(".2")})
        EXPECT_LE(QFileInfo(name).size(), limit) << name.toStdString();

    // A later start appends to the file that is there.
    ASSERT_TRUE(diagnostics::startLogFile(folder, limit));
    diagnostics::logLine(QStringLiteral("after a restart"));
    diagnostics::stopLogFile();
    EXPECT_EQ(linesOf(log).size(), 6);
    EXPECT_EQ(linesOf(log).last(), QStringLiteral("after a restart"));
    diagnostics::logLine(QStringLiteral("stopped: not in the file"));
    EXPECT_EQ(linesOf(log).size(), 6);
}

TEST(LogFile, DefaultFolderFollowsXdgStateHome) {
#ifdef Q_OS_LINUX
    const QByteArray previous = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", "/var/tmp/state-of-test");
    EXPECT_EQ(diagnostics::defaultLogFolder(), QStringLiteral("/var/tmp/state-of-test/kavelo"));
    qunsetenv("XDG_STATE_HOME");
    EXPECT_EQ(diagnostics::defaultLogFolder(), QDir::home().filePath(QStringLiteral(".local/state/kavelo")));
    if (!previous.isNull())
        qputenv("XDG_STATE_HOME", previous);
#else
    GTEST_SKIP() << "the state folder is the platform's own elsewhere";
#endif
}

} // namespace
