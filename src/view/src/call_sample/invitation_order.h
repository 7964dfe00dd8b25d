#pragma once
// The order in which the call screen considers peers for its invitation: clients paired through the QR code
// ("paired": true in the server's peer list) first, the others after them, each group in the server's order.
// On a shared network a stranger may sit first in the list; the phone that scanned the code still goes first.

#include <nlohmann/json.hpp>

// The same elements, paired ones first; anything but an array is returned unchanged.
nlohmann::ordered_json pairedFirst(const nlohmann::ordered_json& peers);
