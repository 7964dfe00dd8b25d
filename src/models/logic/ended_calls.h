#pragma once
// The clients whose call this PC ended itself (its display time or its background grace ran out),
// remembered for a while across call screens: such a phone is usually still lying on its stand
// with its page open, and inviting it again would keep the mirror from the next person.

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

class EndedCalls {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kRemembered{10};

    explicit EndedCalls(std::function<Clock::time_point()> now = [] { return Clock::now(); });

    // The one the application's call screens share.
    static std::shared_ptr<EndedCalls> shared();

    // The PC has just ended its call with `clientId`.
    void remember(const QString& clientId);
    // True while that was less than kRemembered ago.
    bool endedRecently(const QString& clientId) const;

  private:
    std::function<Clock::time_point()> _now;
    // Client id -> when its call ended; entries older than kRemembered are dropped as new ones come.
    std::map<QString, Clock::time_point> _endedAt;
};
