#pragma once
// The pairing panel's visible content: the instruction, the QR code of "<address>-<token>", and the
// button back to the home screen. Each build asks the address model for the next discovery while
// the panel is on screen, and every change of the model builds it again.

#include <QString>
#include <QWidget>

class IPAddressInfo;
class PairingQrCode;
class QLabel;
class QPushButton;

class ChildWidget : public QWidget {
    Q_OBJECT
  public:
    explicit ChildWidget(IPAddressInfo& addressInfo, QWidget* parent = nullptr);

    const QString pairingToken;

    // "<address>-<token>", or nothing while no address is known (no QR code is drawn then).
    std::optional<QString> qrText() const;
    PairingQrCode* qrCode() const { return _qrCode; }
    QPushButton* backButton() const { return _backButton; }
    int buildCount() const { return _buildCount; }

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _build();
    void _resizeQrBox();

    IPAddressInfo& _addressInfo;
    QLabel* _instruction = nullptr;
    PairingQrCode* _qrCode = nullptr;
    QPushButton* _backButton = nullptr;
    int _buildCount = 0;
};
