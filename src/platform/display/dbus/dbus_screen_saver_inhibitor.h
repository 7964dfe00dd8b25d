#pragma once
// The display kept awake through org.freedesktop.ScreenSaver on a D-Bus session bus: Inhibit gives
// a cookie, UnInhibit with that cookie ends the hold. The calls are asynchronous so that a slow or
// hung service never stalls the window; a release that comes before the cookie ends the hold as
// soon as the cookie arrives. A refused or unanswered hold (no bus yet, the desktop's service
// started after the application at log-in) is asked for again, 5 s later, then 10 s … up to every
// 60 s, for as long as it is wanted.

#include "platform/display/screen_awake_inhibitor.h"

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace display {

class DBusScreenSaverInhibitor : public QObject, public ScreenAwakeInhibitor {
    Q_OBJECT
  public:
    static inline const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
    static inline const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");
    static constexpr std::chrono::milliseconds kFirstRetryDelay{5000};
    static constexpr std::chrono::milliseconds kLastRetryDelay{60000};

    // `bus` gives the connection, asked for at the first hold (so that merely building the window
    // does not connect); `applicationName` is what the service lists as the holder.
    DBusScreenSaverInhibitor(std::function<QDBusConnection()> bus, QString applicationName,
                             QObject* parent = nullptr);
    ~DBusScreenSaverInhibitor() override; // releases a hold

    void inhibit(const QString& reason) override;
    void release() override;
    // True only while the service has granted the hold (it gave a cookie).
    bool held() const override { return _cookie.has_value(); }

  signals:
    // Tests wait on these: the service granted a hold, or a hold was handed back.
    void inhibited(uint cookie);
    void uninhibited(uint cookie);

  private:
    void _ask();
    void _retryLater();
    void _unInhibit(uint cookie);

    std::function<QDBusConnection()> _connectBus;
    std::optional<QDBusConnection> _bus;
    QString _applicationName;
    // inhibit() was called and release() not yet.
    bool _wanted = false;
    QString _reason;
    QTimer _retry;
    std::chrono::milliseconds _retryDelay = kFirstRetryDelay;
    // Counts inhibit() calls, so that a late answer to an earlier one is recognised.
    quint64 _generation = 0;
    std::optional<uint> _cookie;
    bool _reportedNoBus = false;
};

} // namespace display
