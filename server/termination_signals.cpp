/*
 * Carries a signal into the event loop: the handler writes its number as one byte to a socket
 * pair, and the notifier on the other end reads it and emits received().
 */
#include "termination_signals.h"

#include <QSocketNotifier>

#ifdef __linux__
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace server {
namespace {

#ifdef __linux__
int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed: no Qt,
// no logging.
void onSignal(int signalNumber) {
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}
#endif

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals() = default;

bool TerminationSignals::install() {
#ifdef __linux__
    if (signalPipe[0] >= 0)
        return false; // one per process
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    _notifier = std::make_unique<QSocketNotifier>(signalPipe[1], QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        if (::read(signalPipe[1], &byte, 1) == 1)
            emit received(int(byte));
    });
    // Handlers go in last, so the first signal already finds an open socket pair and a notifier.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        if (sigaction(signalNumber, &action, nullptr) != 0)
            return false;
    }
#endif
    return true;
}

} // namespace server
