/*
 * Carries termination signals from an async handler to the event loop through a socket pair held
 * in file-level variables, because a plain C handler has no object to reach. The constructor opens
 * the pair, attaches the notifier and only then installs the handlers; the destructor undoes this
 * in reverse. When setup is refused or the pair cannot be opened, the object stays inactive and
 * changes no handlers.
 */
#include "platform/process/termination_signals.h"

#include "platform/diagnostics/log.h"

#include <QSocketNotifier>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <utility>
#endif

namespace process {

#ifndef _WIN32
namespace {
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int writeEnd = -1; // read by the handler: set before it is installed, cleared after it is removed
int readEnd = -1;
struct sigaction previous[std::size(kSignals)];

extern "C" void onTerminationSignal(int signalNumber) {
    // The signal may interrupt code that has yet to read errno from its own failed call, and
    // `write` can overwrite it.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    if (writeEnd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(writeEnd, &number, 1); // full: one is enough
    }
    errno = savedErrno;
}
} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (writeEnd >= 0) {
        diagnostics::logLine(QStringLiteral("Termination signals are already handled elsewhere"));
        return;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    // Non-blocking on both ends: the handler must not hang on a full buffer, and _readSignals must
    // return once the socket is empty.
    for (const int end : ends)
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    readEnd = ends[0];
    writeEnd = ends[1];
    _notifier = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, [this] { _readSignals(); });

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &action, &previous[i]);
    _active = true;
}

TerminationSignals::~TerminationSignals() {
    if (!_active)
        return;
    // Handlers go first, so that no signal can write to a descriptor that is already closed.
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &previous[i], nullptr);
    _notifier.reset();
    ::close(std::exchange(writeEnd, -1));
    ::close(std::exchange(readEnd, -1));
}

void TerminationSignals::_readSignals() {
    unsigned char numbers[16];
    ssize_t count;
    while ((count = ::read(readEnd, numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            emit terminationRequested(numbers[i]);
    }
}

#else

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}
TerminationSignals::~TerminationSignals() = default;
void TerminationSignals::_readSignals() {}

#endif

} // namespace process
