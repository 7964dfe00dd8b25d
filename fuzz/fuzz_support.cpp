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
    // libFuzzer reports on standard error; the log lines would only slow the run down. Every log line
    // is flushed at once, so even into /dev/null each cost a write call (a twentieth of the server
    // target's time): standard output becomes a stream that drops what it is given, and the file
    // descriptor behind the old one still goes to /dev/null for anything written to it directly.
    if (!std::freopen("/dev/null", "w", stdout))
        std::perror("stdout");
    cookie_io_functions_t dropAll{};
    dropAll.write = [](void*, const char*, size_t size) -> ssize_t { return ssize_t(size); };
    if (FILE* dropping = fopencookie(nullptr, "w", dropAll))
        stdout = dropping;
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
