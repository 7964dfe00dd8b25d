#pragma once
// The settings screen: two durations in seconds on sliders, with their captions in days, hours,
// minutes and seconds, kept in the preference store under "backgroundDisconnectTime" and
// "videoCallDisconnectTime". Save writes both and closes the screen; Cancel only closes it.
// It shows the durations in effect: the call screen's defaults while nothing is stored, and stored
// values clamped to what the call screen's timers hold.

#include "models/choices/disconnect_times.h"
#include "platform/prefs/preference_store.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QSlider;
class MirrorSettingsSection;
class PhoneAccessSettingsSection;
class UnattendedSettingsSection;

class SettingsPage : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kBackgroundSliderMax = 300;
    static constexpr int kVideoCallSliderMax = 7200;

    explicit SettingsPage(QWidget* parent = nullptr);

    // The prefix followed by the duration, rounded to whole seconds: "59秒", "1分0秒",
    // "1時間0分0秒", "1日1時間1分1秒".
    static QString displayConvertedTime(const QString& prefix, double seconds);

    double backgroundDisconnectTime() const { return _backgroundDisconnectTime; }
    double videoCallDisconnectTime() const { return _videoCallDisconnectTime; }

    QSlider* backgroundSlider() const { return _backgroundSlider; }
    QSlider* videoCallSlider() const { return _videoCallSlider; }
    QLabel* backgroundCaption() const { return _backgroundCaption; }
    QLabel* videoCallCaption() const { return _videoCallCaption; }
    QLabel* backgroundValueLabel() const { return _backgroundValueLabel; }
    QLabel* videoCallValueLabel() const { return _videoCallValueLabel; }
    QPushButton* saveButton() const { return _saveButton; }
    QPushButton* cancelButton() const { return _cancelButton; }
    MirrorSettingsSection* mirrorSection() const { return _mirrorSection; }
    UnattendedSettingsSection* unattendedSection() const { return _unattendedSection; }
    PhoneAccessSettingsSection* phoneAccessSection() const { return _phoneAccessSection; }

  signals:
    // Save changed which clients the local server serves: its owner starts the server again with it.
    void phoneAccessChanged();

  private:
    QCoro::Task<> _loadSettings();
    QCoro::Task<> _saveSettings();
    void _save();
    void _close();
    // Shows the current times: sliders clamped, captions and value labels unclamped.
    void _rebuild();

    std::shared_ptr<prefs::PreferenceStore> _prefs;
    double _backgroundDisconnectTime = DisconnectTimes::kDefaultBackgroundSeconds;
    double _videoCallDisconnectTime = DisconnectTimes::kDefaultVideoCallSeconds;

    QSlider* _backgroundSlider = nullptr;
    QSlider* _videoCallSlider = nullptr;
    QLabel* _backgroundCaption = nullptr;
    QLabel* _videoCallCaption = nullptr;
    QLabel* _backgroundValueLabel = nullptr;
    QLabel* _videoCallValueLabel = nullptr;
    QPushButton* _saveButton = nullptr;
    QPushButton* _cancelButton = nullptr;
    MirrorSettingsSection* _mirrorSection = nullptr;
    UnattendedSettingsSection* _unattendedSection = nullptr;
    PhoneAccessSettingsSection* _phoneAccessSection = nullptr;
};
