/*
 * Builds the entry to the call screen and ties it to the server program. Showing the widget hooks
 * it to its window, asks the launcher to make sure the program runs, and sizes everything; later
 * resizes of that window reach it through the event filter. The launcher's failure text flows back
 * by signal into the label under the button. A click has the factory make a call screen, which is
 * pushed onto the enclosing navigator.
 */
#include "view/server_launch/connection_button.h"

#include "view/server_launch/server_launcher.h"
#include "view/src/utils/size_config.h"
#include "view/src/utils/turn.h"
#include "view/window/asset_path.h"
#include "view/window/navigator.h"

#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {
const QString kCaption = QStringLiteral("ＱＲコードを表示する");
const QString kIconAsset = QStringLiteral("images/QRshow.png");
} // namespace

ConnectionButton::ConnectionButton(ServerLauncher& serverLauncher, CallScreenFactory callScreenFactory,
                                   QWidget* parent)
    : QWidget(parent), _host(turn::loopbackHost()), _serverLauncher(serverLauncher),
      _callScreenFactory(std::move(callScreenFactory)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSizeConstraint(QLayout::SetFixedSize); // only as tall as its content

    _caption = new QLabel(kCaption, this);
    _caption->setObjectName(QStringLiteral("connectionCaption"));
    _caption->setAlignment(Qt::AlignCenter);
    column->addWidget(_caption, 0, Qt::AlignHCenter);

    _box = new QWidget(this);
    _box->setObjectName(QStringLiteral("connectionBox"));
    auto* boxLayout = new QVBoxLayout(_box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    _imageButton = new QToolButton(_box);
    _imageButton->setObjectName(QStringLiteral("connectionImageButton"));
    _imageButton->setIcon(QIcon(ui::assetPath(kIconAsset)));
    _imageButton->setAutoRaise(true);
    _imageButton->setCursor(Qt::PointingHandCursor);
    _imageButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    boxLayout->addWidget(_imageButton);
    column->addWidget(_box, 0, Qt::AlignHCenter);

    _serverProblem = new QLabel(this);
    _serverProblem->setObjectName(QStringLiteral("serverProblem"));
    _serverProblem->setAlignment(Qt::AlignCenter);
    column->addWidget(_serverProblem, 0, Qt::AlignHCenter);
    const auto showProblem = [this](const QString& failure) {
        _serverProblem->setText(failure);
        _serverProblem->setVisible(!failure.isEmpty());
    };
    // The signal comes only when the text changes, so a failure already present must be shown once
    // by hand. A new start clears the text, and the empty string then hides the label.
    showProblem(_serverLauncher.failure());
    connect(&_serverLauncher, &ServerLauncher::failureChanged, this, showProblem);

    connect(_imageButton, &QToolButton::clicked, this, &ConnectionButton::openCallScreen);
}

void ConnectionButton::openCallScreen() {
    ui::Navigator* navigator = ui::Navigator::of(this);
    // Without a navigator above this widget, or with an empty factory, a click does nothing; the
    // factory may also return null, and then nothing is pushed.
    if (!navigator || !_callScreenFactory)
        return;
    if (QWidget* callScreen = _callScreenFactory(_host))
        navigator->push(callScreen, QStringLiteral("デジタル姿見 カベロ"));
}

void ConnectionButton::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Follow the window's size from now on.
    if (window() != _watchedWindow) {
        // The widget can be moved to another window, so the filter leaves the old one first;
        // otherwise resizes there would still arrive. _watchedWindow is a QPointer and turns null
        // by itself if that window was destroyed.
        if (_watchedWindow)
            _watchedWindow->removeEventFilter(this);
        _watchedWindow = window();
        _watchedWindow->installEventFilter(this);
    }
    // Start the server program on the first showing, and again only if it has ended since.
    _serverLauncher.ensureRunning();
    _applySizes();
}

bool ConnectionButton::eventFilter(QObject* watched, QEvent* event) {
    // Only reacts to the resize; the base class's result is returned, so the window still gets its
    // event.
    if (watched == _watchedWindow && event->type() == QEvent::Resize)
        _applySizes();
    return QWidget::eventFilter(watched, event);
}

void ConnectionButton::_applySizes() {
    // init() must come first, since the two units are read from what it works out for this widget.
    // With a vertical unit of 10.8 the caption is 54 pixels high, the icon 216 and the box 540.
    // The caption is kept at 1 or more because QFont accepts no pixel size of zero.
    SizeConfig::init(this);
    const double hu = SizeConfig::horizontalUnit();
    const double vu = SizeConfig::verticalUnit();

    QFont font = _caption->font();
    font.setWeight(QFont::Bold);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(5 * vu))));
    _caption->setFont(font);

    _box->setFixedSize(static_cast<int>(std::lround(50 * hu)), static_cast<int>(std::lround(50 * vu)));
    const int icon = static_cast<int>(std::lround(20 * vu));
    _imageButton->setIconSize(QSize(icon, icon));
}
