#pragma once
// How this client names itself to the signaling server.

#include <QString>

class DeviceInfo {
  public:
    // "KAVELO <os>(<host name>)", e.g. "KAVELO linux(desk-01)".
    static QString label();
    // "kavelo-pc/<os>-plugin 0.0.1".
    static QString userAgent();
    // "kavelo-pc": in the user agent and in the credential request.
    static QString clientToken();
    // "windows" on Windows, else the platform's own lower-case name ("linux", ...).
    static QString operatingSystemName();
};
