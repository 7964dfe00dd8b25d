#pragma once
// Whom the idle call screen invites: the first client of the server's peer list that may be
// invited now, or nobody. The peer list is in the order the clients registered, so a client
// listed before the PC's own entry was waiting for it, and one listed after it came later and
// calls the PC by itself (the phone page does); such a late client is invited only once it has
// had time to call and did not.

#include <nlohmann/json.hpp>

#include <QString>

#include <functional>
#include <optional>

struct InviteeChoice {
    using Json = nlohmann::ordered_json;

    // Whether the client with this id may be invited now (not invited before, not just hung up
    // on, ...); `cameLater` tells that it is listed after the PC's own entry.
    using MayInvite = std::function<bool(const QString& clientId, bool cameLater)>;

    // The id of the first listed client other than `ownId` that `mayInvite` allows; entries
    // without a text id are nobody to call.
    static std::optional<QString> choose(const Json& peers, const std::optional<QString>& ownId,
                                         const MayInvite& mayInvite);
};
