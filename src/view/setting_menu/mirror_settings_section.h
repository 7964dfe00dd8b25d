#pragma once
// The settings screen's section "ミラー表示", below the two sliders: how the call screen shows the
// picture (mirrored, turned, delayed). Shows what is stored when built; apply() stores what the controls say
// (the screen calls it from its Save button, so Cancel changes nothing). The same choices are made
// with the keys M and R during a call.

#include "platform/prefs/preference_store.h"

#include <QWidget>

#include <memory>

class DelaySliderRow;
class QCheckBox;
class QComboBox;
class QVBoxLayout;

class MirrorSettingsSection : public QWidget {
    Q_OBJECT
  public:
    static inline const QString kTitle = QStringLiteral("ミラー表示");

    // `store` defaults to the user's preference store.
    explicit MirrorSettingsSection(std::shared_ptr<prefs::PreferenceStore> store = nullptr,
                                   QWidget* parent = nullptr);

    QCheckBox* flipBox() const { return _flipBox; }
    // 0°, 90°, 180°, 270° clockwise; the item data is the angle.
    QComboBox* rotationBox() const { return _rotationBox; }
    // The delayed mirror's seconds, 0 (off) to 30.
    DelaySliderRow* delayRow() const { return _delayRow; }

    // Stores the choices that differ from what is stored.
    void apply();

  private:
    std::shared_ptr<prefs::PreferenceStore> _store;
    QVBoxLayout* _column = nullptr;
    QCheckBox* _flipBox = nullptr;
    QComboBox* _rotationBox = nullptr;
    DelaySliderRow* _delayRow = nullptr;
};
