#pragma once
// Debian's Firefox ESR (headless) as a second browser engine playing the phone: its fake camera, a
// fresh profile that trusts the test server's certificate (certutil), loopback ICE candidates
// allowed. The page's console lines arrive on Firefox's standard output; a test waits for them
// as with ChromiumPhone.

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

class FirefoxPhone {
  public:
    // Whether the browser and certutil are installed (scripts/install-deps.sh installs both).
    static bool available();

    // Starts the browser at once on `pageUrl`, trusting the PEM certificate at certificatePath.
    // A failure to start fails the current gtest.
    FirefoxPhone(const QString& pageUrl, const QString& certificatePath);
    ~FirefoxPhone(); // stops the browser and everything it started

    // Waits, processing Qt events, until a console line at index >= fromLine matches.
    std::optional<QRegularExpressionMatch> waitForLine(const QRegularExpression& pattern,
                                                       int timeoutMs = 30000, int fromLine = 0);
    QStringList consoleLines() const { return _lines; }

  private:
    void readOutput();

    QTemporaryDir _profile;
    QProcess _process;
    QByteArray _pendingOutput;
    QStringList _lines;
};
