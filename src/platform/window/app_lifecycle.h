#pragma once
// Application lifecycle states from Qt's application state: hidden or suspended is "paused",
// active is "resumed", inactive is "inactive".

#include <QObject>

#include <vector>

namespace window {

enum class AppLifecycleState { Resumed, Inactive, Paused, Detached };

class LifecycleObserver {
  public:
    virtual ~LifecycleObserver() = default;
    virtual void didChangeAppLifecycleState(AppLifecycleState state) = 0;
};

class AppLifecycle : public QObject {
    Q_OBJECT
  public:
    static AppLifecycle& instance();
    void addObserver(LifecycleObserver* observer);
    void removeObserver(LifecycleObserver* observer);
    // Tells every observer, in registration order (tests call it directly).
    void notify(AppLifecycleState state);

  private:
    AppLifecycle();
    std::vector<LifecycleObserver*> _observers;
};

} // namespace window
