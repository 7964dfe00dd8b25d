#include "fuzz_support.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>

namespace fuzz {

void startApplication(int* argc, char*** argv) {
    static std::unique_ptr<QCoreApplication> application;
    if (application)
        return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // libFuzzer reports on standard error; the log lines would only slow the run down.
    if (!std::freopen("/dev/null", "w", stdout))
        std::perror("stdout");
    application = std::make_unique<QCoreApplication>(*argc, *argv);
}

void runPostedEvents() {
    for (int pass = 0; pass < 4; ++pass) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

QList<QByteArray> lines(const uint8_t* data, size_t size) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)).split('\n');
}

} // namespace fuzz
