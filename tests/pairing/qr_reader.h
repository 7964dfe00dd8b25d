#pragma once
// Reads the QR code in a picture of the screen with zxing-cpp. The code is drawn without a
// background, so the picture is laid on white first.

#include <QImage>
#include <QPainter>
#include <QString>

#include <ZXing/ReadBarcode.h>

#include <optional>

inline std::optional<QString> readQrCode(const QImage& picture) {
    QImage onWhite(picture.size(), QImage::Format_RGB888);
    onWhite.fill(Qt::white);
    {
        QPainter painter(&onWhite);
        painter.drawImage(0, 0, picture);
    }
    const ZXing::ImageView view(onWhite.constBits(), onWhite.width(), onWhite.height(),
                                ZXing::ImageFormat::RGB, int(onWhite.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    const auto result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid())
        return std::nullopt;
    return QString::fromStdString(result.text());
}
