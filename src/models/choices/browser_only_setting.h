#pragma once
// "ブラウザのみ": whether the local server serves only the phone browsers paired through the QR code (and the
// application itself), so that a shop that uses only the phone page is closed to every other client on its
// network. Off by default: the phone app and a page opened without the pairing secret keep working.
//
// Stored as the boolean "browserOnly" in group "app" of the application's settings. The server launcher reads
// it at every start of the server (its option --paired-only).

#include <QString>

class BrowserOnlySetting {
  public:
    static inline const QString kKey = QStringLiteral("app/browserOnly");

    // The stored setting; false when none is stored.
    static bool stored();
    static void store(bool enabled);
};
