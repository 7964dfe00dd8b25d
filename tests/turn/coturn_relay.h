#pragma once
// Debian's coturn (turnserver) for a test: UDP on 127.0.0.1 at a free port, relaying on 127.0.0.1,
// accepting the shared-secret ("TURN REST API") credentials that our server issues. Its own folder
// holds its database and pid file; its log is collected from its standard output.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class CoturnRelay {
  public:
    // Starts the relay and waits (processing events, up to ~20 s) until it listens; fails the
    // current gtest when it does not.
    explicit CoturnRelay(QString sharedSecret);
    ~CoturnRelay();
    CoturnRelay(const CoturnRelay&) = delete;
    CoturnRelay& operator=(const CoturnRelay&) = delete;

    // The turnserver program found when the tests were configured or now; empty: not installed.
    static QString program();

    quint16 port() const { return _port; }
    // "turn:127.0.0.1:<port>?transport=udp"
    QString uri() const;
    // Everything the relay logged so far.
    QString log();
    // Waits, processing events, until the log contains a line matching the pattern.
    bool waitForLog(const QString& pattern, int timeoutMs);

  private:
    QTemporaryDir _folder;
    QProcess _process;
    QString _log;
    quint16 _port = 0;
};
