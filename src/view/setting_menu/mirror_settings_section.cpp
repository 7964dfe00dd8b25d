/*
 * Gathers the mirror's settings, flip, rotation and delay, in one section. The constructor fills
 * the controls from the store, and apply() writes back what differs; until then changes live in
 * the controls alone. The delay row shares the same store and does its own comparing and writing.
 */
#include "view/setting_menu/mirror_settings_section.h"

#include "models/choices/mirror_choices.h"
#include "platform/diagnostics/async_report.h"
#include "view/setting_menu/delay_slider_row.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

MirrorSettingsSection::MirrorSettingsSection(std::shared_ptr<prefs::PreferenceStore> store, QWidget* parent)
    : QWidget(parent), _store(std::move(store)) {
    // Must come before the first read and before the delay row is made, since both use the store
    // without a null check.
    if (!_store)
        _store = prefs::PreferenceStore::openNow();
    const MirrorChoices stored = MirrorChoices::read(*_store);

    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(kTitle, this);
    title->setStyleSheet(QStringLiteral("QLabel { font-weight: 700; }"));
    _column->addWidget(title);

    _flipBox = new QCheckBox(QStringLiteral("左右反転（鏡のように映す）"), this);
    _flipBox->setObjectName(QStringLiteral("mirrorFlipBox"));
    _flipBox->setChecked(stored.flip);
    _column->addWidget(_flipBox);

    auto* rotationRow = new QHBoxLayout;
    rotationRow->addWidget(new QLabel(QStringLiteral("回転（右回り）:"), this));
    _rotationBox = new QComboBox(this);
    _rotationBox->setObjectName(QStringLiteral("mirrorRotationBox"));
    // Each item carries its angle as data, so reading and selecting go by the number and not by
    // the label or position; a stored 180 selects index 2.
    for (const int angle : {0, 90, 180, 270})
        _rotationBox->addItem(QStringLiteral("%1°").arg(angle), angle);
    _rotationBox->setCurrentIndex(_rotationBox->findData(stored.rotation));
    rotationRow->addWidget(_rotationBox);
    rotationRow->addStretch(1);
    _column->addLayout(rotationRow);

    _delayRow = new DelaySliderRow(_store, this);
    _column->addWidget(_delayRow);
}

void MirrorSettingsSection::apply() {
    _delayRow->apply();
    // Read again instead of reusing the constructor's values, which may be out of date by now.
    const MirrorChoices stored = MirrorChoices::read(*_store);
    const bool flip = _flipBox->isChecked();
    const int rotation = _rotationBox->currentData().toInt();
    // Each setting is compared and written on its own: going from 0° to 90° with the flip
    // untouched starts only storeRotation().
    if (flip != stored.flip)
        diagnostics::startWithoutWaiting(MirrorChoices::storeFlip(*_store, flip),
                                         QStringLiteral("storeFlip"));
    if (rotation != stored.rotation)
        diagnostics::startWithoutWaiting(MirrorChoices::storeRotation(*_store, rotation),
                                         QStringLiteral("storeRotation"));
}
