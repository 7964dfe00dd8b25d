#include "platform/diagnostics/log.h"

#include <cstdio>

namespace diagnostics {
namespace {
LogObserver& observer() {
    static LogObserver instance;
    return instance;
}
} // namespace

void logLine(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (observer())
        observer()(line);
}

void setLogObserver(LogObserver newObserver) {
    observer() = std::move(newObserver);
}

} // namespace diagnostics
