#pragma once
// Reads this PC's address out of the wired address command's output.
//
// On a PC with several adapters (Hyper-V, VirtualBox, WSL, a VPN) `ipconfig` may list a virtual
// adapter first, whose address the phone cannot reach. The adapter that holds a default gateway is
// the one the PC reaches the network through, so its address wins; without one, the first dotted
// address of the whole text is kept, as before. Output of other commands (no adapter blocks, no
// gateway lines) therefore gives its first dotted address.

#include <QString>

#include <optional>
#include <vector>

namespace net {

class IpconfigOutput {
  public:
    // One adapter section: its header line and what it says.
    struct Adapter {
        QString header;
        // The first dotted address in the section outside its gateway lines.
        std::optional<QString> address;
        // A "Default Gateway" / "デフォルト ゲートウェイ" entry with a value (on its line or the next).
        bool hasDefaultGateway = false;
    };

    // The sections in order; the text before the first header counts as one.
    static std::vector<Adapter> adapters(const QString& output);

    // The address of the first adapter that has both a default gateway and an address, else the
    // first dotted address of the whole output.
    static std::optional<QString> preferredAddress(const QString& output);

    // The first text of four groups of one to three digits separated by dots, unchanged; a match
    // never crosses a line.
    static std::optional<QString> firstDottedAddress(const QString& text);
};

} // namespace net
