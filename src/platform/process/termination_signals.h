#pragma once
// Turns the requests to end this process (SIGTERM, SIGINT, SIGHUP) into a Qt signal on the event
// loop, so that they can run the same orderly shutdown as closing the window. The handler itself
// only writes the signal number into a socket pair (async-signal-safe); a QSocketNotifier reads it
// on the event loop.
//
// One instance at a time; while it exists, those signals no longer end the process by themselves.
// On Windows nothing is installed (the window's close is the way to end the application there).

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace process {

class TerminationSignals : public QObject {
    Q_OBJECT
  public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override; // puts the previous handlers back

    // Whether the handlers are in place.
    bool isActive() const { return _active; }

  signals:
    // On the event loop, once per signal received.
    void terminationRequested(int signalNumber);

  private:
    void _readSignals();

    bool _active = false;
    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace process
