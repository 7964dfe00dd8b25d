/*
 * Lays a dimmed sheet with a centred table of keys over the window. The table is built once, in
 * the constructor, from WindowKeys::keymap(), and rows() reads it back from the labels. Opening
 * and closing by key goes through handlers registered with the window's WindowKeys. The sheet is
 * in no layout, so it copies the window's size in toggle() and again whenever the window is
 * resized.
 */
#include "view/window/keys_help_overlay.h"

#include "view/window/window_keys.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace ui {

KeysHelpOverlay::KeysHelpOverlay(QWidget& window) : QWidget(&window), _window(window) {
    setObjectName(QStringLiteral("keysHelp"));
    auto* outer = new QVBoxLayout(this);
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("keysHelpPanel"));
    // A plain QWidget does not paint a style sheet's background without this attribute.
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(QStringLiteral("#keysHelpPanel { background: white; border-radius: 8px; }"
                                        "QLabel { font-size: 18px; color: black; }"));
    outer->addWidget(panel, 0, Qt::AlignCenter);

    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(32, 24, 32, 24);
    auto* title = new QLabel(kTitle, panel);
    title->setStyleSheet(QStringLiteral("QLabel { font-size: 22px; font-weight: 700; }"));
    column->addWidget(title);
    _grid = new QGridLayout;
    _grid->setHorizontalSpacing(24);
    _grid->setVerticalSpacing(8);
    int row = 0;
    for (const WindowKey& key : WindowKeys::keymap()) {
        auto* label = new QLabel(key.keyLabel, panel);
        label->setStyleSheet(QStringLiteral("QLabel { font-weight: 700; }"));
        _grid->addWidget(label, row, 0);
        _grid->addWidget(new QLabel(key.description, panel), row, 1);
        ++row;
    }
    column->addLayout(_grid);

    // Without an explicit hide() the sheet would appear together with the window when that is
    // first shown.
    hide();
    _window.installEventFilter(this);

    auto& keys = WindowKeys::forWindow(_window);
    keys.addHandler(WindowAction::ShowKeys, this, [this] {
        toggle();
        return true;
    });
    // Asked before the window's own Esc (leave fullscreen): Esc first closes the list.
    keys.addHandler(WindowAction::LeaveFullscreen, this, [this] {
        // isHidden() tells the sheet's own state, whether or not the window itself is visible.
        // Declining while closed leaves Esc to the other handlers.
        if (isHidden())
            return false;
        hide();
        return true;
    });
}

void KeysHelpOverlay::toggle() {
    if (isHidden()) {
        setGeometry(_window.rect());
        // Widgets added to the window after this one would otherwise lie above it.
        raise();
        show();
    } else {
        hide();
    }
}

QList<QPair<QString, QString>> KeysHelpOverlay::rows() const {
    QList<QPair<QString, QString>> shown;
    // Relies on the constructor filling both columns of each row: itemAtPosition() returns null
    // for an empty cell.
    for (int row = 0; row < _grid->rowCount(); ++row) {
        auto* key = qobject_cast<QLabel*>(_grid->itemAtPosition(row, 0)->widget());
        auto* what = qobject_cast<QLabel*>(_grid->itemAtPosition(row, 1)->widget());
        shown.append({key->text(), what->text()});
    }
    return shown;
}

bool KeysHelpOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &_window && event->type() == QEvent::Resize)
        setGeometry(_window.rect());
    return QWidget::eventFilter(watched, event);
}

void KeysHelpOverlay::mousePressEvent(QMouseEvent* event) {
    hide();
    // Presses on the panel and its labels arrive here as well, since those do not handle them;
    // accepting keeps the press from the window below.
    event->accept();
}

void KeysHelpOverlay::paintEvent(QPaintEvent*) {
    // Alpha 160 of 255 is about 63 percent black, so the page stays visible behind the panel.
    QPainter(this).fillRect(rect(), QColor(0, 0, 0, 160));
}

} // namespace ui
