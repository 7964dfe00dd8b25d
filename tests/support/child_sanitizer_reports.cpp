/*
 * Sends the sanitizer output of child processes to files in a temporary folder and gathers it from
 * there. The path prefix goes as log_path into two option variables, either in an environment
 * meant for one child or in that of this process. Later the files are read back, filtered for real
 * reports and turned into a gtest failure. Changes to this process's environment last as long as
 * the object.
 */
#include "support/child_sanitizer_reports.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// ASAN_OPTIONS also carries LeakSanitizer's common options when it runs inside AddressSanitizer.
const char* const optionVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS"};

// Options are separated by colons: "detect_leaks=1" becomes "detect_leaks=1:log_path=<prefix>",
// and with no options there is no leading colon.
QString withLogPath(const QString& options, const QString& prefix) {
    return (options.isEmpty() ? QString() : options + u':') + QStringLiteral("log_path=") + prefix;
}

} // namespace

ChildSanitizerReports::ChildSanitizerReports() : _prefix(QDir(_folder.path()).filePath("report")) {}

ChildSanitizerReports::~ChildSanitizerReports() {
    if (!_appliedToThisProcess)
        return;
    qputenv("ASAN_OPTIONS", _savedAsan);
    qputenv("UBSAN_OPTIONS", _savedUbsan);
}

void ChildSanitizerReports::applyTo(QProcessEnvironment& environment) const {
    for (const char* name : optionVariables) {
        const QString variable = QString::fromLatin1(name);
        environment.insert(variable, withLogPath(environment.value(variable), _prefix));
    }
}

void ChildSanitizerReports::applyToThisProcess() {
    // Only the first call saves the old values. A second one would otherwise save the changed
    // ones, and the destructor would restore those.
    if (!_appliedToThisProcess) {
        _savedAsan = qgetenv("ASAN_OPTIONS");
        _savedUbsan = qgetenv("UBSAN_OPTIONS");
        _appliedToThisProcess = true;
    }
    for (const char* name : optionVariables)
        qputenv(name, withLogPath(qEnvironmentVariable(name), _prefix).toLocal8Bit());
}

QString ChildSanitizerReports::reports() const {
    QString all;
    const QDir folder(_folder.path());
    // The sanitizer runtime adds the process id to the prefix, so each child has its own file and
    // the pattern has to allow for the suffix.
    for (const QString& name : folder.entryList({QStringLiteral("report*")}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Only reports: LeakSanitizer may also list the suppressions it used.
        const QString text = QString::fromUtf8(file.readAll());
        if (containsReport(text))
            all += QStringLiteral("--- %1\n").arg(name) + text;
    }
    return all;
}

void ChildSanitizerReports::check(const QString& who) const {
    const QString found = reports();
    if (!found.isEmpty())
        ADD_FAILURE() << who.toStdString() << " reported an error; its sanitizer reports:\n"
                      << found.toStdString();
}

bool ChildSanitizerReports::containsReport(const QString& output) {
    // The first form is the headline of AddressSanitizer and LeakSanitizer, as in "==123==ERROR:
    // LeakSanitizer", the second that of UndefinedBehaviorSanitizer.
    static const QRegularExpression report(QStringLiteral(R"(==\d+==ERROR: \w+Sanitizer|runtime error:)"));
    return report.match(output).hasMatch();
}
