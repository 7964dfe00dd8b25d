/*
 * Lays out a flat button at the left of a fixed-height menu entry and splits clicks in two: the
 * button runs the given callback and closes the menu around it, while a release elsewhere on the
 * entry emits chosen().
 */
#include "view/ui/lisence_lists.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>

namespace {
// A popup menu grabs the input while open, so it cannot stay open beneath the page it opened.
void closeEnclosingMenu(QWidget* widget) {
    // Starts at the widget itself and climbs to the nearest QMenu; without one, nothing happens.
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* menu = qobject_cast<QMenu*>(w)) {
            menu->close();
            return;
        }
    }
}
} // namespace

LisenceLists::LisenceLists(std::function<void(QWidget* from)> openLicenses, QWidget* parent)
    : QWidget(parent), _openLicenses(std::move(openLicenses)) {
    setFixedHeight(48);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 16, 0);
    _button = new QPushButton(QStringLiteral("ライセンス一覧を表示"), this);
    _button->setObjectName(QStringLiteral("lisenceListsButton"));
    _button->setFlat(true);
    _button->setCursor(Qt::PointingHandCursor);
    _button->setStyleSheet(QStringLiteral(
        "QPushButton { color: black; border: none; padding: 6px 8px; text-align: left; font-size: 15px; }"
        "QPushButton:hover { background: rgba(0, 0, 0, 0.08); }"));
    row->addWidget(_button);
    row->addStretch(1);
    connect(_button, &QPushButton::clicked, this, [this] {
        if (_openLicenses)
            _openLicenses(this);
        closeEnclosingMenu(this);
    });
}

void LisenceLists::mouseReleaseEvent(QMouseEvent* event) {
    // Dragging off the entry before letting go cancels the choice. The event is accepted either
    // way, so it does not travel on to the parent.
    if (rect().contains(event->position().toPoint()))
        emit chosen();
    event->accept();
}
