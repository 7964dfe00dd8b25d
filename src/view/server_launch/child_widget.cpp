/*
 * Shows the pairing QR code and keeps it in step with the address model. The model's change signal
 * and each showing lead to _build(), which sizes the code, sets its text and, while visible,
 * starts another discovery; a change that this brings leads to _build() again. The token is drawn
 * once per widget, so a new address alters the code but not the secret.
 */
#include "view/server_launch/child_widget.h"

#include "models/choices/unattended_choice.h"
#include "models/logic/ip_address_info.h"
#include "platform/diagnostics/async_report.h"
#include "view/server_launch/pairing_qr_code.h"
#include "view/server_launch/pairing_token.h"
#include "view/window/navigator.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

ChildWidget::ChildWidget(IPAddressInfo& addressInfo, QWidget* parent)
    : QWidget(parent), pairingToken(generateRandomString()), _addressInfo(addressInfo) {
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignHCenter);

    _instruction =
        new QLabel(QStringLiteral("スマートフォン版の専用アプリでQRコードを読み取って下さい"), this);
    QFont font = _instruction->font();
    font.setPixelSize(20);
    _instruction->setFont(font);
    _instruction->setAlignment(Qt::AlignCenter);
    layout->addWidget(_instruction, 0, Qt::AlignHCenter);

    _qrCode = new PairingQrCode(this);
    layout->addWidget(_qrCode, 0, Qt::AlignHCenter);

    _backButton = new QPushButton(QStringLiteral("TOP画面に戻る"), this);
    _backButton->setFocusPolicy(Qt::NoFocus); // the mirror's keys must never press it
    layout->addWidget(_backButton, 0, Qt::AlignHCenter);
    _longPress.setSingleShot(true);
    _longPress.setInterval(kLongPress);
    connect(&_longPress, &QTimer::timeout, this, &ChildWidget::_goBack);
    // The choice is read once, here. In unattended mode a press starts the timer and a release
    // stops it, so a tap of 300 ms does nothing and a hold of 2000 ms goes back once. clicked
    // stays unconnected then, or every short tap would go back too.
    if (UnattendedChoice::read(*prefs::PreferenceStore::openNow())) {
        connect(_backButton, &QPushButton::pressed, &_longPress, qOverload<>(&QTimer::start));
        connect(_backButton, &QPushButton::released, &_longPress, &QTimer::stop);
    } else {
        connect(_backButton, &QPushButton::clicked, this, &ChildWidget::_goBack);
    }

    connect(&_addressInfo, &IPAddressInfo::changed, this, &ChildWidget::_build);
    _resizeQrBox();
    // Sets a first code without _build(), so no discovery starts before the widget is shown.
    _qrCode->setText(qrText());
}

void ChildWidget::_goBack() {
    if (auto* navigator = ui::Navigator::of(this))
        navigator->pop();
}

std::optional<QString> ChildWidget::qrText() const {
    if (!_addressInfo.ipAddress)
        return std::nullopt;
    return *_addressInfo.ipAddress + QLatin1Char('-') + pairingToken;
}

void ChildWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Installing the same filter again on a later showing does not double it: Qt keeps one entry
    // per filter object.
    if (window())
        window()->installEventFilter(this);
    _build();
}

bool ChildWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window() && event->type() == QEvent::Resize)
        _resizeQrBox();
    return QWidget::eventFilter(watched, event);
}

// The QR box is 40 hundredths of the window's height on each side.
void ChildWidget::_resizeQrBox() {
    const int windowHeight = window() ? window()->height() : height();
    // A window 768 high gives 307.2, rounded to 307; the lower limit keeps the side at 1 or more.
    const int side = std::max(1, int(std::lround(40.0 * windowHeight / 100.0)));
    _qrCode->setFixedSize(side, side);
}

void ChildWidget::_build() {
    ++_buildCount;
    _resizeQrBox();
    _qrCode->setText(qrText());
    // Discoveries run only while the panel is on screen; showing it again resumes them.
    if (!isVisible())
        return;
    _addressInfo.isChecking = false;
    diagnostics::startWithoutWaiting(_addressInfo.initConnectivity(),
                                     QStringLiteral("IPAddressInfo.initConnectivity"));
}
