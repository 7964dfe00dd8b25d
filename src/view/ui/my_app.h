#pragma once
// The application's root and its only window: a title bar with the product name and the main
// menu, the home screen (ConnectionButton) below it, the licence list, the maker's web pages and
// the settings screen. Closing the window runs the registered shutdown steps, stops the server
// program this application started, and ends the event loop with exit code 1.

#include "platform/window/window_events.h"
#include "view/server_launch/connection_button.h"
#include "view/ui/url_opener.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>

#include <functional>
#include <map>
#include <memory>

class QMenu;
class QToolButton;
class ServerLauncher;
class LisenceLists;

namespace media {
class MediaEngine;
}
namespace ui {
class KeysHelpOverlay;
class WindowKeys;
class Navigator;
class PointerHider;
class UnattendedMode;
class WindowPlacement;
} // namespace ui

class MyApp : public QWidget, public window::WindowListener {
    Q_OBJECT
  public:
    static inline const QString kTitle = QStringLiteral("デジタル姿見 カベロ");
    static inline const QString kVersion = QStringLiteral("1.0.0");
    static constexpr int kExitCodeOnClose = 1;
    // Unattended, a tap this close to the top edge shows the hidden title bar (its back control
    // and menu) for a while during a call: staff on a touch screen have no keys.
    static constexpr int kTopEdge = 48;
    static constexpr std::chrono::milliseconds kTitleBarRevealTime{5000};

    // What tests replace; each has a working default.
    struct Options {
        std::shared_ptr<ui::UrlOpener> urlOpener;          // the desktop's browser
        QString serverCommandLine;                         // the server program beside the application
        ConnectionButton::CallScreenFactory callScreen;    // the call screen
        std::function<void(int exitCode)> exitApplication; // QCoreApplication::exit
    };

    explicit MyApp(media::MediaEngine& mediaEngine, Options options = {}, QWidget* parent = nullptr);
    ~MyApp() override;

    // Handles the value of a chosen menu entry; unknown values do nothing.
    void _handleMenuSelection(const QString& value);
    // Opens a web address in the browser; fails with "Could not launch <url>" when refused.
    QCoro::Task<> _launchURL(const QString& url);

    // "https://<maker's site>/<path>".
    static QString siteAddress(const QString& path);

    ui::Navigator& navigator() const { return *_navigator; }
    QMenu* menu() const { return _menu; }
    QToolButton* menuButton() const { return _menuButton; }
    LisenceLists* lisenceLists() const { return _lisenceLists; }
    ConnectionButton* connectionButton() const { return _connectionButton; }
    ServerLauncher& serverLauncher() const { return *_serverLauncher; }
    ui::UnattendedMode& unattendedMode() const { return *_unattendedMode; }
    ui::WindowKeys& windowKeys() const { return *_windowKeys; }
    ui::KeysHelpOverlay& keysHelp() const { return *_keysHelp; }
    ui::PointerHider& pointerHider() const { return *_pointerHider; }
    ui::WindowPlacement& windowPlacement() const { return *_windowPlacement; }

    // Fullscreen on or off (F11, a double-click; Esc leaves it). In fullscreen the call screen's
    // title bar is hidden while it shows a call, so that the picture fills the screen.
    void toggleFullscreen();

    void onWindowClose() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    void _updateTitleBar();
    QCoro::Task<> _init();
    QWidget* _buildMenuButton();
    void _pushNamed(const QString& route, QWidget* from);
    QWidget* _createCallScreen(const QString& host);
    QCoro::Task<> _shutDownAndExit();

    media::MediaEngine& _mediaEngine;
    Options _options;
    ServerLauncher* _serverLauncher = nullptr;
    ui::Navigator* _navigator = nullptr;
    QToolButton* _menuButton = nullptr;
    QMenu* _menu = nullptr;
    LisenceLists* _lisenceLists = nullptr;
    ConnectionButton* _connectionButton = nullptr;
    ui::UnattendedMode* _unattendedMode = nullptr;
    ui::WindowKeys* _windowKeys = nullptr;
    ui::KeysHelpOverlay* _keysHelp = nullptr;
    ui::PointerHider* _pointerHider = nullptr;
    ui::WindowPlacement* _windowPlacement = nullptr;
    // Where the menu's navigation starts: the menu button's place in the window.
    QPointer<QWidget> _menuContext;
    std::map<QString, std::function<QWidget*()>> _routes;
    // Since the last press on a button: its second click is no double-click on the window.
    QElapsedTimer _sinceButtonPress;
    QTimer _titleBarReveal;
    bool _closing = false;
};
