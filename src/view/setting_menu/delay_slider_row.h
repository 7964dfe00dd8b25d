#pragma once
// The delayed mirror's row in the settings screen's section "ミラー表示": a slider of whole seconds
// from 0 (off) to 30 with its caption. Shows what is stored when built; apply() stores what the
// slider says (from the screen's Save button, so Cancel changes nothing).

#include "platform/prefs/preference_store.h"

#include <QWidget>

#include <memory>

class QLabel;
class QSlider;

class DelaySliderRow : public QWidget {
    Q_OBJECT
  public:
    DelaySliderRow(std::shared_ptr<prefs::PreferenceStore> store, QWidget* parent = nullptr);

    QSlider* slider() const { return _slider; }
    QLabel* caption() const { return _caption; }
    // "遅延表示: オフ" or "遅延表示: 5 秒".
    static QString captionFor(int seconds);

    void apply();

  private:
    std::shared_ptr<prefs::PreferenceStore> _store;
    QSlider* _slider = nullptr;
    QLabel* _caption = nullptr;
};
