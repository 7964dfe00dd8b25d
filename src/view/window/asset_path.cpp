/*
 * Joins a relative path to the assets folder; an environment variable set to an empty string
 * counts as not set.
 */
#include "view/window/asset_path.h"

#include <QCoreApplication>
#include <QDir>

namespace ui {

QString assetPath(const QString& relativePath) {
    const QString overridden = qEnvironmentVariable("KAVELO_ASSETS_DIR");
    const QString root = overridden.isEmpty()
                             ? QCoreApplication::applicationDirPath() + QStringLiteral("/assets")
                             : overridden;
    // No check that the file exists; an absolute path comes back unchanged.
    return QDir(root).filePath(relativePath);
}

} // namespace ui
