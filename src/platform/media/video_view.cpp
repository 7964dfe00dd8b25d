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
        // A queued notice becomes one repaint; Qt folds several update() calls into one paint.
        connect(_renderer, &VideoRenderer::frameAvailable, this, qOverload<>(&QWidget::update));
        connect(_renderer, &VideoRenderer::sizeChanged, this, qOverload<>(&QWidget::update));
    }
    update();
}

void VideoView::setMirror(bool mirror) {
    _mirror = mirror;
    update();
}

void VideoView::setRotation(int degrees) {
    _rotation = ((degrees / 90) % 4 + 4) % 4 * 90;
    update();
}

void VideoView::setFrozenFrame(const QImage& frame) {
    // A deep copy: a renderer's frame may share pixels that its next frame reuses.
    _frozenFrame = frame.copy();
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
    if (!hasPicture || width() <= 0 || height() <= 0)
        return {};
    const double ratio = aspectRatio();
    double w = width();
    double h = w / ratio;
    if (h > height()) {
        h = height();
        w = h * ratio;
    }
    return QRectF((width() - w) / 2.0, (height() - h) / 2.0, w, h);
}

void VideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (_backgroundColor.alpha() > 0)
        painter.fillRect(rect(), _backgroundColor);

    const QRectF target = pictureRect();
    if (target.isEmpty())
        return;
    const QImage frame = frozen() ? _frozenFrame : _renderer->latestFrame();
    if (frame.isNull())
        return;

    painter.setRenderHint(QPainter::SmoothPixmapTransform, _filterQuality == FilterQuality::High);
    // Draw around the centre so that mirroring and rotation keep the picture in place.
    painter.translate(target.center());
    if (_mirror)
        painter.scale(-1, 1);
    const int rotation = _shownRotation();
    painter.rotate(rotation);
    const bool sideways = rotation == 90 || rotation == 270;
    const QSizeF unrotated = sideways ? QSizeF(target.height(), target.width()) : target.size();
    painter.drawImage(QRectF(QPointF(-unrotated.width() / 2.0, -unrotated.height() / 2.0), unrotated), frame);

    ++_framesPainted;
    emit framePainted(frame);
}

} // namespace media
