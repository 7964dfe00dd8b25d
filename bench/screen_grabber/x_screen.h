#pragma once
// The X display's pixels as they are now, read through the MIT shared-memory extension (XShm):
// the X server copies a rectangle of the root window straight into memory we share with it, so a
// grab costs one round trip and one copy, cheap enough for every tick at 60 Hz or more.

#include <QImage>
#include <QRect>

#include <map>
#include <memory>
#include <optional>
#include <utility>

using Display = struct _XDisplay;

class XScreen {
  public:
    // Opens the display named by $DISPLAY; throws std::runtime_error when it or XShm is missing.
    XScreen();
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    QSize size() const;

    // The largest mapped top-level window whose _NET_WM_PID is `pid`, in screen coordinates.
    std::optional<QRect> windowOfProcess(long pid) const;

    // The pixels of `area` (inside the screen) as 32-bit RGB, valid until the next grab of the
    // same size. An empty image when the grab failed.
    QImage grab(const QRect& area);

  private:
    struct SharedImage;
    SharedImage& imageOfSize(QSize size);

    Display* _display = nullptr;
    std::map<std::pair<int, int>, std::unique_ptr<SharedImage>> _images;
};
