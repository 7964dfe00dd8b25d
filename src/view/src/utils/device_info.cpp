/*
 * Builds the names this client gives itself from fixed words and what QSysInfo reports. label()
 * and userAgent() both take the system part from operatingSystemName(), so a change there shows in
 * both.
 */
#include "view/src/utils/device_info.h"

#include <QSysInfo>

namespace {
// The word that begins the label: which kind of client this is.
constexpr auto labelWord = "KAVELO";
constexpr auto clientVersion = "0.0.1";
} // namespace

QString DeviceInfo::operatingSystemName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QSysInfo::kernelType().toLower(); // "linux", "freebsd", ...
#endif
}

QString DeviceInfo::clientToken() {
    return QStringLiteral("kavelo-pc");
}

QString DeviceInfo::label() {
    return QLatin1String(labelWord) + u' ' + operatingSystemName() + u'(' + QSysInfo::machineHostName() +
           u')';
}

QString DeviceInfo::userAgent() {
    // On Windows the pieces join to "kavelo-pc/windows-plugin 0.0.1".
    return clientToken() + u'/' + operatingSystemName() + QLatin1String("-plugin ") +
           QLatin1String(clientVersion);
}
