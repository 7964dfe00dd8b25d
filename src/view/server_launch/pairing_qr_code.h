#pragma once
// The pairing panel's QR code: the text as one byte-mode segment (UTF-8), error correction level L,
// the smallest version that holds it; black modules on a transparent background inside a 10-unit
// margin, drawn without seams. Nothing is drawn while there is no text.

#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class PairingQrCode : public QWidget {
    Q_OBJECT
  public:
    struct Symbol {
        int version = 0;
        int width = 0;          // modules per side
        std::vector<bool> dark; // row-major, width * width
    };

    explicit PairingQrCode(QWidget* parent = nullptr);

    void setText(std::optional<QString> text);
    std::optional<QString> text() const { return _text; }
    const std::optional<Symbol>& symbol() const { return _symbol; }

    // Nothing when the text does not fit any version.
    static std::optional<Symbol> encode(const QByteArray& bytes);

    static constexpr int kMargin = 10;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<QString> _text;
    std::optional<Symbol> _symbol;
    QImage _modules; // one pixel per module, scaled up without smoothing when painted
};
