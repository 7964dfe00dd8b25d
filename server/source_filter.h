#pragma once
// Which client addresses the server talks to. By default only those of the local network: loopback, private
// IPv4 (10/8, 172.16/12, 192.168/16), link-local (169.254/16, fe80::/10) and unique-local IPv6 (fc00::/7). A
// network that numbers its clients otherwise adds its ranges (for example "100.64.0.0/10" or
// "2001:db8::/32").

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace server {

class SourceFilter {
  public:
    using Range = QPair<QHostAddress, int>;

    explicit SourceFilter(QList<Range> extraRanges = {}) : _extraRanges(std::move(extraRanges)) {}
    // Ranges as "address/prefix", comma separated; nothing on a malformed one (error says which).
    static std::optional<QList<Range>> parseRanges(const QString& text, QString* error);

    bool allows(const QHostAddress& address) const;
    static bool isLocalNetwork(const QHostAddress& address);

  private:
    QList<Range> _extraRanges;
};

} // namespace server
