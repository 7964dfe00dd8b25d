/*
 * Turns a text into a QR symbol and paints it centred in the widget. setText() encodes once and
 * keeps the result as an image with one pixel per module, so that paintEvent() only has to scale
 * it. Text, symbol and image change together; without a symbol nothing is painted.
 */
#include "view/server_launch/pairing_qr_code.h"

#include <QImage>
#include <QPainter>

#include <qrencode.h>

#include <cmath>

PairingQrCode::PairingQrCode(QWidget* parent) : QWidget(parent) {
    setAccessibleName(QStringLiteral("qr code"));
    setAttribute(Qt::WA_TranslucentBackground);
}

std::optional<PairingQrCode::Symbol> PairingQrCode::encode(const QByteArray& bytes) {
    // Version 0 lets the library pick the smallest version that holds the data at this level.
    QRcode* code = QRcode_encodeData(
        int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_L);
    // Null means the library made no symbol, for instance because the data is too long.
    if (!code)
        return std::nullopt;
    Symbol symbol;
    symbol.version = code->version;
    symbol.width = code->width;
    symbol.dark.resize(size_t(code->width) * size_t(code->width));
    // libqrencode uses one byte per module; only the lowest bit says dark or light, so the rest is
    // masked off. The copy must be finished before QRcode_free().
    for (size_t i = 0; i < symbol.dark.size(); ++i)
        symbol.dark[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return symbol;
}

void PairingQrCode::setText(std::optional<QString> text) {
    // Callers may set the same text repeatedly, as each rebuild of the panel does; this skips the
    // encoding and repaint.
    if (text == _text)
        return;
    _text = std::move(text);
    _symbol = _text ? encode(_text->toUtf8()) : std::nullopt;
    _modules = QImage();
    if (_symbol) {
        _modules = QImage(_symbol->width, _symbol->width, QImage::Format_ARGB32);
        _modules.fill(Qt::transparent);
        for (int y = 0; y < _symbol->width; ++y)
            for (int x = 0; x < _symbol->width; ++x)
                if (_symbol->dark[size_t(y) * size_t(_symbol->width) + size_t(x)])
                    _modules.setPixel(x, y, qRgba(0, 0, 0, 255));
    }
    update();
}

void PairingQrCode::paintEvent(QPaintEvent*) {
    if (!_symbol)
        return;
    const double freeSide = std::min(width(), height()) - 2.0 * kMargin;
    if (freeSide <= 0)
        return;
    // Module edge rounded to the nearest half unit; the symbol sits in the middle of the box.
    const double moduleEdge = std::max(0.5, std::round(freeSide / _symbol->width * 2.0) / 2.0);
    // Example: a box of 432 leaves 412; for 45 modules that is 9.16 each, rounded to 9.0, so the
    // side is 405 and the offset 13.5.
    const double side = moduleEdge * _symbol->width;
    const QRectF target((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target, _modules);
}
