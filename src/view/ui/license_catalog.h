#pragma once
// The software components the application is built from and run with, and their licences. The
// full licence texts ship as assets under "licenses/".

#include <QString>
#include <QStringList>

#include <vector>

namespace ui {

struct LicenseEntry {
    QString component;
    QString license;       // SPDX expression
    QString notice;        // copyright lines and how the component is used
    QStringList textFiles; // below the "licenses/" asset folder
};

const std::vector<LicenseEntry>& licenseCatalog();

// The notice followed by the full licence texts (or a line naming a missing file).
QString licenseText(const LicenseEntry& entry);

} // namespace ui
