#pragma once
// Named window events ("close", "minimize", "restore", ...) delivered to listeners in the order in
// which they registered, and close interception: while it is on, the window's close button does not
// close the window; the listeners get "close" instead.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

namespace window {

class WindowListener {
  public:
    virtual ~WindowListener() = default;
    // Every event, by name, before its named callback.
    virtual void onWindowEvent(const QString& eventName) { (void)eventName; }
    virtual void onWindowClose() {}
    virtual void onWindowMinimize() {}
    virtual void onWindowRestore() {}
    virtual void onWindowFocus() {}
    virtual void onWindowBlur() {}
    virtual void onWindowMaximize() {}
    virtual void onWindowUnmaximize() {}
    virtual void onWindowResize() {}
    virtual void onWindowEnterFullScreen() {}
    virtual void onWindowLeaveFullScreen() {}
};

class WindowEvents : public QObject {
    Q_OBJECT
  public:
    static WindowEvents& instance();

    // The top-level window whose events are reported.
    void attach(QWidget* window);
    void addListener(WindowListener* listener);
    void removeListener(WindowListener* listener);
    void setPreventClose(bool prevent);
    bool isPreventClose() const { return _preventClose; }

    // Delivers one event: a snapshot of the listeners, in registration order; delivery stops at
    // the first listener that is no longer registered.
    void emitEvent(const QString& eventName);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    WindowEvents() = default;
    QPointer<QWidget> _window;
    std::vector<WindowListener*> _listeners;
    bool _preventClose = false;
};

} // namespace window
