#pragma once
// The pairing panel's visible content: the instruction, the QR code of "<address>-<token>", and the
// button back to the home screen. Each build asks the address model for the next discovery while
// the panel is on screen, and every change of the model builds it again. In unattended mode the
// button needs a long press (2 s): a passer-by's tap on a touch screen must not close the mirror.

#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>

class IPAddressInfo;
class PairingQrCode;
class QLabel;
class QPushButton;

class ChildWidget : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kLongPress{2000};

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
    void _goBack();

    IPAddressInfo& _addressInfo;
    QLabel* _instruction = nullptr;
    PairingQrCode* _qrCode = nullptr;
    QPushButton* _backButton = nullptr;
    int _buildCount = 0;
    // Runs out while the button is held down long enough (unattended mode).
    QTimer _longPress;
};
