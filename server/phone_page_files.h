#pragma once
// The phone page's files, served to phone browsers from a fixed list: the request only picks an entry of
// the list, so no part of a requested path ever reaches the file system.

#include <QByteArray>
#include <QHttpServerResponse>
#include <QString>

#include <vector>

namespace server {

class PhonePageFiles {
  public:
    struct Entry {
        const char* path;        // the URL path that is served
        const char* fileName;    // the file in the page folder
        const char* contentType; // sent as Content-Type
    };

    // The page's files live in folder (by default "phone" beside the server executable).
    explicit PhonePageFiles(QString folder);

    static const std::vector<Entry>& entries();
    static QString defaultFolder();

    // The file of entry with its headers; 404 when the file cannot be read.
    QHttpServerResponse answer(const Entry& entry, const QByteArray& requestHost) const;

  private:
    QString _folder;
};

} // namespace server
