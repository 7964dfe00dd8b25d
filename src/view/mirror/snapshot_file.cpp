/*
 * Orients a frame, encodes it as PNG and writes it under a name not yet taken. saveInBackground()
 * hands the work to a pool thread, where save() does the blocking part, and posts the Result back
 * to the application's thread. Failures travel in the Result as an empty path with a text for the
 * screen, so `done` is called for them too.
 */
#include "view/mirror/snapshot_file.h"

#include "platform/media/video_view.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QStandardPaths>
#include <QThreadPool>

namespace {
// Enough to find a free name even when snapshots are taken many times a second.
constexpr int kMaxNameAttempts = 1000;
} // namespace

QString SnapshotFile::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
}

// The stamp is exact to the second, so pictures taken within one second share a name and save()
// has to number them.
QString SnapshotFile::fileNameFor(const QDateTime& when) {
    return QStringLiteral("kavelo-%1.png").arg(when.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

SnapshotFile::Result SnapshotFile::save(const QImage& image, const QString& folder, const QDateTime& when) {
    if (image.isNull())
        return {{}, QStringLiteral("保存する映像がありません")};
    // Refused here because QDir takes an empty path as the current directory.
    if (folder.isEmpty())
        return {{}, QStringLiteral("ピクチャフォルダが見つかりません")};
    if (!QDir().mkpath(folder))
        return {{}, QStringLiteral("フォルダを作れません: %1").arg(QDir::toNativeSeparators(folder))};

    const QDir dir(folder);
    const QString base = fileNameFor(when).chopped(4); // without ".png"
    // The first attempt uses the plain name, the second adds "-2", and the last "-1000".
    for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
        const QString name =
            attempt == 1 ? base + ".png" : QStringLiteral("%1-%2.png").arg(base).arg(attempt);
        QFile file(dir.filePath(name));
        if (file.exists())
            continue;
        // NewOnly: a file that appeared since the check is not overwritten either.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // Another writer took the name after the check, so the next number is tried. Other
            // failures, such as a missing permission, would likely repeat for each name and end
            // the search.
            if (file.exists())
                continue;
            return {{},
                    QStringLiteral("書き込めません: %1 (%2)")
                        .arg(QDir::toNativeSeparators(file.fileName()), file.errorString())};
        }
        QImageWriter writer(&file, "png");
        if (!writer.write(image)) {
            const QString reason = writer.errorString();
            file.close();
            // Removes the partly written file, so no broken picture is left under a valid name.
            file.remove();
            return {{},
                    QStringLiteral("書き込めません: %1 (%2)")
                        .arg(QDir::toNativeSeparators(file.fileName()), reason)};
        }
        file.close();
        // QFile buffers its writes, so a full disk may show only when close() flushes, after the
        // writer has reported success.
        if (file.error() != QFileDevice::NoError) {
            // Read before remove(), which resets the file's error.
            const QString reason = file.errorString();
            file.remove();
            return {{},
                    QStringLiteral("書き込めません: %1 (%2)")
                        .arg(QDir::toNativeSeparators(file.fileName()), reason)};
        }
        return {file.fileName(), {}};
    }
    return {{}, QStringLiteral("空いているファイル名がありません: %1").arg(QDir::toNativeSeparators(folder))};
}

void SnapshotFile::saveInBackground(QImage frame, int rotation, bool mirror, QString folder, QDateTime when,
                                    std::function<void(const Result&)> done) {
    // The task owns its values, so the caller may go away meanwhile. It is mutable so that `done`
    // can be moved onward.
    QThreadPool::globalInstance()->start([frame = std::move(frame), rotation, mirror,
                                          folder = std::move(folder), when,
                                          done = std::move(done)]() mutable {
        const Result result = save(media::VideoView::orientedFrame(frame, rotation, mirror), folder, when);
        // Back on the application's thread; `done` decides whether its screen is still there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [result, done = std::move(done)] { done(result); },
            Qt::QueuedConnection);
    });
}
