#pragma once
// Connection parameters of the signaling client: the signaling host, the TURN credential request
// to the local server, and the ICE server configuration and peer connection options built from it.

#include <QCoro/QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace turn {

using Json = nlohmann::ordered_json;

// The credential request failed: no connection, TLS refused, malformed UTF-8, not a JSON object.
class CredentialError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "localhost": the only signaling host the application uses.
QString loopbackHost();

// "https://localhost:<port>/api/turn?service=turn&username=<client token>".
QString credentialUrl();

// Later: the decoded credential object. Throws CredentialError on a refused connection, a TLS
// failure (a certificate other than the configured one), malformed UTF-8, non-JSON or non-object.
// The status code is not looked at. A request not done within `timeout` fails with a
// CredentialError whose text says "timeout". Logs
// "getTurnCredential: Allow self-signed certificate => <host>:<port>. " and
// "getTurnCredential:response => <text with the password value withheld>."
inline constexpr std::chrono::milliseconds credentialTimeout{5000};
QCoro::Task<Json> getTurnCredential(std::chrono::milliseconds timeout = credentialTimeout);

// The response text as it may be logged: the value of every "password" member withheld.
QString withheldPasswordText(const QString& responseText);

// {"iceServers":[{"url":"stun:<public STUN host>:19302"}]}
Json fallbackIceServers();
// {"iceServers":[{"urls":<first of "uris">,"username":...,"credential":<"password">}]}, or
// nullopt when "uris" is missing, not an array or empty. A missing username/password reads as null.
std::optional<Json> turnIceServers(const Json& credential);
// A copy of the ICE server configuration plus "sdpSemantics":"plan-b".
Json peerConnectionConfiguration(const Json& iceServers);
// {"mandatory":{},"optional":[{"DtlsSrtpKeyAgreement":true}]}
Json peerConnectionConstraints();
// Every "credential" value replaced, for log lines.
Json withheldCredentials(const Json& iceServers);

// What a withheld secret reads as in a log line.
inline constexpr const char* withheldMarker = "<withheld>";

} // namespace turn
