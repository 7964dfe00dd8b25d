#pragma once
// Work that must happen before the process ends when the window is closed: a screen registers a
// step while it is shown (the call screen says goodbye to its peer) and removes it when it goes.
// runAll() starts every step at once and waits for them, but never longer than its bound, so a
// stuck step cannot keep the application from ending.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <vector>

namespace ui {

class AppShutdown {
  public:
    using Step = std::function<QCoro::Task<>()>;

    static AppShutdown& instance();

    // One step per owner: a second call replaces the first. A step goes away with its owner.
    void addStep(QObject* owner, Step step);
    void removeStep(QObject* owner);
    int stepCount() const;

    // Runs all registered steps side by side; completes when all have ended or after `bound`.
    // A failing step goes to the report of unhandled asynchronous errors.
    QCoro::Task<> runAll(std::chrono::milliseconds bound = std::chrono::milliseconds(1500));

  private:
    AppShutdown() = default;
    void _dropVanishedOwners();

    struct Entry {
        QPointer<QObject> owner;
        Step step;
    };
    std::vector<Entry> _entries;
};

} // namespace ui
