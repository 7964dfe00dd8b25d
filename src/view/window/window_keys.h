#pragma once
// The whole window's keymap: every key of the application (F11, Esc and F1 anywhere in the window,
// the picture's keys on the call screen) in one table, and the one place that turns a key press in
// the main window into an action. A presenter remote that sends keys works the same way.
//
// Owners plug in what an action does: the root window its fullscreen and the key help, the call
// screen its picture controls. A handler answers whether it acted; one that did not (Esc while not
// fullscreen, M while no call screen is shown) must change nothing, and the key then goes on to the
// widgets as if it had never been looked at; only a push or tool button never gets it, so that one of
// these keys cannot press a button that happens to have the focus.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QKeyEvent;
class QWidget;

namespace ui {

enum class WindowAction {
    // Anywhere in the main window.
    ToggleFullscreen,
    LeaveFullscreen,
    ShowKeys,
    // On the call screen, while it shows the picture.
    Flip,
    Rotate,
    Freeze,
    Snapshot,
    CycleDelay, // delayed mirror: off, 3, 5, 10, 20 s
    ToggleInfo, // info overlay
};

// One row of the key help: an action and the keys that run it.
struct WindowKey {
    WindowAction action;
    std::vector<int> keys; // Qt::Key values
    QString keyLabel;      // as the key help shows them
    QString description;   // what it does, as the key help shows it
};

class WindowKeys : public QObject {
    Q_OBJECT
  public:
    // Every bound action with its keys, in the order the key help lists them.
    static const std::vector<WindowKey>& keymap();
    // The action of a key press: none for auto-repeat, for Ctrl/Alt/Meta combinations, and for
    // keys not in the table.
    static std::optional<WindowAction> actionFor(const QKeyEvent& event);

    // Looks at the key presses of `window` and of every widget inside it. One per window.
    explicit WindowKeys(QWidget& window);
    ~WindowKeys() override;

    // The dispatch of the window that holds `widget`, or nullptr.
    static WindowKeys* of(const QWidget* widget);
    // The same, made on that window when it has none yet.
    static WindowKeys& forWindow(QWidget& widget);

    using Handler = std::function<bool()>;
    // `handler` is asked first for `action` until `owner` is destroyed or removes it; a handler
    // that answers false passes the action on to the one registered before it.
    void addHandler(WindowAction action, QObject* owner, Handler handler);
    void removeHandlers(QObject* owner);
    // Handlers registered now.
    int handlerCount() const { return int(_handlers.size()); }

    // Runs the action as its key would; true when a handler acted.
    bool trigger(WindowAction action);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Entry {
        WindowAction action;
        QPointer<QObject> owner;
        Handler handler;
    };

    QWidget& _window;
    std::vector<Entry> _handlers; // newest last
};

} // namespace ui
