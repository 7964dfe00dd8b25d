#pragma once
// Below the pairing panel: one small button, "ブラウザで接続する", that opens in place a second QR code with
// the phone page's URL (https://<address>:<port>/#<pairing secret>), the URL as text, and three steps for a
// phone browser, certificate warning included. The phone app's QR code above stays as it is. Each panel
// draws a new pairing secret; the page presents it to the server, which then knows that page as paired.

#include <QString>
#include <QWidget>

#include <optional>

class IPAddressInfo;
class PairingQrCode;
class QLabel;
class QPushButton;

class BrowserPairingPanel : public QWidget {
    Q_OBJECT
  public:
    BrowserPairingPanel(IPAddressInfo& addressInfo, quint16 port, QWidget* parent = nullptr);

    // "https://<address>:<port>/#<pairing secret>", or nothing while no address is known.
    std::optional<QString> pageUrl() const;
    // Drawn when the panel is made; the call screen hands it to the server.
    const QString& pairingSecret() const { return _pairingSecret; }

    QPushButton* openButton() const { return _openButton; }
    QWidget* details() const { return _details; }
    PairingQrCode* qrCode() const { return _qrCode; }
    QLabel* urlLabel() const { return _urlLabel; }
    QLabel* stepsLabel() const { return _stepsLabel; }

  private:
    void _update();

    IPAddressInfo& _addressInfo;
    const quint16 _port;
    const QString _pairingSecret;
    QPushButton* _openButton = nullptr;
    QWidget* _details = nullptr;
    PairingQrCode* _qrCode = nullptr;
    QLabel* _urlLabel = nullptr;
    QLabel* _stepsLabel = nullptr;
};
