#pragma once
// Sanitizer reports of the processes a test starts (the server, the application, probes). In a
// sanitizer build a child writes its reports (AddressSanitizer, LeakSanitizer at its exit,
// UndefinedBehaviorSanitizer) to its standard error, where nobody may read them: a pipe already
// closed, a parent that has ended, output merged into a log. With the environment from applyTo()
// each child writes them to files in a folder of this object instead, and check() fails the current
// gtest when there is one. Outside a sanitizer build the options are ignored and no file appears.

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

class ChildSanitizerReports {
  public:
    ChildSanitizerReports();

    // Adds log_path to the sanitizer options in environment, keeping the options already there.
    void applyTo(QProcessEnvironment& environment) const;
    // The same for this process's environment, which the children it starts from now on inherit
    // (this process's own sanitizers read their options at its start only). Undone by the destructor.
    void applyToThisProcess();
    ~ChildSanitizerReports();

    // Every report written so far (files that hold one), one after another; empty when there is none.
    QString reports() const;
    // Fails the current gtest (ADD_FAILURE) with the reports, naming `who`, when there is one.
    void check(const QString& who) const;

    // Whether output printed by a program holds a sanitizer report.
    static bool containsReport(const QString& output);

  private:
    QTemporaryDir _folder;
    QString _prefix;
    QByteArray _savedAsan, _savedUbsan;
    bool _appliedToThisProcess = false;
};
