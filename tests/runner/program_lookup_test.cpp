// Finding programs by PATH, PATHEXT and working directory, for both platforms' rules.

#include "platform/process/program_lookup.h"

#include "qt_printing.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct LookupCase {
    const char* name;
    bool windows;
    QString path;
    std::optional<QString> pathExt;
    std::set<QString> files;
    QString word;
    QString expected;
};
void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.name;
}

class ResolveProgramTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(ResolveProgramTest, FindsTheFirstMatch) {
    const LookupCase& c = GetParam();
    process::LookupEnvironment environment;
    environment.windows = c.windows;
    environment.path = c.path;
    environment.pathExt = c.pathExt;
    environment.workingDirectory = c.windows ? QStringLiteral("C:\\app") : QStringLiteral("/app");
    environment.isProgramFile = [&c](const QString& candidate) { return c.files.count(candidate) > 0; };
    EXPECT_EQ(process::resolveProgram(c.word, environment), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Linux, ResolveProgramTest,
    ::testing::Values(
        LookupCase{"pathOrder", false, "/a:/b", {}, {"/a/sh", "/b/sh"}, "sh", "/a/sh"},
        LookupCase{"laterDirectory", false, "/a::/b/", {}, {"/b/sh"}, "sh", "/b/sh"},
        LookupCase{
            "pathExtIgnored", false, "/a", QString(".EXE"), {"/a/tool.exe", "/a/tool"}, "tool", "/a/tool"},
        LookupCase{"relativeWithDirectory",
                   false,
                   "/a",
                   {},
                   {"/app/./Server/KAVELO_Server"},
                   "./Server/KAVELO_Server",
                   "/app/./Server/KAVELO_Server"},
        LookupCase{"relativeNotOnPath", false, "/a", {}, {"/a/bin/x"}, "bin/x", "bin/x"},
        LookupCase{"absolute", false, "/a", {}, {"/opt/x"}, "/opt/x", "/opt/x"},
        LookupCase{"notFoundAsWritten", false, "/a:/b", {}, {}, "missing", "missing"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Windows, ResolveProgramTest,
    ::testing::Values(
        LookupCase{"defaultExtensionsInOrder",
                   true,
                   "C:\\w",
                   {},
                   {"C:\\w\\ipconfig.bat", "C:\\w\\ipconfig.exe"},
                   "ipconfig",
                   "C:\\w\\ipconfig.exe"},
        LookupCase{"pathExtLowercasedAndOrdered",
                   true,
                   "C:\\w",
                   QString(".CMD;.EXE"),
                   {"C:\\w\\run.exe", "C:\\w\\run.cmd"},
                   "run",
                   "C:\\w\\run.cmd"},
        LookupCase{"nameAloneAfterExtensions", true, "C:\\w", {}, {"C:\\w\\tool"}, "tool", "C:\\w\\tool"},
        LookupCase{"extensionsBeforeBareNameInSameDirectory",
                   true,
                   "C:\\w",
                   {},
                   {"C:\\w\\tool", "C:\\w\\tool.com"},
                   "tool",
                   "C:\\w\\tool.com"},
        LookupCase{"directoryOrderWins",
                   true,
                   "C:\\a;C:\\b",
                   {},
                   {"C:\\a\\t.cmd", "C:\\b\\t.exe"},
                   "t",
                   "C:\\a\\t.cmd"},
        LookupCase{"serverRelativeToWorkingDirectory",
                   true,
                   "C:\\w",
                   {},
                   {"C:\\app\\.\\Server\\KAVELO_Server.exe"},
                   ".\\Server\\KAVELO_Server.exe",
                   "C:\\app\\.\\Server\\KAVELO_Server.exe"},
        LookupCase{"driveAbsolute", true, "C:\\w", {}, {"D:\\x\\y.exe"}, "D:\\x\\y", "D:\\x\\y.exe"},
        LookupCase{"notFoundAsWritten", true, "C:\\w", {}, {}, "taskkill", "taskkill"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanLaunchTest, OnlyWindowsNonExeProgramsGoThroughTheInterpreter) {
    const auto linux = process::planLaunch("/bin/script.sh", {"a b"}, false);
    EXPECT_EQ(linux.program, "/bin/script.sh");
    EXPECT_EQ(linux.arguments, QStringList({"a b"}));
    EXPECT_TRUE(linux.nativeArguments.isEmpty());

    const auto exe = process::planLaunch("C:\\w\\tool.EXE", {"x"}, true);
    EXPECT_EQ(exe.program, "C:\\w\\tool.EXE");
    EXPECT_EQ(exe.arguments, QStringList({"x"}));

    const auto batch = process::planLaunch("C:\\w\\run.cmd", {"a b", "say \"hi\""}, true, "C:\\cmd.exe");
    EXPECT_EQ(batch.program, "C:\\cmd.exe");
    EXPECT_TRUE(batch.arguments.isEmpty());
    EXPECT_EQ(batch.nativeArguments, "/d /s /c \"\"C:\\w\\run.cmd\" \"a b\" \"say \"\"hi\"\"\"\"");
}

} // namespace
