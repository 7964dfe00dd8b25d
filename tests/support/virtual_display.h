#pragma once
// An X display of its own for a test that needs a real window manager: Xvfb on a free display
// number with openbox managing it (fullscreen, window states). DISPLAY points at it while the
// object lives; make it before the QApplication, which must then use the xcb platform. Both
// programs end with the object, and with the test process if that is killed.

#include <QSize>
#include <QString>

#include <sys/types.h>

class VirtualDisplay {
  public:
    explicit VirtualDisplay(QSize size = {1280, 800});
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // True once Xvfb listens and openbox has taken over the display.
    bool ready() const { return _error.isEmpty(); }
    QString error() const { return _error; }
    QString display() const { return _display; } // ":N"
    QSize size() const { return _size; }

  private:
    QSize _size;
    QString _display;
    QString _error;
    QString _marker;
    pid_t _xvfb = -1;
    pid_t _windowManager = -1;
};
