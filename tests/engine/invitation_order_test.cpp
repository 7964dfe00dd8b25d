// The order in which the call screen considers peers: paired ones first, each group in the server's order.

#include "view/src/call_sample/invitation_order.h"

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

// Objects give their id, or "?" without one; other elements give their JSON text, so
// [{"id":"p"},7] becomes "p,7".
std::string ids(const Json& peers) {
    std::string joined;
    for (const Json& peer : peers)
        joined += (joined.empty() ? "" : ",") + (peer.is_object() ? peer.value("id", "?") : peer.dump());
    return joined;
}

} // namespace

// Only the JSON value true under "paired" moves a peer forward. In the first case s, pc and p
// become p, s, pc: the "pc" mark moves nothing, and s stays ahead of pc as the server sent them.
TEST(InvitationOrder, PairedPeersComeFirstEachGroupInTheServersOrder) {
    struct Case {
        const char* name;
        Json peers;
        std::string expected;
    };
    const Case cases[] = {
        {"a stranger sits first",
         Json::parse(R"([{"id":"s"},{"id":"pc","pc":true},{"id":"p","paired":true}])"), "p,s,pc"},
        {"two paired, two not",
         Json::parse(R"([{"id":"a"},{"id":"b","paired":true},{"id":"c"},{"id":"d","paired":true}])"),
         "b,d,a,c"},
        {"nobody paired", Json::parse(R"([{"id":"a"},{"id":"b"}])"), "a,b"},
        {"paired only when the mark is true",
         Json::parse(R"([{"id":"a","paired":"true"},{"id":"b","paired":1},{"id":"c","paired":true}])"),
         "c,a,b"},
        {"elements that are no objects stay", Json::parse(R"([7,{"id":"p","paired":true}])"), "p,7"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(ids(pairedFirst(testCase.peers)), testCase.expected);
    }
    // Input that is no array comes back unchanged instead of throwing.
    EXPECT_EQ(pairedFirst(Json("not a list")), Json("not a list"));
}
