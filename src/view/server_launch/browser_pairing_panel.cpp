/*
 * Offers a button that gives way to a QR code, the same address as text, and the steps for opening
 * it in a phone's browser. The address is put together in pageUrl() from the PC's current IP
 * address, the port and a secret made once per panel. _update() passes it to both the code and the
 * label, at construction and again whenever IPAddressInfo reports a change.
 */
#include "view/server_launch/browser_pairing_panel.h"

#include "models/logic/ip_address_info.h"
#include "view/server_launch/pairing_qr_code.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QVBoxLayout>

namespace {

constexpr int kQrSide = 200;

QString steps() {
    return QStringLiteral("1. "
                          "スマートフォンをこのPCと同じネットワークにつなぎ、カメラでこのQRコードを読み取って"
                          "ブラウザで開きます。<br>"
                          "2. 初回だけ証明書の警告が出ます（このPCの証明書です）。"
                          "Android（Chrome）：「詳細設定」→「… にアクセスする（安全ではありません）」。"
                          "iPhone（Safari）：「詳細を表示」→「このWebサイトを閲覧」→「Webサイトを閲覧」。<br>"
                          "3. カメラの使用を許可すると、この画面に映像が映ります。");
}

// 32 bytes from the system's generator, base64url without padding: 43 characters that need no escaping.
QString newPairingSecret() {
    // May start uninitialized because the loop overwrites each byte. bounded(256) excludes its
    // limit, giving 0 to 255.
    QByteArray bytes(32, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

// The secret stays the same when the address changes, while a new panel gets a new one.
// `addressInfo` is kept by reference and must outlive the panel.
BrowserPairingPanel::BrowserPairingPanel(IPAddressInfo& addressInfo, quint16 port, QWidget* parent)
    : QWidget(parent), _addressInfo(addressInfo), _port(port), _pairingSecret(newPairingSecret()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    _openButton = new QPushButton(QStringLiteral("ブラウザで接続する"), this);
    _openButton->setFlat(true);
    _openButton->setFocusPolicy(Qt::NoFocus); // the mirror's keys must never press it
    layout->addWidget(_openButton, 0, Qt::AlignHCenter);

    _details = new QWidget(this);
    auto* detailsLayout = new QHBoxLayout(_details);
    detailsLayout->setContentsMargins(0, 0, 0, 0);
    _qrCode = new PairingQrCode(_details);
    _qrCode->setAccessibleName(QStringLiteral("browser qr code"));
    _qrCode->setFixedSize(kQrSide, kQrSide);
    detailsLayout->addWidget(_qrCode, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    _urlLabel = new QLabel(_details);
    _urlLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont urlFont = _urlLabel->font();
    urlFont.setPixelSize(18);
    urlFont.setBold(true);
    _urlLabel->setFont(urlFont);
    texts->addWidget(_urlLabel);
    _stepsLabel = new QLabel(steps(), _details);
    // The steps are separated by <br>, which plain text would show literally.
    _stepsLabel->setTextFormat(Qt::RichText);
    _stepsLabel->setWordWrap(true);
    _stepsLabel->setMaximumWidth(520);
    texts->addWidget(_stepsLabel);
    texts->addStretch();
    detailsLayout->addLayout(texts);
    _details->hide();
    layout->addWidget(_details, 0, Qt::AlignHCenter);

    // Shown in place of the button; the phone app's code above is left untouched.
    connect(_openButton, &QPushButton::clicked, this, [this] {
        // One way only: nothing in this class brings the button back.
        _openButton->hide();
        _details->show();
    });
    connect(&_addressInfo, &IPAddressInfo::changed, this, &BrowserPairingPanel::_update);
    // The signal reports only later changes, so an address already known has to be shown here.
    _update();
}

std::optional<QString> BrowserPairingPanel::pageUrl() const {
    // Without an address there is no URL: _update() then hands the code an empty optional and the
    // label shows its waiting text.
    if (!_addressInfo.ipAddress)
        return std::nullopt;
    // After "#": browsers never send the fragment in a request, so it stays out of every request log.
    return QStringLiteral("https://%1:%2/#%3").arg(*_addressInfo.ipAddress).arg(_port).arg(_pairingSecret);
}

void BrowserPairingPanel::_update() {
    const auto url = pageUrl();
    _qrCode->setText(url);
    _urlLabel->setText(url.value_or(QStringLiteral("このPCのアドレスを確認しています…")));
}
