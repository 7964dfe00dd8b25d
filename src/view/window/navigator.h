#pragma once
// The window's stack of pages. Each page gets a title bar; pages above the root also get a back
// control there. Popping a page deletes it (deleteLater): that is the page's disposal.

#include <QPointer>
#include <QString>
#include <QWidget>

class QStackedWidget;

namespace ui {

class Navigator : public QWidget {
    Q_OBJECT
  public:
    explicit Navigator(QWidget* parent = nullptr);

    // Shows `page` on top under `title`; the navigator takes ownership. `trailing`, if given, sits
    // at the trailing end of the page's title bar (the root's menu button, for one).
    void push(QWidget* page, const QString& title, QWidget* trailing = nullptr);
    // Removes the top page unless it is the root. The page is deleted on a later event-loop turn.
    void pop();
    // Removes `page` only if it is the top page (and not the root); true if it did.
    bool pop(QWidget* page);

    QWidget* top() const;
    // The title bar above `page` (a page of this navigator), or nullptr.
    QWidget* titleBar(const QWidget* page) const;
    // Number of pages, root included.
    int depth() const;

    // The navigator that holds `widget` (walking up its parents), or nullptr.
    static Navigator* of(const QWidget* widget);

  signals:
    // The top page changed (after a push or a pop).
    void topChanged(QWidget* top);
    // `page` has left the stack and will be deleted.
    void popped(QWidget* page);

  private:
    QWidget* _makeFrame(QWidget* page, const QString& title, QWidget* trailing, bool withBack);

    QStackedWidget* _stack = nullptr;
};

} // namespace ui
