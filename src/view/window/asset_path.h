#pragma once
// Where the application's assets ("assets/images/QRshow.png", the licence texts) are found:
// beside the executable, where the build copies them. KAVELO_ASSETS_DIR names another folder
// (tests use the source tree's).

#include <QString>

namespace ui {

// Full path of an asset given by its path below "assets/", e.g. "images/QRshow.png".
QString assetPath(const QString& relativePath);

} // namespace ui
