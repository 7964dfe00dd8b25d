/*
 * Lets the user pick the mirror's delay in seconds. The slider starts at the stored value and its
 * movements change only the caption; the store is written in apply(). The store must not be null,
 * as the constructor reads from it unchecked.
 */
#include "view/setting_menu/delay_slider_row.h"

#include "models/choices/playback_delay_choice.h"
#include "platform/diagnostics/async_report.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>

DelaySliderRow::DelaySliderRow(std::shared_ptr<prefs::PreferenceStore> store, QWidget* parent)
    : QWidget(parent), _store(std::move(store)) {
    const int stored = PlaybackDelayChoice::read(*_store);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    _caption = new QLabel(captionFor(stored), this);
    _caption->setObjectName(QStringLiteral("mirrorDelayCaption"));
    // Reserves room for a two-digit caption, so the slider does not shift when the text goes from
    // 9 to 10 seconds.
    _caption->setMinimumWidth(_caption->fontMetrics().horizontalAdvance(captionFor(30)) + 8);
    _slider = new QSlider(Qt::Horizontal, this);
    _slider->setObjectName(QStringLiteral("mirrorDelaySlider"));
    _slider->setRange(0, PlaybackDelayChoice::kMaxSeconds);
    _slider->setSingleStep(1);
    _slider->setPageStep(5);
    _slider->setTickPosition(QSlider::TicksBelow);
    _slider->setTickInterval(5);
    _slider->setValue(stored);
    // Connected after setValue(), as the caption already shows the stored value.
    connect(_slider, &QSlider::valueChanged, this,
            [this](int seconds) { _caption->setText(captionFor(seconds)); });
    row->addWidget(_caption);
    row->addWidget(_slider, 1);
}

QString DelaySliderRow::captionFor(int seconds) {
    return seconds > 0 ? QStringLiteral("遅延表示: %1 秒").arg(seconds) : QStringLiteral("遅延表示: オフ");
}

void DelaySliderRow::apply() {
    const int seconds = _slider->value();
    // Compares with what is stored now, so an unchanged value causes no write. The write is only
    // started here and may finish after apply() has returned.
    if (seconds != PlaybackDelayChoice::read(*_store))
        diagnostics::startWithoutWaiting(PlaybackDelayChoice::store(*_store, seconds),
                                         QStringLiteral("storePlaybackDelay"));
}
