#pragma once
// The type of the call screen's page, for the parts of the root that follow it without owning it
// (the display hold, unattended mode, the title bar in fullscreen). They recognise it with
// qobject_cast<CallScreenPage*> and connect to its signals by member pointer, so renaming a signal
// is a compile error rather than a hold or a mode silently switched off. Tests derive small
// stand-in pages from it.

#include <QWidget>

namespace ui {

class CallScreenPage : public QWidget {
    Q_OBJECT
  public:
    explicit CallScreenPage(QWidget* parent = nullptr);
    ~CallScreenPage() override;

    // A call is up.
    virtual bool callActive() const = 0;

  signals:
    // The screen leaves because its call has ended (the back control and Esc leave without it).
    void leaveRequested();
    // The body changed between the idle body and the in-call body.
    void inCallBodyChanged(bool inCall);
};

} // namespace ui
