#pragma once
// Saving the picture as it is shown: a PNG named "kavelo-YYYYMMDD-HHMMSS.png" (with "-2", "-3"
// ... when that name is taken: an existing file is never overwritten), in the user's Pictures
// folder, which is made when it is missing.

#include <QDateTime>
#include <QImage>
#include <QString>

#include <functional>

class SnapshotFile {
  public:
    struct Result {
        QString path;  // the file written, empty on failure
        QString error; // why nothing was written, for the screen
        bool ok() const { return !path.isEmpty(); }
    };

    // QStandardPaths' Pictures folder; empty when the platform names none.
    static QString defaultFolder();
    // "kavelo-20261217-093005.png" for that local time.
    static QString fileNameFor(const QDateTime& when);

    // Writes `image` into `folder`. Blocks for the encoding (tens of milliseconds at 720p);
    // safe on any thread.
    static Result save(const QImage& image, const QString& folder, const QDateTime& when);

    // Turns `frame` as the view shows it (rotation clockwise, then mirror) and saves it on a
    // worker thread; `done` is called later on the thread of the application object.
    static void saveInBackground(QImage frame, int rotation, bool mirror, QString folder, QDateTime when,
                                 std::function<void(const Result&)> done);
};
