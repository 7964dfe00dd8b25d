// How command-line texts become commands and words.

#include "platform/process/command_line.h"
#include "platform/process/command_runner.h"

#include "qt_printing.h"

#include <gtest/gtest.h>

using process::CommandError;

namespace {

struct LinesCase {
    const char* name;
    QString text;
    QStringList expected;
};
void PrintTo(const LinesCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(CommandLinesTest, CutsTrimsSkipsAndJoins) {
    EXPECT_EQ(process::commandLines(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLinesTest,
    ::testing::Values(LinesCase{"single", "ipconfig", {"ipconfig"}},
                      LinesCase{"allLineEnds", "a\nb\r\nc\rd", {"a", "b", "c", "d"}},
                      LinesCase{"trimmedAndEmptySkipped", "  a  \n\n\t\n b ", {"a", "b"}},
                      LinesCase{"comments", "# x\n// y\n/// z\n//\n///\nrun", {"run"}},
                      // Not comments: no space after the slashes, or a "#" in the middle.
                      LinesCase{"almostComments", "//x\n///y\ngo #now", {"//x", "///y", "go #now"}},
                      LinesCase{"caretContinuation", "a ^\nb ^\nc", {"a b c"}},
                      LinesCase{"backslashContinuation", "a \\\n  b", {"a b"}},
                      LinesCase{"markWithoutSpaceIsText", "a^\nb\\\nc", {"a^", "b\\", "c"}},
                      LinesCase{"continuationAtEnd", "a ^", {"a"}},
                      LinesCase{"commentBetweenContinuedLines", "a ^\n# note\nb", {"a b"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct WordsCase {
    const char* name;
    QString command;
    QStringList expected;
};
void PrintTo(const WordsCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(SplitWordsTest, SplitsAtBlanksAndKeepsQuotedText) {
    EXPECT_EQ(process::splitWords(GetParam().command), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitWordsTest,
    ::testing::Values(WordsCase{"blanks",
                                "taskkill  /F\t/IM KAVELO_Server.exe",
                                {"taskkill", "/F", "/IM", "KAVELO_Server.exe"}},
                      WordsCase{"backslashIsOrdinary",
                                ".\\Server\\KAVELO_Server.exe a\\ b",
                                {".\\Server\\KAVELO_Server.exe", "a\\", "b"}},
                      WordsCase{"doubleQuotes", "echo \"a b\"", {"echo", "a b"}},
                      WordsCase{"singleQuotesKeepDoubles", "echo 'say \"hi\"'", {"echo", "say \"hi\""}},
                      WordsCase{"quoteTouchesWord", "x--opt=\"a b\"c 'd'\"e\"", {"x--opt=a bc", "de"}},
                      WordsCase{"emptyQuotesAreAWord", "echo \"\" ''", {"echo", "", ""}},
                      WordsCase{"hashStartsComment", "echo a #b c", {"echo", "a"}},
                      WordsCase{"hashInsideWord", "echo a#b '#c'", {"echo", "a#b", "#c"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseCommandLineTest, UnmatchedQuoteIsAnError) {
    for (const QString text : {"echo \"abc", "echo 'abc", "ok\necho x'y"})
        EXPECT_THROW(process::parseCommandLine(text), CommandError) << text.toStdString();
}

TEST(ParseCommandLineTest, KeepsCommandTextAndDropsWordlessCommands) {
    const auto commands = process::parseCommandLine("echo 'a b' ^\n c\n#skip\n  \"\"x");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].text, "echo 'a b' c");
    EXPECT_EQ(commands[0].words, QStringList({"echo", "a b", "c"}));
    EXPECT_EQ(commands[1].words, QStringList({"x"}));
}

struct OutputCase {
    const char* name;
    std::vector<QString> stdoutTexts;
    QString expected;
};
void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputTextTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputTextTest, JoinsLinesOfAllRecords) {
    std::vector<process::CommandRecord> records;
    for (const QString& text : GetParam().stdoutTexts)
        records.push_back({0, text});
    EXPECT_EQ(process::CommandRunner::outputText(records), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, OutputTextTest,
                         ::testing::Values(OutputCase{"none", {}, ""}, OutputCase{"empty", {""}, ""},
                                           OutputCase{"finalLineEndAddsNothing", {"a\r\nb\r\n"}, "a\nb"},
                                           OutputCase{"innerEmptyLinesKept", {"a\r\rb"}, "a\n\nb"},
                                           OutputCase{"nothingTrimmed", {" a \n"}, " a "},
                                           OutputCase{"recordsJoined", {"a\n", "b", "c\n"}, "a\nb\nc"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
