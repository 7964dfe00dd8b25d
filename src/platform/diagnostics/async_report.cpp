/*
 * Turns a caught exception into one line of text, prints it to standard error and then hands
 * context and message to the one observer, if set.
 */
#include "platform/diagnostics/async_report.h"

#include <cstdio>
#include <stdexcept>

namespace diagnostics {
namespace {
AsyncErrorObserver& observer() {
    static AsyncErrorObserver instance;
    return instance;
}

// An exception_ptr can be read only by rethrowing it; a null one must not be rethrown, so it is
// checked first.
QString describe(std::exception_ptr error) {
    try {
        if (error)
            std::rethrow_exception(error);
        return QStringLiteral("unknown error");
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
} // namespace

void reportUnhandledAsyncError(const QString& context, std::exception_ptr error) {
    const QString message = describe(error);
    std::fprintf(stderr, "Unhandled asynchronous error (%s): %s\n", context.toUtf8().constData(),
                 message.toUtf8().constData());
    std::fflush(stderr);
    if (observer())
        observer()(context, message);
}

void setAsyncErrorObserver(AsyncErrorObserver newObserver) {
    observer() = std::move(newObserver);
}

} // namespace diagnostics
