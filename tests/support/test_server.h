#pragma once
// Runs the real signaling server program for a test: on 127.0.0.1, on a free port, with its certificate and
// key in a fresh temporary folder, so tests never touch the files beside the installed program.

#include "support/child_sanitizer_reports.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Starts KAVELO_Server (path KAVELO_SERVER_EXECUTABLE) on 127.0.0.1 with a free port and a fresh temporary
// folder for its certificate and key; the constructor waits (processing Qt events, up to ~20 s) until the
// server accepts connections, and fails the current gtest (ADD_FAILURE) if it does not. The destructor stops
// it (SIGTERM) and waits for its exit, long enough for a sanitizer build's leak check; it fails the current
// gtest when the server did not end cleanly or reported a sanitizer error (in its output or its report
// files, see ChildSanitizerReports).
//
// Arguments given later win, so extraArguments may replace the defaults (for example another --cert-dir).
// The server's own settings variables (KAVELO_SERVER_*, KAVELO_TURN_*) are not inherited from this process:
// only extraEnvironment sets them. The settings file is looked for in the temporary folder, not beside the
// program.
class TestServer {
  public:
    // The key the server takes as the application's (KAVELO_SERVER_APP_KEY), unless extraEnvironment gives
    // another.
    static constexpr const char* applicationKey = "test-application-key-0123456789abcdef";

    explicit TestServer(QStringList extraArguments = {}, QProcessEnvironment extraEnvironment = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    quint16 port() const;
    QString host() const;            // "127.0.0.1"
    QString certificatePath() const; // the PEM certificate the server presents
    QString keyPath() const;
    QString output() const; // everything the server printed so far (stdout+stderr)
    bool isRunning() const;
    // Sets KAVELO_SIGNALING_PORT, KAVELO_SERVER_CERT and KAVELO_SERVER_APP_KEY in this process (qputenv). The
    // application reads its key once: call this before its first client registers.
    void applyToEnvironment() const;

    // The temporary folder of this server (default certificate folder and settings file location).
    QString folder() const;
    // Waits (processing events, up to timeoutMs) until the server's output contains text.
    bool waitForOutput(const QString& text, int timeoutMs = 20000) const;

  private:
    void collectOutput() const;

    QTemporaryDir _folder;
    ChildSanitizerReports _sanitizerReports;
    QString _certificateDirectory;
    std::unique_ptr<QProcess> _process;
    mutable QString _output;
    quint16 _port = 0;
};
