#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into a clean end of the event loop (exit code 0): the handler only writes
// a byte to a socket pair, which the event loop reads. Without this the default action would kill the
// process in the middle of whatever it was doing. Does nothing on Windows.

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace server {

class TerminationSignals : public QObject {
    Q_OBJECT
  public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Installs the handlers; returns false when that is not possible.
    bool install();

  signals:
    void received(int signalNumber);

  private:
    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace server
