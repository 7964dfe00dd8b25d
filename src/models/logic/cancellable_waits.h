#pragma once
// Waits that end with their owner. A coroutine that awaits an outside operation through wait()
// resumes with the operation's result, or, once the owner calls cancelAll() (from its destructor),
// at once with nothing: it must then return without touching the owner. Without this, a coroutine
// of a disposed owner stays suspended until the operation ends, and for good if the event loop
// that would end it has stopped.
//
// The operation itself runs on to its own end; only its result is dropped.

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class CancellableWaits {
  public:
    CancellableWaits() = default;
    CancellableWaits(const CancellableWaits&) = delete;
    CancellableWaits& operator=(const CancellableWaits&) = delete;
    ~CancellableWaits() { cancelAll(); }

    // The task's result, its exception rethrown, or nothing when cancelled meanwhile.
    template <typename T> QCoro::Task<std::optional<T>> wait(QCoro::Task<T> task) {
        auto state = std::make_shared<State<T>>();
        _track(state);
        _relay(std::move(task), state);
        Suspend suspend{state}; // named: g++ 12 destroys a temporary awaiter twice
        co_await suspend;
        if (state->cancelled)
            co_return std::nullopt;
        if (state->error)
            std::rethrow_exception(state->error);
        co_return std::move(state->value);
    }

    // Resumes every wait still under way with nothing.
    void cancelAll();

    int waitsUnderWay() const;

  private:
    struct StateBase {
        std::coroutine_handle<> waiter;
        bool finished = false;
        bool cancelled = false;
    };
    template <typename T> struct State : StateBase {
        std::optional<T> value;
        std::exception_ptr error;
    };
    struct Suspend {
        std::shared_ptr<StateBase> state;
        bool await_ready() const noexcept { return state->finished; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
        void await_resume() const noexcept {}
    };

    // Runs the operation to its end and hands its outcome to the waiter, unless cancelled.
    template <typename T> static QCoro::Task<> _relay(QCoro::Task<T> task, std::shared_ptr<State<T>> state) {
        try {
            state->value = co_await std::move(task);
        } catch (...) {
            state->error = std::current_exception();
        }
        state->finished = true;
        if (!state->cancelled && state->waiter)
            std::exchange(state->waiter, {}).resume();
    }

    void _track(std::shared_ptr<StateBase> state);

    std::vector<std::weak_ptr<StateBase>> _underWay;
};
