#pragma once
// Reading and rewriting the address of an ICE candidate line ("candidate:<foundation> <component>
// <transport> <priority> <address> <port> typ <type> ...", RFC 8839), with or without "a=".

#include <QString>

#include <optional>

namespace media::gst {

class IceCandidateText {
  public:
    // The ".local" name a browser gives instead of its address (mDNS) until the page may use the
    // camera; nothing for a candidate with an address.
    static std::optional<QString> mdnsName(const QString& line);
    // The line with its address replaced.
    static QString withAddress(const QString& line, const QString& address);
};

} // namespace media::gst
