/*
 * Lets the user edit two durations and three sections of choices, and stores them when Save is
 * pressed. The two time members hold the real values: slider moves and the asynchronous load both
 * write them and call _rebuild(), which brings sliders, labels and captions into line. The
 * constructor shows the defaults and then starts the load, which replaces them once the store is
 * open. Save applies the sections, starts writing the durations and closes the page unless the
 * autostart entry could not be changed.
 */
#include "view/setting_menu/settings_page.h"

#include "platform/diagnostics/async_report.h"
#include "view/setting_menu/mirror_settings_section.h"
#include "view/setting_menu/phone_access_settings_section.h"
#include "view/setting_menu/unattended_settings_section.h"
#include "view/window/navigator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {
const QString kBackgroundPrefix = QStringLiteral("バックグラウンドに移動したときの切断時間:");
const QString kVideoCallPrefix = QStringLiteral("カメラ画像の表示時間:");

QSlider* makeSlider(int maximum, QWidget* parent) {
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setRange(0, maximum);
    slider->setSingleStep(1);
    // A page step is a tenth of the range: 30 for a maximum of 300, 720 for 7200. The lower bound
    // of 1 keeps the step from becoming 0 when the maximum is below 10.
    slider->setPageStep(std::max(1, maximum / 10));
    return slider;
}

QString roundedText(double seconds) {
    return QString::number(std::llround(seconds));
}
} // namespace

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent) {
    setStyleSheet(QStringLiteral("QLabel { font-size: 15px; } QPushButton { font-size: 15px; }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 24, 32, 24);
    column->setSpacing(8);

    // Slider and label are taken by reference to the pointers because they are created here; the
    // members passed in stay null until their row has been added.
    const auto addSliderRow = [&](int maximum, QSlider*& slider, QLabel*& valueLabel) {
        auto* row = new QHBoxLayout;
        slider = makeSlider(maximum, this);
        valueLabel = new QLabel(this);
        valueLabel->setMinimumWidth(48);
        valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(slider, 1);
        row->addWidget(valueLabel);
        column->addLayout(row);
    };

    addSliderRow(kBackgroundSliderMax, _backgroundSlider, _backgroundValueLabel);
    _backgroundCaption = new QLabel(this);
    column->addWidget(_backgroundCaption);
    column->addSpacing(16);
    addSliderRow(kVideoCallSliderMax, _videoCallSlider, _videoCallValueLabel);
    _videoCallCaption = new QLabel(this);
    column->addWidget(_videoCallCaption);
    column->addSpacing(16);

    // Both kept by the Save button like the durations.
    _mirrorSection = new MirrorSettingsSection(nullptr, this);
    column->addWidget(_mirrorSection);
    column->addSpacing(16);
    _unattendedSection = new UnattendedSettingsSection(nullptr, this);
    column->addWidget(_unattendedSection);
    column->addSpacing(16);
    _phoneAccessSection = new PhoneAccessSettingsSection(this);
    column->addWidget(_phoneAccessSection);
    column->addSpacing(16);

    auto* buttons = new QHBoxLayout;
    _saveButton = new QPushButton(QStringLiteral("保存"), this);
    _saveButton->setObjectName(QStringLiteral("saveButton"));
    _saveButton->setStyleSheet(QStringLiteral("QPushButton { background: #1e6fb8; color: white; border: none;"
                                              " border-radius: 4px; padding: 8px 20px; }"));
    _cancelButton = new QPushButton(QStringLiteral("キャンセル"), this);
    _cancelButton->setObjectName(QStringLiteral("cancelButton"));
    _cancelButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: #1e6fb8;"
                                                " border: 1px solid #9e9e9e; border-radius: 4px;"
                                                " padding: 8px 20px; }"));
    buttons->addStretch(1);
    buttons->addWidget(_saveButton);
    buttons->addSpacing(16);
    buttons->addWidget(_cancelButton);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addStretch(1);

    // Reached by moves of the slider but not by _rebuild(), which blocks the signal. The time
    // becomes the slider's whole seconds, so moving it replaces a time that lay beyond the
    // slider's maximum.
    connect(_backgroundSlider, &QSlider::valueChanged, this, [this](int value) {
        _backgroundDisconnectTime = value;
        _rebuild();
    });
    connect(_videoCallSlider, &QSlider::valueChanged, this, [this](int value) {
        _videoCallDisconnectTime = value;
        _rebuild();
    });
    connect(_saveButton, &QPushButton::clicked, this, &SettingsPage::_save);
    connect(_cancelButton, &QPushButton::clicked, this, &SettingsPage::_close);

    // Must follow the creation of the sliders, labels and captions, which it uses without a null
    // check.
    _rebuild();
    diagnostics::startWithoutWaiting(_loadSettings(), QStringLiteral("_loadSettings"));
}

// Rounds before the unit is chosen, so 59.5 becomes 60 and reads "1分0秒", not "60秒". Each smaller
// unit comes from the remainder of the larger one: 90061 is 1 day with 3661 left, then 1 hour with
// 61 left, then 1 minute and 1 second.
QString SettingsPage::displayConvertedTime(const QString& prefix, double seconds) {
    const long long s = std::llround(seconds); // halves away from zero
    QString text;
    if (s < 60)
        text = QStringLiteral("%1秒").arg(s);
    else if (s < 3600)
        text = QStringLiteral("%1分%2秒").arg(s / 60).arg(s % 60);
    else if (s < 86400)
        text = QStringLiteral("%1時間%2分%3秒").arg(s / 3600).arg((s % 3600) / 60).arg(s % 60);
    else
        text = QStringLiteral("%1日%2時間%3分%4秒")
                   .arg(s / 86400)
                   .arg((s % 86400) / 3600)
                   .arg((s % 3600) / 60)
                   .arg(s % 60);
    return prefix + text;
}

QCoro::Task<> SettingsPage::_loadSettings() {
    // The page may be destroyed while the store is being opened. The guarded pointer is null then,
    // and the coroutine ends before it touches a member.
    QPointer<SettingsPage> self(this);
    auto store = co_await prefs::PreferenceStore::open();
    if (!self)
        co_return;
    _prefs = store;
    // Both are read before anything changes: a value of another type leaves the screen as it was.
    const DisconnectTimes times = DisconnectTimes::read(*_prefs);
    _backgroundDisconnectTime = times.background;
    _videoCallDisconnectTime = times.videoCall;
    _rebuild();
}

QCoro::Task<> SettingsPage::_saveSettings() {
    // _prefs is null until _loadSettings() has the open store; a save before that throws here and
    // writes neither duration.
    if (!_prefs)
        throw prefs::PreferenceWriteError("The preference store is not open yet");
    // The screen closes at once; the values and the store outlive it.
    const std::shared_ptr<prefs::PreferenceStore> store = _prefs;
    // A QCoro task runs at once up to its first suspension, so these copies are taken before
    // _save() goes on to close the page. Nothing after them uses a member.
    const double background = _backgroundDisconnectTime;
    const double videoCall = _videoCallDisconnectTime;
    co_await store->setDouble(DisconnectTimes::kBackgroundKey, background);
    co_await store->setDouble(DisconnectTimes::kVideoCallKey, videoCall);
}

// The parts are stored independently. When the autostart entry cannot be changed, the other
// choices are not rolled back; just the closing is withheld, and pressing Save again retries the
// entry.
void SettingsPage::_save() {
    _mirrorSection->apply();
    if (_phoneAccessSection->apply())
        emit phoneAccessChanged();
    // True also when the entry already matched its box; false means that changing it failed.
    const bool autostartChanged = _unattendedSection->apply();
    diagnostics::startWithoutWaiting(_saveSettings(), QStringLiteral("_saveSettings"));
    // The section says what failed; the screen stays so that it is read.
    if (autostartChanged)
        _close();
}

void SettingsPage::_close() {
    // Without a navigator for this page nothing is closed.
    if (ui::Navigator* navigator = ui::Navigator::of(this))
        navigator->pop(this);
}

void SettingsPage::_rebuild() {
    {
        // Setting a clamped position must not write the clamp back into the time.
        const QSignalBlocker blockBackground(_backgroundSlider);
        const QSignalBlocker blockVideoCall(_videoCallSlider);
        // Clamped as long long before the cast, so a time too large for int cannot wrap. A time of
        // 600 puts this slider at 300 while the member stays 600, and saving without moving the
        // slider writes 600.
        _backgroundSlider->setValue(static_cast<int>(
            std::clamp(std::llround(_backgroundDisconnectTime), 0LL, (long long)kBackgroundSliderMax)));
        _videoCallSlider->setValue(static_cast<int>(
            std::clamp(std::llround(_videoCallDisconnectTime), 0LL, (long long)kVideoCallSliderMax)));
    }
    // The value labels are limited like the sliders, whereas the captions below show the real
    // time: for 600 background seconds the label reads 300 and the caption "10分0秒".
    _backgroundValueLabel->setText(
        roundedText(std::clamp(_backgroundDisconnectTime, 0.0, double(kBackgroundSliderMax))));
    _videoCallValueLabel->setText(
        roundedText(std::clamp(_videoCallDisconnectTime, 0.0, double(kVideoCallSliderMax))));
    _backgroundCaption->setText(displayConvertedTime(kBackgroundPrefix, _backgroundDisconnectTime));
    _videoCallCaption->setText(displayConvertedTime(kVideoCallPrefix, _videoCallDisconnectTime));
}
