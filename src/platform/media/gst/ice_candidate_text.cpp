#include "platform/media/gst/ice_candidate_text.h"

#include <QStringList>

namespace media::gst {

namespace {
constexpr int addressField = 4;
} // namespace

std::optional<QString> IceCandidateText::mdnsName(const QString& line) {
    const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
    if (fields.size() <= addressField || !fields.front().contains(u"candidate:"))
        return std::nullopt;
    const QString address = fields[addressField];
    if (!address.endsWith(QStringLiteral(".local"), Qt::CaseInsensitive))
        return std::nullopt;
    return address;
}

QString IceCandidateText::withAddress(const QString& line, const QString& address) {
    QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
    if (fields.size() <= addressField)
        return line;
    fields[addressField] = address;
    return fields.join(u' ');
}

} // namespace media::gst
