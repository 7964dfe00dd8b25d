#pragma once
// Opens web addresses in the user's browser. An interface so that tests can stand in for the
// desktop.

#include <QCoro/QCoroTask>
#include <QUrl>

namespace ui {

class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    // Whether the address can be opened at all.
    virtual QCoro::Task<bool> canLaunch(const QUrl& url) = 0;
    // Opens it; false when the desktop refused.
    virtual QCoro::Task<bool> launch(const QUrl& url) = 0;
};

// The desktop's browser (QDesktopServices). It can open valid http and https addresses.
class DesktopUrlOpener : public UrlOpener {
  public:
    QCoro::Task<bool> canLaunch(const QUrl& url) override;
    QCoro::Task<bool> launch(const QUrl& url) override;
};

} // namespace ui
