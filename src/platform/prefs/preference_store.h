#pragma once
// The user's persistent preferences: floating-point values by key, kept in the platform's
// per-user settings (QSettings with the application's organisation and name: the registry on
// Windows, an ini file elsewhere).
//
// What counts as a floating-point value when read back: the ini format keeps every number as
// text, so a stored value is a double when it is a number, or text that reads completely as a
// finite number. Anything else under the key (other text, a list, "nan") is a value of another
// type, and reading it throws PreferenceTypeError.

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

class QSettings;

namespace prefs {

class PreferenceTypeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A write that the store could not keep.
class PreferenceWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class PreferenceStore {
  public:
    // Later: the store, open.
    static QCoro::Task<std::shared_ptr<PreferenceStore>> open();
    // The same store, opened at once, for readers that cannot wait.
    static std::shared_ptr<PreferenceStore> openNow();

    explicit PreferenceStore(std::unique_ptr<QSettings> settings);
    ~PreferenceStore();

    // The value under `key`, or nothing when none was ever written. Throws PreferenceTypeError
    // for a value of another type.
    std::optional<double> getDouble(const QString& key) const;
    // Later: the value is written through to storage. Throws PreferenceWriteError.
    QCoro::Task<> setDouble(const QString& key, double value);

    // The yes/no value under `key` as QSettings reads it back (text such as "true" or "false"
    // included), or nothing when none was ever written.
    std::optional<bool> getBool(const QString& key) const;
    // Written through to storage at once, for flags that take effect in the same turn; false when
    // the store could not keep it.
    bool setBool(const QString& key, bool value);

  private:
    std::unique_ptr<QSettings> _settings;
};

} // namespace prefs
