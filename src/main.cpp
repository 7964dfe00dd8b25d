// The program's entry: the application object, the media engine and the root window.

#include "platform/media/gst/gst_media_engine.h"
#include "view/ui/my_app.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // Names under which QSettings keeps the user's preferences.
    QCoreApplication::setOrganizationName(QStringLiteral("Kavelo"));
    QCoreApplication::setApplicationName(QStringLiteral("DigitalMirror"));

    media::gst::GstMediaEngine mediaEngine;
    MyApp root(mediaEngine);
    root.show();
    return application.exec();
}
