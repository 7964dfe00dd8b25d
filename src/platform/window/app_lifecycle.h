#pragma once
// Application lifecycle states from Qt's application state: hidden or suspended is "paused",
// active is "resumed", inactive is "inactive".

#include <QObject>

#include <optional>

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

    // How Qt's application states map to lifecycle states.
    static std::optional<AppLifecycleState> stateFromQt(Qt::ApplicationState state);

  private:
    AppLifecycle();
    void _connectToApplication();
    bool _connected = false;
    std::vector<LifecycleObserver*> _observers;
};

} // namespace window
