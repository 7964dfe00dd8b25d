/*
 * Walks the peer list once, in order, and tells mayInvite whether the PC's own entry has already
 * gone by.
 */
#include "models/logic/invitee_choice.h"

std::optional<QString> InviteeChoice::choose(const Json& peers, const std::optional<QString>& ownId,
                                             const MayInvite& mayInvite) {
    if (!peers.is_array())
        return std::nullopt;
    // For the list A, own, B the flag is false for A and true for B; without an ownId it stays
    // false.
    bool ownEntrySeen = false;
    for (const Json& peer : peers) {
        const Json id = peer.is_object() && peer.contains("id") ? peer.at("id") : Json();
        if (!id.is_string())
            continue;
        const QString clientId = QString::fromStdString(id.get<std::string>());
        if (clientId == ownId) {
            ownEntrySeen = true;
            continue;
        }
        if (mayInvite(clientId, ownEntrySeen))
            return clientId;
    }
    return std::nullopt;
}
