#pragma once
// Paints a VideoRenderer's latest frame: fit "contain" (centred, scaled uniformly to fit inside),
// optionally turned and mirrored, fast or smooth scaling, over a background colour. Shows nothing
// while the renderer has no source. Plain QPainter drawing, so it works without a GPU.
// A frozen view shows the frame it was given instead of the renderer's, until it is thawed.
//
// The view asks the renderer for frames at the size it shows them, so that a frame of that size
// is copied as it is, without a scaling pass, and the background is painted only around it.

#include "platform/media/media_engine.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

namespace media {

class VideoView : public QWidget {
    Q_OBJECT
  public:
    enum class FilterQuality { Low, High };

    explicit VideoView(QWidget* parent = nullptr);

    // The renderer is not owned; it may go away before the view.
    void setRenderer(VideoRenderer* renderer);
    VideoRenderer* renderer() const { return _renderer; }

    // Left to right, on screen: after the turn, so M flips what is seen whatever the rotation.
    void setMirror(bool mirror);
    bool mirror() const { return _mirror; }
    // Clockwise quarter turns in degrees (0, 90, 180, 270), added to the renderer's own rotation.
    void setRotation(int degrees);
    int rotation() const { return _rotation; }
    // The frame to show instead of the renderer's (at the renderer's rotation of the moment);
    // a null image shows the renderer again. Give it an image of its own (snapshotFrame()): the
    // view keeps it as it is, without copying.
    void setFrozenFrame(const QImage& frame);
    bool frozen() const { return !_frozenFrame.isNull(); }

    // `frame` as a view with this rotation (the frame's own plus the view's) and mirror shows it.
    static QImage orientedFrame(const QImage& frame, int rotation, bool mirror);
    void setFilterQuality(FilterQuality quality);
    FilterQuality filterQuality() const { return _filterQuality; }
    void setBackgroundColor(const QColor& color);
    QColor backgroundColor() const { return _backgroundColor; }
    // False for a view that lies exactly under a twin (same renderer, geometry and settings): it
    // paints only its background, around the picture when the twin covers that with opaque
    // pixels, so the screen shows the same pixels while the picture is painted once.
    void setPaintsPicture(bool paints);
    bool paintsPicture() const { return _paintsPicture; }

    // Width over height of the picture as shown: inverted at rotation 90 or 270, 1 while there is no size.
    double aspectRatio() const;
    // Where the picture goes inside the view (fit contain, centred); empty while there is none.
    QRectF pictureRect() const;

    // Frames painted since the view was made.
    quint64 framesPainted() const { return _framesPainted; }

  signals:
    // A frame was just painted (the image shares the renderer's pixels: copy what you keep).
    void framePainted(const QImage& frame);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QRectF fit(double ratio) const;
    // Where a frame that needs neither scaling nor a transform covers the view; empty otherwise.
    QRect copyRect(const QImage& frame, const QRectF& target) const;
    void requestFrameSize();
    void showNewFrame();
    // The renderer's rotation plus the view's, or the frozen one's.
    int _shownRotation() const;

    QPointer<VideoRenderer> _renderer;
    bool _mirror = false;
    int _rotation = 0;
    QImage _frozenFrame;
    int _frozenRendererRotation = 0;
    FilterQuality _filterQuality = FilterQuality::Low;
    QColor _backgroundColor = Qt::transparent;
    bool _paintsPicture = true;
    QSize _requestedSize;
    quint64 _framesPainted = 0;
};

} // namespace media
