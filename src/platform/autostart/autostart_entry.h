#pragma once
// Whether this application starts when the user logs in to the PC: an entry the desktop session
// reads at log-in, written or removed on request.

#include <QString>

#include <memory>

namespace autostart {

class AutostartEntry {
  public:
    virtual ~AutostartEntry() = default;

    // True when the entry is there and starts this program (not, say, a copy in an older folder).
    virtual bool isEnabled() const = 0;
    // Writes or removes the entry; false (and a log line) when that failed.
    virtual bool setEnabled(bool enabled) = 0;
};

// The platform's entry for this executable, started from its own folder (it starts the server
// program by a path relative to that): an XDG autostart file on Linux, a per-user Run value on
// Windows.
std::unique_ptr<AutostartEntry> createAutostartEntry();

} // namespace autostart
