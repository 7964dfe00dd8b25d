/*
 * Copies the list and moves peers whose "paired" is the boolean true to the front: with B and D
 * paired, [a, B, c, D] becomes [B, D, a, c].
 */
#include "view/src/call_sample/invitation_order.h"

#include <algorithm>

nlohmann::ordered_json pairedFirst(const nlohmann::ordered_json& peers) {
    if (!peers.is_array())
        return peers;
    nlohmann::ordered_json ordered = peers;
    const auto isPaired = [](const nlohmann::ordered_json& peer) {
        if (!peer.is_object())
            return false;
        const auto paired = peer.find("paired");
        return paired != peer.end() && paired->is_boolean() && paired->get<bool>();
    };
    std::stable_partition(ordered.begin(), ordered.end(), isPaired);
    return ordered;
}
