/*
 * Turns key presses in one window into actions through a single table. An application-wide event
 * filter looks up each press, then asks the registered handlers, newest first, until one reports
 * that it acted. The window carries a pointer to its dispatch in a dynamic property, which is how
 * code holding any widget inside it finds where to register.
 */
#include "view/window/window_keys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <algorithm>

namespace ui {
namespace {
// The window remembers its dispatch, so that screens inside it find it without being told.
const char* const kWindowProperty = "kaveloWindowKeys";
} // namespace

const std::vector<WindowKey>& WindowKeys::keymap() {
    // Built on the first call and kept, so the returned reference stays valid. Labels are not
    // derived from the key codes: rebinding an action means changing both.
    static const std::vector<WindowKey> keys = {
        {WindowAction::ToggleFullscreen,
         {Qt::Key_F11},
         QStringLiteral("F11"),
         QStringLiteral("全画面表示の切り替え（ダブルクリックでも）")},
        {WindowAction::LeaveFullscreen,
         {Qt::Key_Escape},
         QStringLiteral("Esc"),
         QStringLiteral("全画面表示を終える")},
        {WindowAction::Flip, {Qt::Key_M}, QStringLiteral("M"), QStringLiteral("左右反転（鏡のように映す）")},
        {WindowAction::Rotate, {Qt::Key_R}, QStringLiteral("R"), QStringLiteral("右に90°回転")},
        {WindowAction::Freeze,
         {Qt::Key_Space, Qt::Key_PageDown},
         QStringLiteral("Space / PageDown"),
         QStringLiteral("一時停止・再開（通話は続きます）")},
        {WindowAction::Snapshot,
         {Qt::Key_S, Qt::Key_PageUp},
         QStringLiteral("S / PageUp"),
         QStringLiteral("表示中の映像をピクチャフォルダにPNGで保存")},
        {WindowAction::CycleDelay,
         {Qt::Key_D},
         QStringLiteral("D"),
         QStringLiteral("遅延表示の切り替え（オフ・3・5・10・20秒）")},
        {WindowAction::ToggleInfo,
         {Qt::Key_I},
         QStringLiteral("I"),
         QStringLiteral("受信情報の表示・非表示")},
        {WindowAction::ShowKeys,
         {Qt::Key_F1, Qt::Key_Question},
         QStringLiteral("F1 / ?"),
         QStringLiteral("この一覧の表示・非表示")},
    };
    return keys;
}

// Holding a key down acts once, since repeats are dropped. Ctrl+S yields nothing, while Shift+M
// still gives Flip.
std::optional<WindowAction> WindowKeys::actionFor(const QKeyEvent& event) {
    // Shift is allowed: "?" needs it on most layouts.
    if (event.isAutoRepeat() ||
        (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return std::nullopt;
    // The first matching row wins, so a key listed in two rows would only reach the earlier one.
    for (const WindowKey& row : keymap())
        if (std::find(row.keys.begin(), row.keys.end(), event.key()) != row.keys.end())
            return row.action;
    return std::nullopt;
}

WindowKeys::WindowKeys(QWidget& window) : QObject(&window), _window(window) {
    // Stored as a plain QObject pointer, the type of() must ask for when reading it back.
    _window.setProperty(kWindowProperty, QVariant::fromValue<QObject*>(this));
    // Before any widget: a focused button would take Space, a slider the page keys.
    qApp->installEventFilter(this);
}

WindowKeys::~WindowKeys() {
    qApp->removeEventFilter(this);
    _window.setProperty(kWindowProperty, QVariant());
}

WindowKeys* WindowKeys::of(const QWidget* widget) {
    if (!widget)
        return nullptr;
    // Without the property the variant converts to a null pointer, and the cast passes that on.
    return qobject_cast<WindowKeys*>(widget->window()->property(kWindowProperty).value<QObject*>());
}

WindowKeys& WindowKeys::forWindow(QWidget& widget) {
    if (WindowKeys* keys = of(&widget))
        return *keys;
    // Not leaked: the constructor makes the window its parent.
    return *new WindowKeys(*widget.window());
}

void WindowKeys::addHandler(WindowAction action, QObject* owner, Handler handler) {
    // Once per owner: its handlers go with it.
    if (std::none_of(_handlers.begin(), _handlers.end(),
                     [owner](const Entry& entry) { return entry.owner == owner; }))
        connect(owner, &QObject::destroyed, this, [this] {
            // Qt clears QPointers before it emits destroyed, so the dying owner's entries already
            // read as null here.
            std::erase_if(_handlers, [](const Entry& entry) { return entry.owner.isNull(); });
        });
    _handlers.push_back({action, owner, std::move(handler)});
}

void WindowKeys::removeHandlers(QObject* owner) {
    std::erase_if(_handlers, [owner](const Entry& entry) { return entry.owner == owner; });
}

bool WindowKeys::trigger(WindowAction action) {
    std::erase_if(_handlers, [](const Entry& entry) { return entry.owner.isNull(); });
    // Newest first; a handler may add or remove handlers, so work on a copy.
    const std::vector<Entry> handlers = _handlers;
    // The owner is checked again at each step because a handler that ran earlier in this loop may
    // have destroyed it.
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
        if (it->action == action && it->owner && it->handler())
            return true;
    return false;
}

bool WindowKeys::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees events for the whole application, so other windows, dialogs included, are
    // left alone here. The type check must also come before the key event cast below.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType() ||
        static_cast<QWidget*>(watched)->window() != &_window)
        return false;
    const std::optional<WindowAction> action = actionFor(*static_cast<QKeyEvent*>(event));
    if (!action)
        return false;
    if (trigger(*action))
        return true;
    // Space (freeze before the first frame, say) must not press the button that has the focus.
    return qobject_cast<QPushButton*>(watched) || qobject_cast<QToolButton*>(watched);
}

} // namespace ui
