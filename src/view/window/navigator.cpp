/*
 * Keeps pages in a QStackedWidget, each wrapped by _makeFrame() in a frame with a title bar above
 * the page. The frame carries the page's pointer as a property, which is how top(), pop() and
 * titleBar() get from frame to page. The last widget in the stack is the top page. Signals go out
 * after the stack has changed, so a slot that calls top() already gets the new page.
 */
#include "view/window/navigator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace ui {
namespace {
// Each stacked frame remembers the page it carries, so top() does not depend on layout order.
const char* const kPageProperty = "kaveloNavigatorPage";

QWidget* pageOfFrame(QWidget* frame) {
    return frame ? frame->property(kPageProperty).value<QWidget*>() : nullptr;
}
} // namespace

Navigator::Navigator(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _stack = new QStackedWidget(this);
    layout->addWidget(_stack);
}

void Navigator::push(QWidget* page, const QString& title, QWidget* trailing) {
    // depth() is read before the frame is added: it is 0 for the root, which gets no back control,
    // and 1 for the next page, which does.
    QWidget* frame = _makeFrame(page, title, trailing, depth() > 0);
    _stack->addWidget(frame);
    // Adding a widget to a stack that already shows one does not switch to it.
    _stack->setCurrentWidget(frame);
    emit topChanged(page);
}

void Navigator::pop() {
    if (depth() <= 1)
        return;
    QWidget* frame = _stack->widget(_stack->count() - 1);
    QWidget* page = pageOfFrame(frame);
    // The removed frame was the current one, so the stack now shows the page beneath it.
    _stack->removeWidget(frame);
    frame->hide();
    // Deferred because pop() may be running inside a signal of this very frame, such as its back
    // button's clicked(). It also keeps the page pointer valid for slots directly connected to
    // popped().
    frame->deleteLater();
    emit popped(page);
    emit topChanged(top());
}

bool Navigator::pop(QWidget* page) {
    // A second click on a back control, or a late request from a page that has gone, must not
    // remove the page now on top.
    if (depth() <= 1 || top() != page)
        return false;
    pop();
    return true;
}

QWidget* Navigator::top() const {
    return _stack->count() > 0 ? pageOfFrame(_stack->widget(_stack->count() - 1)) : nullptr;
}

QWidget* Navigator::titleBar(const QWidget* page) const {
    // The search stays with the frame's direct children, so a widget inside the page that is also
    // named "titleBar" is not found.
    for (int i = 0; i < _stack->count(); ++i)
        if (pageOfFrame(_stack->widget(i)) == page)
            return _stack->widget(i)->findChild<QWidget*>(QStringLiteral("titleBar"),
                                                          Qt::FindDirectChildrenOnly);
    return nullptr;
}

int Navigator::depth() const {
    return _stack->count();
}

Navigator* Navigator::of(const QWidget* widget) {
    // The walk starts at the parent, so passing a navigator itself finds an enclosing one or gives
    // nullptr.
    for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto* navigator = qobject_cast<Navigator*>(w))
            return navigator;
    }
    return nullptr;
}

QWidget* Navigator::_makeFrame(QWidget* page, const QString& title, QWidget* trailing, bool withBack) {
    auto* frame = new QWidget;
    frame->setProperty(kPageProperty, QVariant::fromValue(page));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(frame);
    bar->setObjectName(QStringLiteral("titleBar"));
    bar->setFixedHeight(56);
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(
        QStringLiteral("#titleBar { background: #1e6fb8; }"
                       "#titleBar QLabel { color: white; font-size: 20px; }"
                       "#titleBar QToolButton { color: white; border: none; font-size: 24px; }"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 0, 8, 0);
    if (withBack) {
        auto* back = new QToolButton(bar);
        back->setObjectName(QStringLiteral("backButton"));
        back->setText(QStringLiteral("←"));
        back->setToolTip(QStringLiteral("Back"));
        back->setAutoRaise(true);
        back->setFixedSize(44, 44);
        // Keys belong to the mirror (Space freezes): the back control is for the pointer only.
        back->setFocusPolicy(Qt::NoFocus);
        // Names its own page instead of calling the plain pop(), so the click has no effect once
        // that page is no longer on top.
        connect(back, &QToolButton::clicked, this, [this, page] { pop(page); });
        row->addWidget(back);
    }
    auto* titleLabel = new QLabel(title, bar);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    // The stretch gives the title the spare width and pushes the trailing widget to the end of the
    // bar.
    row->addWidget(titleLabel, 1);
    if (trailing) {
        // The bar becomes the owner, so the trailing widget is deleted along with the page's
        // frame.
        trailing->setParent(bar);
        row->addWidget(trailing);
    }
    column->addWidget(bar);

    page->setParent(frame);
    // The page takes all the height that the fixed 56-pixel bar leaves.
    column->addWidget(page, 1);
    return frame;
}

} // namespace ui
