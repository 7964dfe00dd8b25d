/*
 * Accepts web addresses that name a host and passes them to the desktop; launch() does not repeat
 * canLaunch()'s test.
 */
#include "view/ui/url_opener.h"

#include <QDesktopServices>

namespace ui {

QCoro::Task<bool> DesktopUrlOpener::canLaunch(const QUrl& url) {
    co_return url.isValid() && !url.host().isEmpty() &&
        (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

QCoro::Task<bool> DesktopUrlOpener::launch(const QUrl& url) {
    co_return QDesktopServices::openUrl(url);
}

} // namespace ui
