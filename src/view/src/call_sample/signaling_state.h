#pragma once
// What the signaling engine reports to its owner about its socket and about each call.

#include <QString>

enum class SignalingState { ConnectionOpen, ConnectionClosed };

enum class CallState { CallStateNew, CallStateRinging, CallStateInvite, CallStateConnected, CallStateBye };

// "SignalingState.ConnectionOpen", "CallState.CallStateBye", ...
QString toString(SignalingState state);
QString toString(CallState state);
