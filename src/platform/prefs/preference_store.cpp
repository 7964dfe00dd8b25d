/*
 * Reads and writes single preferences through one QSettings object that the store owns. Reading a
 * number is strict and throws on a value of another type, while reading a yes/no value takes
 * whatever QVariant converts. Both setters write through to storage before they report, one by
 * throwing and the other by its return value.
 */
#include "platform/prefs/preference_store.h"

#include <QSettings>

#include <cmath>

namespace prefs {

QCoro::Task<std::shared_ptr<PreferenceStore>> PreferenceStore::open() {
    co_return openNow();
}

std::shared_ptr<PreferenceStore> PreferenceStore::openNow() {
    return std::make_shared<PreferenceStore>(std::make_unique<QSettings>());
}

PreferenceStore::PreferenceStore(std::unique_ptr<QSettings> settings) : _settings(std::move(settings)) {}

PreferenceStore::~PreferenceStore() = default;

std::optional<double> PreferenceStore::getDouble(const QString& key) const {
    if (!_settings->contains(key))
        return std::nullopt;
    const QVariant value = _settings->value(key);
    bool ok = false;
    double number = 0;
    // Whole-number types are accepted as well as text. Any other type leaves ok false and ends in
    // the throw below.
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        number = value.toDouble(&ok);
        break;
    case QMetaType::QString:
        // The whole text must be a number: " 12.5 " reads as 12.5, while "12.5 px" leaves ok
        // false.
        number = value.toString().trimmed().toDouble(&ok);
        break;
    default:
        break;
    }
    if (!ok || !std::isfinite(number))
        throw PreferenceTypeError(QStringLiteral("Preference \"%1\" is not a floating-point value: %2")
                                      .arg(key, value.toString())
                                      .toStdString());
    return number;
}

QCoro::Task<> PreferenceStore::setDouble(const QString& key, double value) {
    _settings->setValue(key, value);
    // setValue() may change only the copy in memory; a failed write shows in status() after
    // sync().
    _settings->sync();
    if (_settings->status() != QSettings::NoError)
        throw PreferenceWriteError(
            QStringLiteral("Could not write preference \"%1\"").arg(key).toStdString());
    co_return;
}

std::optional<bool> PreferenceStore::getBool(const QString& key) const {
    if (!_settings->contains(key))
        return std::nullopt;
    // No type check here, unlike getDouble(): QVariant reads text as true unless it is empty, "0"
    // or "false".
    return _settings->value(key).toBool();
}

bool PreferenceStore::setBool(const QString& key, bool value) {
    _settings->setValue(key, value);
    _settings->sync();
    return _settings->status() == QSettings::NoError;
}

} // namespace prefs
