/*
 * Turns a command-line text into commands, each with its words. parseCommandLine() has
 * commandLines() cut the text into lines, drop comments and join continued lines, and then splits
 * each result with splitWords(). The functions keep no state between calls, and an unmatched quote
 * is the one input they reject.
 */
#include "platform/process/command_line.h"

#include "platform/process/command_runner.h"

#include <QRegularExpression>

namespace process {
namespace {
// Expects a trimmed line. The space after the slashes matters: "//server/tool" is a command, not a
// comment.
bool isCommentLine(const QString& line) {
    return line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1String("// ")) ||
           line.startsWith(QLatin1String("/// ")) || line == QLatin1String("//") ||
           line == QLatin1String("///");
}

// The space before the mark is part of it, so a path ending in a backslash, such as "C:\tools\",
// does not continue the line.
bool endsWithContinuation(const QString& line) {
    return line.endsWith(QLatin1String(" ^")) || line.endsWith(QLatin1String(" \\"));
}
} // namespace

QStringList splitLines(const QString& text) {
    // CRLF stands first in the pattern so that it makes one cut, not two with an empty line
    // between.
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = text.split(lineEnd);
    // Only one empty piece is dropped: "a\n" gives one line, "a\n\n" gives "a" and an empty line.
    // Empty text gives no lines.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QStringList commandLines(const QString& text) {
    QStringList commands;
    QString pending; // a command continued from earlier lines
    bool continuing = false;
    for (const QString& rawLine : splitLines(text)) {
        const QString line = rawLine.trimmed();
        // Skipping leaves pending untouched, so a blank or comment line between continued lines
        // does not break the continuation.
        if (line.isEmpty() || isCommentLine(line))
            continue;
        QString joined = continuing ? pending + QLatin1Char(' ') + line : line;
        // Testing the joined text lets a line holding only the mark continue the command as well,
        // since the joining space comes before it. The chop removes that space and the mark: "tool
        // a \" followed by "b" becomes "tool a b".
        if (endsWithContinuation(joined)) {
            joined.chop(2);
            pending = joined;
            continuing = true;
            continue;
        }
        commands.append(joined);
        continuing = false;
        pending.clear();
    }
    if (continuing) // a continuation mark on the last line has nothing to join
        commands.append(pending);
    return commands;
}

// inWord is kept apart from the text so that a pair of empty quotes still yields an empty word.
// Quoted parts join what they touch: a"b c"d is the single word ab cd.
QStringList splitWords(const QString& command) {
    QStringList words;
    QString word;
    bool inWord = false;
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command.at(i);
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            // Only the same quote character closes, so the other kind is ordinary text inside.
            const qsizetype close = command.indexOf(c, i + 1);
            if (close < 0)
                throw CommandError(
                    QStringLiteral("Unmatched quote (%1) in command: %2").arg(c, command).toStdString());
            word += command.mid(i + 1, close - i - 1);
            inWord = true;
            i = close;
        } else if (c == QLatin1Char('#') && !inWord) {
            break; // the rest of the command is a comment
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.append(word);
    return words;
}

std::vector<ParsedCommand> parseCommandLine(const QString& commandLine) {
    std::vector<ParsedCommand> commands;
    for (const QString& line : commandLines(commandLine)) {
        QStringList words = splitWords(line);
        // CommandRunner::run() takes the first word as the program, so no command may come out
        // without words.
        if (!words.isEmpty())
            commands.push_back({line, std::move(words)});
    }
    return commands;
}

} // namespace process
