#pragma once
// How one command-line text becomes commands and words.
//
// Lines: the text is cut at LF, CRLF or CR and each line trimmed. Empty lines and comment lines
// (starting with "#", "// " or "/// ", or being just "//" or "///") are skipped. A line ending in
// " ^" or " \" continues on the next one (joined with one space, the mark dropped).
// Words: split at spaces and tabs; single or double quotes keep their text literally (without
// the quotes) as part of the word they touch; a backslash is an ordinary character; a "#" that
// starts a word turns the rest of the command into a comment.

#include <QString>
#include <QStringList>

#include <vector>

namespace process {

struct ParsedCommand {
    QString text;      // the command as written (after joining continued lines)
    QStringList words; // program first, then its arguments
};

// Throws CommandError for an unmatched quote.
std::vector<ParsedCommand> parseCommandLine(const QString& commandLine);

// The command lines of a text after comments and continuations, before word splitting.
QStringList commandLines(const QString& text);

// Splits one command into words. Throws CommandError for an unmatched quote.
QStringList splitWords(const QString& command);

// Cuts a text into lines at LF, CRLF or CR; a final line end adds no empty line.
QStringList splitLines(const QString& text);

} // namespace process
