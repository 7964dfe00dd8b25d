/*
 * Answers requests for the phone page from a fixed table that ties a URL path to a file name and a
 * content type. A caller picks an entry from entries() and hands it to answer(), which reads the
 * file from the page folder again on each call. The response gets headers that forbid caching and
 * limit what the page may load. The request's Host has one use here: it may add the WebSocket
 * address to the content security policy.
 */
#include "phone_page_files.h"

#include "server_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace server {
namespace {

// The page speaks only to its own origin; its socket is named explicitly as well, since older browsers
// do not let 'self' cover wss:. A Host that is not a plain host[:port] is left out rather than echoed.
QByteArray contentSecurityPolicy(const QByteArray& requestHost) {
    static const QRegularExpression plainHost(
        QStringLiteral("^[A-Za-z0-9.-]+(:[0-9]{1,5})?$|^\\[[0-9A-Fa-f:.]+\\](:[0-9]{1,5})?$"));
    QByteArray connect = "connect-src 'self'";
    if (plainHost.match(QString::fromLatin1(requestHost)).hasMatch())
        connect += " wss://" + requestHost;
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; " +
           connect + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

} // namespace

PhonePageFiles::PhonePageFiles(QString folder) : _folder(std::move(folder)) {}

const std::vector<PhonePageFiles::Entry>& PhonePageFiles::entries() {
    // Static, so the returned reference stays valid for later calls.
    static const std::vector<Entry> list = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/phone.css", "phone.css", "text/css; charset=utf-8"},
        {"/phone.js", "phone.js", "text/javascript; charset=utf-8"},
        {"/signaling_client.js", "signaling_client.js", "text/javascript; charset=utf-8"},
    };
    return list;
}

QString PhonePageFiles::defaultFolder() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("phone"));
}

QHttpServerResponse PhonePageFiles::answer(const Entry& entry, const QByteArray& requestHost) const {
    QFile file(QDir(_folder).filePath(QString::fromLatin1(entry.fileName)));
    if (!file.open(QIODevice::ReadOnly)) {
        // The full path goes to the log only; the browser gets a bare 404.
        logLine(QStringLiteral("phone page file missing: %1").arg(file.fileName()));
        return QHttpServerResponse(QHttpServerResponse::StatusCode::NotFound);
    }
    QHttpServerResponse response(QByteArray(entry.contentType), file.readAll());
    // Without caching, a reload always fetches the files as they are on disk now, so the page and
    // its scripts stay in step after an update.
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Content-Security-Policy", contentSecurityPolicy(requestHost));
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Referrer-Policy", "no-referrer");
    return response;
}

} // namespace server
