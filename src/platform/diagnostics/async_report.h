#pragma once
// The application's report of unhandled asynchronous errors.
//
// A QCoro task that nobody awaits swallows its exception without a trace. Every task the
// application starts without waiting for it goes through startWithoutWaiting(), so that a
// failure ends up as one diagnostic line on standard error instead of vanishing.

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <utility>

namespace diagnostics {

// Writes "Unhandled asynchronous error (<context>): <what>" to standard error and to the
// installed observer, if any.
void reportUnhandledAsyncError(const QString& context, std::exception_ptr error);

// Tests observe reports through this hook (the default writes to standard error only).
using AsyncErrorObserver = std::function<void(const QString& context, const QString& message)>;
void setAsyncErrorObserver(AsyncErrorObserver observer);

namespace detail {
template <typename T> QCoro::Task<> guard(QCoro::Task<T> task, QString context) {
    try {
        co_await std::move(task);
    } catch (...) {
        reportUnhandledAsyncError(context, std::current_exception());
    }
}
} // namespace detail

// "Start without waiting": the task has already run up to its first wait; whatever it throws
// later is reported, never lost.
template <typename T> void startWithoutWaiting(QCoro::Task<T>&& task, const QString& context) {
    detail::guard(std::move(task), context);
}

} // namespace diagnostics
