// Output cut into lines as it arrives in pieces, with long lines cut and never kept whole.

#include "platform/process/output_lines.h"
#include "qt_printing.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    std::vector<QByteArray> pieces;
    bool finish;
    QStringList expected; // a cut line carries "|cut"
};

TEST(OutputLinesTest, CutsPiecesIntoLines) {
    const Case cases[] = {
        {"line ends of every kind", {"a\nb\r\nc\rd\n"}, false, {"a", "b", "c", "d"}},
        {"CRLF split across pieces", {"a\r", "\nb\n"}, false, {"a", "b"}},
        {"empty lines stay", {"\n\nx\n"}, false, {"", "", "x"}},
        {"line split across pieces", {"ab", "c", "d\n"}, false, {"abcd"}},
        {"unfinished last line only at the end", {"a\nb"}, false, {"a"}},
        {"unfinished last line handed on at the end", {"a\nb"}, true, {"a", "b"}},
        {"nothing left at the end", {"a\n"}, true, {"a"}},
        {"long line cut, the next one whole", {"12345", "678\nok\n"}, false, {"1234|cut", "ok"}},
        {"exactly the limit is not cut", {"1234\n"}, false, {"1234"}},
        {"long unfinished line cut at the end", {"123456"}, true, {"1234|cut"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList lines;
        process::OutputLines splitter(4, [&](const QByteArray& line, bool cut) {
            lines << QString::fromUtf8(line) + (cut ? "|cut" : "");
        });
        for (const QByteArray& piece : c.pieces)
            splitter.feed(piece);
        if (c.finish)
            splitter.finish();
        EXPECT_EQ(lines, c.expected);
    }
}

// A program that prints without end and never ends a line costs one line of memory, not more.
TEST(OutputLinesTest, EndlessLineIsNotKept) {
    int handed = 0;
    qsizetype longest = 0;
    process::OutputLines splitter(1000, [&](const QByteArray& line, bool) {
        ++handed;
        longest = std::max(longest, line.size());
    });
    const QByteArray piece(64 * 1024, 'x');
    for (int i = 0; i < 256; ++i) // 16 MiB
        splitter.feed(piece);
    splitter.feed("\n");
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(longest, 1000);
}

} // namespace
