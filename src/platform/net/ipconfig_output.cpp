#include "platform/net/ipconfig_output.h"

#include <QRegularExpression>
#include <QStringList>

namespace net {

namespace {

bool isIndented(const QString& line) {
    return !line.isEmpty() && line.front().isSpace();
}

// An entry line: "   Label . . . . : value". The label ends in its dot leader before the first colon
// (a later colon may belong to the value, as in an IPv6 address). Anything else indented is the
// continuation of the entry above it.
struct Entry {
    QString label;
    QString value;
};
std::optional<Entry> entryOf(const QString& line) {
    const qsizetype colon = line.indexOf(u':');
    if (colon < 0)
        return std::nullopt;
    QString label = line.left(colon).trimmed();
    if (!label.endsWith(u'.'))
        return std::nullopt;
    while (label.endsWith(u'.') || label.endsWith(u' '))
        label.chop(1);
    return Entry{label, line.mid(colon + 1).trimmed()};
}

bool isGatewayLabel(const QString& label) {
    return label.startsWith(QStringLiteral("Default Gateway")) ||
           label.startsWith(QStringLiteral("デフォルト ゲートウェイ"));
}

} // namespace

std::optional<QString> IpconfigOutput::firstDottedAddress(const QString& text) {
    static const QRegularExpression dotted(
        QStringLiteral(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})"));
    const auto match = dotted.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0);
}

std::vector<IpconfigOutput::Adapter> IpconfigOutput::adapters(const QString& output) {
    std::vector<Adapter> result(1);
    bool inGatewayEntry = false;
    for (const QString& line : output.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        if (line.trimmed().isEmpty())
            continue;
        if (!isIndented(line)) {
            result.push_back(Adapter{line.trimmed(), std::nullopt, false});
            inGatewayEntry = false;
            continue;
        }
        Adapter& adapter = result.back();
        if (const auto entry = entryOf(line)) {
            inGatewayEntry = isGatewayLabel(entry->label);
            if (inGatewayEntry) {
                adapter.hasDefaultGateway = adapter.hasDefaultGateway || !entry->value.isEmpty();
                continue;
            }
        } else if (inGatewayEntry) {
            // A second gateway under the first (IPv6 above, IPv4 below).
            adapter.hasDefaultGateway = true;
            continue;
        }
        if (!adapter.address)
            adapter.address = firstDottedAddress(line);
    }
    return result;
}

std::optional<QString> IpconfigOutput::preferredAddress(const QString& output) {
    for (const Adapter& adapter : adapters(output)) {
        if (adapter.hasDefaultGateway && adapter.address)
            return adapter.address;
    }
    return firstDottedAddress(output);
}

} // namespace net
