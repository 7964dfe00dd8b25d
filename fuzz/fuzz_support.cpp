#include "fuzz_support.h"

#include <QCoreApplication>

#include <cstdio>

namespace fuzz {

void startApplication(int* argc, char*** argv) {
    // Never destroyed: libFuzzer ends the process through exit(), when Qt's own globals may be gone.
    static QCoreApplication* application = nullptr;
    if (application)
        return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_NO_GLIB", "1"); // the plain event dispatcher: less work per pass
    // libFuzzer reports on standard error; the log lines would only slow the run down.
    if (!std::freopen("/dev/null", "w", stdout))
        std::perror("stdout");
    application = new QCoreApplication(*argc, *argv);
}

void runPostedEvents() {
    // Events posted while delivering are delivered in the same call; a second pass catches the rest.
    for (int pass = 0; pass < 2; ++pass)
        QCoreApplication::sendPostedEvents();
}

QList<QByteArray> lines(const uint8_t* data, size_t size) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)).split('\n');
}

} // namespace fuzz
