#include "platform/media/video_view.h"

#include <QPainter>

namespace media {

VideoView::VideoView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void VideoView::setRenderer(VideoRenderer* renderer) {
    if (_renderer == renderer)
        return;
    if (_renderer)
        disconnect(_renderer, nullptr, this, nullptr);
    _renderer = renderer;
    if (_renderer) {
        connect(_renderer, &VideoRenderer::frameAvailable, this, &VideoView::showNewFrame);
        connect(_renderer, &VideoRenderer::sizeChanged, this, [this] {
            requestFrameSize();
            update();
        });
    }
    _requestedSize = {};
    requestFrameSize();
    update();
}

// A new frame is painted and flushed at once rather than on a later turn of the event loop. The
// view under a twin leaves it to the twin: painting the twin paints everything beneath it. Only
// the picture's rectangle changes from frame to frame, so only it is painted and flushed: the
// darkened bands around it, and the widgets beneath them, stay as they are. A change of the
// picture's rectangle (size, rotation) comes with a full update.
void VideoView::showNewFrame() {
    if (!_paintsPicture || frozen() || !isVisible())
        return;
    const QRect picture = pictureRect().toAlignedRect();
    if (picture.isEmpty())
        repaint();
    else
        repaint(picture);
}

void VideoView::setPaintsPicture(bool paints) {
    _paintsPicture = paints;
    _requestedSize = {};
    requestFrameSize();
    update();
}

void VideoView::setMirror(bool mirror) {
    _mirror = mirror;
    update();
}

void VideoView::setRotation(int degrees) {
    _rotation = ((degrees / 90) % 4 + 4) % 4 * 90;
    requestFrameSize();
    update();
}

void VideoView::setFrozenFrame(const QImage& frame) {
    // Shared, not copied: the caller gives an image of its own (VideoRenderer::snapshotFrame()),
    // and the two stacked views hold the same pixels.
    _frozenFrame = frame;
    _frozenRendererRotation = _renderer ? _renderer->rotation() : 0;
    update();
}

int VideoView::_shownRotation() const {
    const int own = frozen() ? _frozenRendererRotation : (_renderer ? _renderer->rotation() : 0);
    return (own + _rotation) % 360;
}

QImage VideoView::orientedFrame(const QImage& frame, int rotation, bool mirror) {
    QImage oriented = rotation % 360 == 0 ? frame : frame.transformed(QTransform().rotate(rotation % 360));
    return mirror ? oriented.mirrored(true, false) : oriented;
}

void VideoView::setFilterQuality(FilterQuality quality) {
    _filterQuality = quality;
    update();
}

void VideoView::setBackgroundColor(const QColor& color) {
    _backgroundColor = color;
    update();
}

double VideoView::aspectRatio() const {
    const QSize size = frozen()    ? _frozenFrame.size()
                       : _renderer ? QSize(_renderer->videoWidth(), _renderer->videoHeight())
                                   : QSize();
    if (size.width() <= 0 || size.height() <= 0)
        return 1.0;
    const double ratio = double(size.width()) / double(size.height());
    const int rotation = _shownRotation();
    return rotation == 90 || rotation == 270 ? 1.0 / ratio : ratio;
}

QRectF VideoView::pictureRect() const {
    const bool hasPicture = frozen() || (_renderer && _renderer->srcObject());
    if (!hasPicture)
        return {};
    return fit(aspectRatio());
}

QRectF VideoView::fit(double ratio) const {
    if (width() <= 0 || height() <= 0)
        return {};
    double w = width();
    double h = w / ratio;
    if (h > height()) {
        h = height();
        w = h * ratio;
    }
    return QRectF((width() - w) / 2.0, (height() - h) / 2.0, w, h);
}

void VideoView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    requestFrameSize();
}

// Asks for the renderer's frames at the size of the picture on screen before it is turned, once
// the received size is known; the view on top asks for both twins.
void VideoView::requestFrameSize() {
    if (!_renderer || !_paintsPicture || _renderer->videoWidth() <= 0 || _renderer->videoHeight() <= 0)
        return;
    const int rotation = (_renderer->rotation() + _rotation) % 360;
    const bool sideways = rotation == 90 || rotation == 270;
    const double ratio = double(_renderer->videoWidth()) / double(_renderer->videoHeight());
    const QSize shown = fit(sideways ? 1.0 / ratio : ratio).size().toSize();
    const QSize size = sideways ? shown.transposed() : shown;
    if (size.isEmpty() || size == _requestedSize)
        return;
    _requestedSize = size;
    _renderer->requestFrameSize(size);
}

QRect VideoView::copyRect(const QImage& frame, const QRectF& target) const {
    if (frame.isNull() || frame.hasAlphaChannel() || _mirror || _shownRotation() != 0 ||
        frame.size() != target.size().toSize())
        return {};
    const QPointF centre = target.center();
    return QRect(QPoint(qRound(centre.x() - frame.width() / 2.0), qRound(centre.y() - frame.height() / 2.0)),
                 frame.size());
}

void VideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF target = pictureRect();
    const QImage frame = target.isEmpty() ? QImage() : frozen() ? _frozenFrame : _renderer->latestFrame();
    // A frame at the picture's size is copied as it is and covers its rectangle with opaque
    // pixels: the background goes only around it (four bands, no region to allocate).
    const QRect copied = copyRect(frame, target);
    if (_backgroundColor.alpha() > 0) {
        if (copied.isEmpty()) {
            painter.fillRect(rect(), _backgroundColor);
        } else {
            const QRect all = rect();
            painter.fillRect(QRect(all.left(), all.top(), all.width(), copied.top() - all.top()),
                             _backgroundColor);
            painter.fillRect(
                QRect(all.left(), copied.bottom() + 1, all.width(), all.bottom() - copied.bottom()),
                _backgroundColor);
            painter.fillRect(QRect(all.left(), copied.top(), copied.left() - all.left(), copied.height()),
                             _backgroundColor);
            painter.fillRect(
                QRect(copied.right() + 1, copied.top(), all.right() - copied.right(), copied.height()),
                _backgroundColor);
        }
    }
    if (frame.isNull() || !_paintsPicture)
        return;

    if (!copied.isEmpty()) {
        painter.drawImage(copied.topLeft(), frame);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, _filterQuality == FilterQuality::High);
        // Draw around the centre so that mirroring and rotation keep the picture in place.
        painter.translate(target.center());
        if (_mirror)
            painter.scale(-1, 1);
        const int rotation = _shownRotation();
        painter.rotate(rotation);
        const bool sideways = rotation == 90 || rotation == 270;
        const QSizeF unrotated = sideways ? QSizeF(target.height(), target.width()) : target.size();
        painter.drawImage(QRectF(QPointF(-unrotated.width() / 2.0, -unrotated.height() / 2.0), unrotated),
                          frame);
    }

    ++_framesPainted;
    emit framePainted(frame);
}

} // namespace media
