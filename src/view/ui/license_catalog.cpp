/*
 * Holds a fixed table of components and turns one entry of it into readable text. licenseCatalog()
 * hands out the table, and licenseText() joins an entry's strings and appends the files it names,
 * found through assetPath(). The files are read again on each call, as nothing read is kept.
 */
#include "view/ui/license_catalog.h"

#include "view/window/asset_path.h"

#include <QFile>

namespace ui {

const std::vector<LicenseEntry>& licenseCatalog() {
    // Built on the first call and kept until the program ends, so references to entries stay valid
    // between calls. The order here is the order LicensePage lists, and it uses the row number as
    // the index into this vector. Each name in textFiles has to match a file below "licenses/"
    // exactly.
    static const std::vector<LicenseEntry> catalog{
        {"Qt 6 (Core, Gui, Widgets, Network)",
         "LGPL-3.0-only",
         "Copyright (C) The Qt Company Ltd. and other contributors.\n"
         "Used under the GNU Lesser General Public License version 3, linked dynamically.",
         {"LGPL-3.0.txt", "GPL-3.0.txt"}},
        {"GStreamer 1.22 and its base, good and bad plugins",
         "LGPL-2.1-or-later",
         "Copyright (C) the GStreamer developers.\nLinked dynamically; plugins are loaded at run time.",
         {"LGPL-2.1.txt"}},
        {"GStreamer ugly plugins with x264 (H.264 encoder)",
         "GPL-2.0-or-later",
         "Copyright (C) 2003-2022 x264 project; GStreamer plugin: the GStreamer developers.\n"
         "Loaded at run time by the media engine for H.264 sending.",
         {"GPL-2.0.txt"}},
        {"FFmpeg libavcodec (through the GStreamer libav plugin)",
         "LGPL-2.1-or-later",
         "Copyright (C) the FFmpeg developers.\nLoaded at run time for H.264 decoding.",
         {"LGPL-2.1.txt"}},
        {"libvpx (VP8)",
         "BSD-3-Clause",
         "Copyright (c) 2010, The WebM Project authors. All rights reserved.",
         {"BSD-3-Clause.txt"}},
        {"Opus",
         "BSD-3-Clause",
         "Copyright (c) 2001-2018 Xiph.Org, Skype Limited, Octasic, Jean-Marc Valin,\n"
         "Timothy B. Terriberry, CSIRO, Gregory Maxwell, Mark Borgerding, Erik de Castro Lopo.",
         {"BSD-3-Clause.txt"}},
        {"libsrtp",
         "BSD-3-Clause",
         "Copyright (c) 2001-2017 Cisco Systems, Inc. All rights reserved.",
         {"BSD-3-Clause.txt"}},
        {"libnice",
         "MPL-1.1 OR LGPL-2.1-only",
         "Copyright (C) 2006-2013 Collabora Ltd., 2006-2010 Nokia Corporation and other contributors.\n"
         "Used under the GNU Lesser General Public License version 2.1.",
         {"LGPL-2.1.txt", "MPL-1.1.txt"}},
        {"GLib", "LGPL-2.1-or-later", "Copyright (C) the GLib developers.", {"LGPL-2.1.txt"}},
        {"QCoro", "MIT", "Copyright (c) 2021-2022 Daniel Vrátil <dvratil@kde.org>", {"MIT.txt"}},
        {"wslay", "MIT", "Copyright (c) 2011, 2012 Tatsuhiro Tsujikawa", {"MIT.txt"}},
        {"JSON for Modern C++ (nlohmann json)", "MIT", "Copyright (c) 2013-2022 Niels Lohmann", {"MIT.txt"}},
        {"libqrencode",
         "LGPL-2.1-or-later",
         "Copyright (C) 2006-2017 Kentaro Fukuchi <kentaro@fukuchi.org>",
         {"LGPL-2.1.txt"}},
        {"OpenSSL 3",
         "Apache-2.0",
         "Copyright (c) 1998-2023 The OpenSSL Project Authors.\n"
         "Used by Qt Network for TLS and by the signaling server.",
         {"Apache-2.0.txt"}},
    };
    return catalog;
}

QString licenseText(const LicenseEntry& entry) {
    QString text =
        entry.component + QLatin1Char('\n') + entry.license + QStringLiteral("\n\n") + entry.notice;
    for (const QString& fileName : entry.textFiles) {
        QFile file(assetPath(QStringLiteral("licenses/") + fileName));
        // The rule of 40 dashes is added before the file is known to open, so a file that fails
        // still gets a section of its own. The Qt entry names two files and so gets two rules.
        text += QStringLiteral("\n\n") + QString(40, QLatin1Char('-')) + QStringLiteral("\n\n");
        // A failed open does not end the loop: the remaining files are still appended.
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
        else
            text += QStringLiteral("(licence text %1 not found)").arg(fileName);
    }
    return text;
}

} // namespace ui
