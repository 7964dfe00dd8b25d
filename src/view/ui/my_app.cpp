/*
 * Builds the main window and wires its parts: a navigator holding the home screen, the main menu,
 * the window keys, unattended mode and the pointer and placement helpers. Menu choices travel as
 * string values to _handleMenuSelection(), which pushes a page or opens a web address. Page
 * changes, window state changes, the call's state and a reveal timer all end in _updateTitleBar(),
 * which works out afresh whether the bar shows. A close request saves the placement, then runs the
 * asynchronous shutdown before the exit callback.
 */
#include "view/ui/my_app.h"

#include "models/choices/unattended_choice.h"
#include "platform/diagnostics/async_report.h"
#include "platform/display/screen_awake_inhibitor.h"
#include "platform/settings/app_settings.h"
#include "view/server_launch/server_launcher.h"
#include "view/setting_menu/settings_page.h"
#include "view/src/call_sample/call_sample.h"
#include "view/ui/call_screen_awake.h"
#include "view/ui/license_page.h"
#include "view/ui/lisence_lists.h"
#include "view/ui/pointer_hider.h"
#include "view/ui/unattended_mode.h"
#include "view/ui/window_placement.h"
#include "view/window/app_shutdown.h"
#include "view/window/call_screen_page.h"
#include "view/window/keys_help_overlay.h"
#include "view/window/navigator.h"
#include "view/window/window_keys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <stdexcept>

namespace {
const QString kLicensesRoute = QStringLiteral("/licenses");

// The value is stored as the menu action's data and compared again in _handleMenuSelection(), so
// it must differ from the other entries' values, "licenses" and "Settings" included.
struct MenuLink {
    QString value;
    QString title;
    QString path; // on the maker's site
};
const MenuLink kWebPages[] = {
    {QStringLiteral("OnlineManual"), QStringLiteral("オンラインマニュアル"),
     QStringLiteral("/online-manual/")},
    {QStringLiteral("sakutei"), QStringLiteral("利用規約"), QStringLiteral("/agreement/pc/")},
    {QStringLiteral("GetManual"), QStringLiteral("製品版の入手方法"), QStringLiteral("/zeroza-vire-der/")},
};
} // namespace

MyApp::MyApp(media::MediaEngine& mediaEngine, Options options, QWidget* parent)
    : QWidget(parent), _mediaEngine(mediaEngine), _options(std::move(options)) {
    // The root is the first window listener, before any screen can register.
    window::WindowEvents::instance().addListener(this);

    // Empty options get their defaults here, so later code uses them without a test. Only
    // callScreen may stay empty; _createCallScreen() decides about that one.
    if (!_options.urlOpener)
        _options.urlOpener = std::make_shared<ui::DesktopUrlOpener>();
    if (_options.serverCommandLine.isEmpty())
        _options.serverCommandLine = ServerLauncher::defaultCommandLine();
    if (!_options.exitApplication)
        _options.exitApplication = [](int exitCode) { QCoreApplication::exit(exitCode); };

    // A route holds a factory rather than a page, so each visit gets a new page.
    _routes[kLicensesRoute] = [] { return new ui::LicensePage(kTitle, kVersion); };

    // What the taskbar and the system's window title show; the in-window title bar names the
    // product as well.
    QGuiApplication::setApplicationDisplayName(kTitle);
    setWindowTitle(kTitle);
    resize(1024, 768);
    _serverLauncher = new ServerLauncher(_options.serverCommandLine, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _navigator = new ui::Navigator(this);
    layout->addWidget(_navigator);

    // Main screen: the home button centred both ways under the title bar.
    auto* home = new QWidget;
    auto* homeLayout = new QVBoxLayout(home);
    // The factory lambda looks at _unattendedMode when it is called, not now: that member is still
    // null here and is set further down.
    _connectionButton = new ConnectionButton(
        *_serverLauncher, [this](const QString& host) { return _createCallScreen(host); }, home);
    homeLayout->addWidget(_connectionButton, 0, Qt::AlignCenter);
    _navigator->push(home, kTitle, _buildMenuButton());

    // The window's keys. Esc is asked of the newest handler first: the key list (made last), then
    // unattended mode (leaves the call screen), then the window (leaves fullscreen).
    _windowKeys = &ui::WindowKeys::forWindow(*this);
    _windowKeys->addHandler(ui::WindowAction::ToggleFullscreen, this, [this] {
        toggleFullscreen();
        return true;
    });
    _windowKeys->addHandler(ui::WindowAction::LeaveFullscreen, this, [this] {
        // toggleFullscreen() flips the state, so without this test the leave action would enter
        // fullscreen from a normal window.
        if (!isFullScreen())
            return false;
        toggleFullscreen();
        return true;
    });
    _pointerHider = new ui::PointerHider(*this);
    // The last size, place and chosen fullscreen; unattended mode below goes fullscreen in any case.
    _windowPlacement = new ui::WindowPlacement(*this);
    // The same call screen can come to the top more than once, for instance when a page pushed
    // over it is left again. UniqueConnection then keeps a single connection; it needs a member
    // function as the slot, as Qt cannot compare lambdas.
    connect(_navigator, &ui::Navigator::topChanged, this, [this](QWidget* top) {
        if (auto* callScreen = qobject_cast<ui::CallScreenPage*>(top))
            connect(callScreen, &ui::CallScreenPage::inCallBodyChanged, this, &MyApp::_updateTitleBar,
                    Qt::UniqueConnection);
        _updateTitleBar();
    });

    // Both follow the call screen on the navigator.
    new ui::CallScreenAwake(*_navigator, display::createScreenAwakeInhibitor(), this);
    // The fullscreen callbacks go through _windowPlacement and the opening callback through
    // _connectionButton, so both are made before this. The stored choice is read once, for this
    // argument.
    _unattendedMode = new ui::UnattendedMode(
        *this, *_navigator, *home, [this] { _connectionButton->openCallScreen(); },
        {.enabled = UnattendedChoice::read(*prefs::PreferenceStore::openNow()),
         .enterFullScreen = [this] { _windowPlacement->forceFullScreen(); },
         .leaveFullScreen = [this] { _windowPlacement->releaseFullScreen(); }},
        this);
    _keysHelp = new ui::KeysHelpOverlay(*this);

    // The running timer is itself the "bar revealed" flag that _updateTitleBar() reads. A
    // single-shot QTimer is already inactive when timeout arrives, so that call can hide the bar
    // again.
    _titleBarReveal.setSingleShot(true);
    _titleBarReveal.setInterval(kTitleBarRevealTime);
    connect(&_titleBarReveal, &QTimer::timeout, this, &MyApp::_updateTitleBar);
    // Presses are delivered to the child widgets, so a filter on the window alone would miss them.
    qApp->installEventFilter(this);
    diagnostics::startWithoutWaiting(_init(), QStringLiteral("_init"));
}

MyApp::~MyApp() {
    // The application object and the WindowEvents singleton can outlive this window. Both
    // registrations are undone first, before the members their callbacks use are destroyed.
    qApp->removeEventFilter(this);
    window::WindowEvents::instance().removeListener(this);
}

// Presses on buttons are noted: the button may be gone (the home button opens the call screen)
// when the second click of a double-click arrives on whatever took its place.
bool MyApp::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && qobject_cast<QAbstractButton*>(watched))
        _sinceButtonPress.start();
    // Only presses on widgets of this very window count; menus and other popups are windows of
    // their own. The widget type is tested before the cast that relies on it.
    if ((event->type() == QEvent::MouseButtonPress || event->type() == QEvent::TouchBegin) &&
        watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this && _unattendedMode &&
        _unattendedMode->enabled()) {
        // Mouse and touch events both derive from QPointerEvent, so one cast serves the two types.
        // The position is converted to window coordinates, since the watched widget may be a child
        // anywhere in it: with kTopEdge at 48, y = 47 reveals the bar and y = 48 does not. A tap
        // while the timer runs does not extend it, so the bar goes 5 s after the first tap.
        const auto* pointer = static_cast<QPointerEvent*>(event);
        if (pointer->pointCount() > 0 &&
            mapFromGlobal(pointer->points().first().globalPosition()).y() < kTopEdge &&
            !_titleBarReveal.isActive()) {
            _titleBarReveal.start();
            _updateTitleBar();
        }
    }
    // The filter only observes: the base class returns false, and the press still reaches its
    // widget.
    return QWidget::eventFilter(watched, event);
}

QCoro::Task<> MyApp::_init() {
    window::WindowEvents::instance().attach(this);
    window::WindowEvents::instance().setPreventClose(true);
    co_return;
}

QWidget* MyApp::_buildMenuButton() {
    _menuButton = new QToolButton;
    _menuButton->setObjectName(QStringLiteral("menuButton"));
    _menuButton->setText(QStringLiteral("≡"));
    _menuButton->setToolTip(QStringLiteral("Show menu"));
    _menuButton->setPopupMode(QToolButton::InstantPopup);
    _menuButton->setFixedSize(44, 44);
    _menuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    // Held in a QPointer, so it turns null by itself if the button is deleted.
    _menuContext = _menuButton;

    _menu = new QMenu(_menuButton);
    _menu->setObjectName(QStringLiteral("mainMenu"));
    _menu->setStyleSheet(QStringLiteral("QMenu { background: white; padding: 8px 0; font-size: 15px; }"
                                        "QMenu::item { color: black; min-height: 48px; max-height: 48px;"
                                        " padding: 0 24px 0 16px; }"
                                        "QMenu::item:selected { background: rgba(0, 0, 0, 0.08); }"));

    auto* licensesEntry = new QWidgetAction(_menu);
    licensesEntry->setData(QStringLiteral("licenses"));
    // The entry's button takes a short way: it calls _pushNamed() directly with the entry as the
    // starting widget, without triggering the action.
    _lisenceLists = new LisenceLists([this](QWidget* from) { _pushNamed(kLicensesRoute, from); });
    licensesEntry->setDefaultWidget(_lisenceLists);
    // The entry accepts its own mouse release, so the menu does not act on it. Closing the menu
    // and triggering the action are therefore done by hand, and the choice then runs through
    // _handleMenuSelection() like the others.
    connect(_lisenceLists, &LisenceLists::chosen, licensesEntry, [this, licensesEntry] {
        _menu->close();
        licensesEntry->trigger();
    });
    _menu->addAction(licensesEntry);

    for (const MenuLink& link : kWebPages)
        _menu->addAction(link.title)->setData(link.value);
    // Settings are otherwise out of reach.
    _menu->addAction(QStringLiteral("設定"))->setData(QStringLiteral("Settings"));

    // Runs after the last addAction(), as it connects only the actions present now. An entry added
    // below this loop would do nothing when chosen.
    for (QAction* action : _menu->actions())
        connect(action, &QAction::triggered, this,
                [this, action] { _handleMenuSelection(action->data().toString()); });
    _menuButton->setMenu(_menu);
    return _menuButton;
}

void MyApp::_handleMenuSelection(const QString& value) {
    ui::Navigator* navigator = ui::Navigator::of(_menuContext);
    if (value == QLatin1String("Settings")) {
        // The page is created only once a navigator is found; otherwise it would be left without
        // an owner.
        if (navigator) {
            auto* page = new SettingsPage;
            // The user expects the choice to hold once saved, not from the next start of the application.
            connect(page, &SettingsPage::phoneAccessChanged, _serverLauncher, &ServerLauncher::restart);
            navigator->push(page, QStringLiteral("設定"));
        }
        return;
    }
    if (value == QLatin1String("licenses")) {
        _pushNamed(kLicensesRoute, _menuContext);
        return;
    }
    for (const MenuLink& link : kWebPages) {
        if (value == link.value) {
            diagnostics::startWithoutWaiting(_launchURL(siteAddress(link.path)),
                                             QStringLiteral("_launchURL"));
            return;
        }
    }
}

QString MyApp::siteAddress(const QString& path) {
    // The path brings its own leading slash, as those in kWebPages do; none is added here.
    return QStringLiteral("https://") + settings::makerSiteHost() + path;
}

QCoro::Task<> MyApp::_launchURL(const QString& url) {
    // The opener outlives this window if it must.
    const std::shared_ptr<ui::UrlOpener> opener = _options.urlOpener;
    const QUrl address(url);
    if (!co_await opener->canLaunch(address))
        throw std::runtime_error(("Could not launch " + url).toStdString());
    if (!co_await opener->launch(address))
        throw std::runtime_error(("Could not launch " + url).toStdString());
}

void MyApp::_pushNamed(const QString& route, QWidget* from) {
    ui::Navigator* navigator = ui::Navigator::of(from);
    const auto found = _routes.find(route);
    // The factory runs only after both tests, so an unknown route or a missing navigator creates
    // no page.
    if (navigator && found != _routes.end())
        navigator->push(found->second(), QStringLiteral("Licenses"));
}

QWidget* MyApp::_createCallScreen(const QString& host) {
    if (_options.callScreen)
        return _options.callScreen(host);
    // Unattended mode is read when the call screen is made and handed over as a plain value. The
    // null test covers a call before the constructor has set the member.
    return new CallSample(host, _mediaEngine, {.unattended = _unattendedMode && _unattendedMode->enabled()});
}

void MyApp::toggleFullscreen() {
    // Flips the fullscreen bit alone, so a maximised window is maximised again after leaving
    // fullscreen.
    setWindowState(windowState() ^ Qt::WindowFullScreen);
}

void MyApp::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The state can also change without toggleFullscreen(), for example through the window system,
    // so the bar is updated here. The type test matters during construction too: setWindowTitle()
    // sends a change event before _navigator exists.
    if (event->type() == QEvent::WindowStateChange)
        _updateTitleBar();
}

// Reached by double-clicks that no widget inside took (on the picture, the background, a title).
void MyApp::mouseDoubleClickEvent(QMouseEvent* event) {
    // The timer is invalid until the first button press, hence isValid() first. With a
    // double-click interval of 400 ms, a button pressed 250 ms ago makes this true and the window
    // keeps its state.
    const bool onAButton =
        _sinceButtonPress.isValid() && _sinceButtonPress.elapsed() <= QApplication::doubleClickInterval();
    if (event->button() != Qt::LeftButton || onAButton)
        return QWidget::mouseDoubleClickEvent(event);
    toggleFullscreen();
    event->accept();
}

// Touches the bar only while a call screen is on top. It is hidden when three things hold
// together: the window is fullscreen, the call is active and the reveal timer is not running. In a
// windowed call the bar therefore stays visible.
void MyApp::_updateTitleBar() {
    auto* callScreen = qobject_cast<ui::CallScreenPage*>(_navigator->top());
    if (!callScreen)
        return;
    if (QWidget* bar = _navigator->titleBar(callScreen))
        bar->setVisible(!(isFullScreen() && callScreen->callActive()) || _titleBarReveal.isActive());
}

void MyApp::onWindowClose() {
    if (_closing)
        return;
    // Never reset, so further close requests during the shutdown are ignored and the steps run
    // once.
    _closing = true;
    _windowPlacement->save();
    diagnostics::startWithoutWaiting(_shutDownAndExit(), QStringLiteral("window close"));
}

QCoro::Task<> MyApp::_shutDownAndExit() {
    // The window may be destroyed while the shutdown steps are awaited. The guard and the copied
    // exit function live in the coroutine, so the exit still happens then and only stopping the
    // server is skipped.
    QPointer<MyApp> self(this);
    const auto exitApplication = _options.exitApplication;
    co_await ui::AppShutdown::instance().runAll();
    if (self)
        _serverLauncher->stop();
    // Comes last, because it ends the event loop that the awaited steps depend on.
    exitApplication(kExitCodeOnClose);
}
