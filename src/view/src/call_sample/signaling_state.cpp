/*
 * Turns the two signaling enums into fixed text through a switch with one case per enumerator,
 * spelled as the enum's name, a dot and the enumerator.
 */
#include "view/src/call_sample/signaling_state.h"

QString toString(SignalingState state) {
    switch (state) {
    case SignalingState::ConnectionOpen:
        return QStringLiteral("SignalingState.ConnectionOpen");
    case SignalingState::ConnectionClosed:
        return QStringLiteral("SignalingState.ConnectionClosed");
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. With no
    // default label, compilers can warn when a new enumerator lacks its case.
    return QStringLiteral("SignalingState.unknown");
}

QString toString(CallState state) {
    switch (state) {
    case CallState::CallStateNew:
        return QStringLiteral("CallState.CallStateNew");
    case CallState::CallStateRinging:
        return QStringLiteral("CallState.CallStateRinging");
    case CallState::CallStateInvite:
        return QStringLiteral("CallState.CallStateInvite");
    case CallState::CallStateConnected:
        return QStringLiteral("CallState.CallStateConnected");
    case CallState::CallStateBye:
        return QStringLiteral("CallState.CallStateBye");
    }
    return QStringLiteral("CallState.unknown");
}
