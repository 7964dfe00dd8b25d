/*
 * Keeps a clock of its own and a list of one-shot entries, each shared with the handle given to
 * its starter. Destroying the handle cancels the entry. advance() moves the clock from one due
 * time to the next and runs the actions on the caller's thread.
 */
#pragma once
// Timers for the call screen that run only when the test advances time.

#include "view/window/screen_timers.h"

#include <algorithm>
#include <memory>
#include <vector>

class ManualTimers : public ScreenTimers {
  public:
    std::unique_ptr<Timer> startOneShot(std::chrono::milliseconds delay,
                                        std::function<void()> action) override {
        auto entry = std::make_shared<Entry>(Entry{_now + delay, _sequence++, std::move(action)});
        _entries.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    // Moves the clock forward, running every action that falls due, in time order.
    void advance(std::chrono::milliseconds step) {
        const auto until = _now + step;
        for (;;) {
            std::erase_if(_entries, [](const auto& entry) { return entry->cancelled || entry->done; });
            auto next = std::min_element(_entries.begin(), _entries.end(), [](const auto& a, const auto& b) {
                // Entries due at the same moment run in the order they were started.
                return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
            });
            if (next == _entries.end() || (*next)->due > until)
                break;
            // A copy of the pointer, because the action may start timers and so reallocate the
            // list.
            auto entry = *next;
            // Timers started by the action count from its due time: a 1 s action that restarts
            // itself runs five times in advance(5s).
            _now = entry->due;
            entry->done = true;
            entry->action();
        }
        _now = until;
    }

    int pending() const {
        return int(std::count_if(_entries.begin(), _entries.end(),
                                 [](const auto& entry) { return !entry->cancelled && !entry->done; }));
    }

  private:
    struct Entry {
        std::chrono::milliseconds due;
        long sequence;
        std::function<void()> action;
        bool cancelled = false;
        bool done = false;
    };
    class Handle : public Timer {
      public:
        explicit Handle(std::shared_ptr<Entry> entry) : _entry(std::move(entry)) {}
        // The entry is shared, so this also works after the action has run.
        ~Handle() override { _entry->cancelled = true; }

      private:
        std::shared_ptr<Entry> _entry;
    };

    std::chrono::milliseconds _now{0};
    long _sequence = 0;
    std::vector<std::shared_ptr<Entry>> _entries;
};
