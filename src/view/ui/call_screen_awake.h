#pragma once
// Keeps the display awake while the call screen is the page on show, and hands the hold back as
// soon as another page (the home screen, after a call) is on top. People watch the mirror
// without touching mouse or keyboard, so the system's idle timer would blank it mid-call.

#include "platform/display/screen_awake_inhibitor.h"

#include <QObject>

#include <memory>

namespace ui {

class Navigator;

class CallScreenAwake : public QObject {
    Q_OBJECT
  public:
    static inline const QString kReason = QStringLiteral("デジタル姿見を表示中");

    CallScreenAwake(Navigator& navigator, std::unique_ptr<display::ScreenAwakeInhibitor> inhibitor,
                    QObject* parent = nullptr);
    ~CallScreenAwake() override;

    display::ScreenAwakeInhibitor& inhibitor() const { return *_inhibitor; }

  private:
    void _follow(QWidget* top);

    std::unique_ptr<display::ScreenAwakeInhibitor> _inhibitor;
};

} // namespace ui
