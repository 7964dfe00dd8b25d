/*
 * Hands freed heap memory back to the system, either at once or through a one-second timer that
 * runs the same trim and logs its duration.
 */
#include "platform/process/freed_memory.h"

#include "platform/diagnostics/log.h"

#include <QCoreApplication>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace process {

std::chrono::microseconds returnFreedMemory() {
    const auto start = std::chrono::steady_clock::now();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

void returnFreedMemorySoon() {
    static bool pending = false;
    // Without an application object the request is dropped and `pending` stays false, so a later
    // one can still start the timer.
    if (pending || !QCoreApplication::instance())
        return;
    pending = true;
    QTimer::singleShot(std::chrono::seconds(1), [] {
        pending = false;
        const std::chrono::microseconds took = returnFreedMemory();
        diagnostics::logLine(QStringLiteral("memory: freed memory returned in %1 ms")
                                 .arg(double(took.count()) / 1000.0, 0, 'f', 1));
    });
}

} // namespace process
