#include "source_filter.h"

#include "signaling_hub.h"

namespace server {

std::optional<QList<SourceFilter::Range>> SourceFilter::parseRanges(const QString& text, QString* error) {
    QList<Range> ranges;
    // Empty parts are skipped, so an empty text gives an empty list and no error; a part of blanks
    // alone still fails.
    for (const QString& part : text.split(',', Qt::SkipEmptyParts)) {
        const Range range = QHostAddress::parseSubnet(part.trimmed());
        if (range.first.isNull()) {
            *error = QStringLiteral("not an address range (address/prefix): %1").arg(part.trimmed());
            return std::nullopt;
        }
        ranges << range;
    }
    return ranges;
}

bool SourceFilter::isLocalNetwork(const QHostAddress& address) {
    const QHostAddress plain = SignalingHub::plainAddress(address);
    if (plain.isLoopback() || plain.isLinkLocal() || plain.isUniqueLocalUnicast())
        return true;
    for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) {
        if (plain.isInSubnet(QHostAddress::parseSubnet(QString::fromLatin1(range))))
            return true;
    }
    return false;
}

bool SourceFilter::allows(const QHostAddress& address) const {
    if (isLocalNetwork(address))
        return true;
    const QHostAddress plain = SignalingHub::plainAddress(address);
    for (const Range& range : _extraRanges) {
        if (plain.isInSubnet(range))
            return true;
    }
    return false;
}

} // namespace server
