#pragma once
// Where the main window was, how large, and whether the user chose fullscreen, kept across starts
// in the application's settings (group "window"). Saved a moment after each change, so that a
// killed process still finds the last placement, and at once on request (the window closing).
// Fullscreen that the application forces (unattended mode) is not a choice and is not kept.

#include <QObject>
#include <QTimer>

class QWidget;

namespace ui {

class WindowPlacement : public QObject {
    Q_OBJECT
  public:
    static inline const QString kGeometryKey = QStringLiteral("window/geometry");
    static inline const QString kFullScreenKey = QStringLiteral("window/fullScreen");
    static constexpr std::chrono::milliseconds kSaveDelay{1000};

    // Restores what is stored onto `window` (nothing when nothing is), then follows its changes.
    explicit WindowPlacement(QWidget& window);

    void save();
    // Makes the window fullscreen without taking that for the user's choice.
    void forceFullScreen();
    // Ends a forced fullscreen: the window goes back to what the user chose.
    void releaseFullScreen();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _restore();

    QWidget& _window;
    QTimer _saveLater;
    // What is stored, then each change of fullscreen not forced.
    bool _fullScreenChosen = false;
    bool _forcingFullScreen = false;
};

} // namespace ui
