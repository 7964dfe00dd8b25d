// A phone that opens a data channel in its call: the channel belongs to the call's webrtcbin and is
// closed while that webrtcbin still exists, then let go. GStreamer 1.22 showed no use of freed memory
// under AddressSanitizer with the opposite order either, so what this test shows is that calls with
// a channel start and end cleanly, whichever side closes the channel.

#include "call_cycle.h"

#include <gtest/gtest.h>

namespace {

// A phone that says "bye" closes its channel itself; one that is killed leaves it open, and the
// PC closes it as the call ends.
TEST(DataChannelCall, ChannelsOpenedByThePhoneCloseWithTheirCall) {
    CallCycle cycle(CallCycle::engine());
    for (int call = 1; call <= 2; ++call)
        EXPECT_EQ(cycle.runCall(QString::number(630000 + call), true, call == 2), QString())
            << "call " << call << "\n"
            << cycle.lastPhoneLines.join('\n').toStdString();
    EXPECT_FALSE(cycle.lastPhoneLines.filter(QStringLiteral("PHONE channel open")).isEmpty())
        << cycle.lastPhoneLines.join('\n').toStdString();
}

} // namespace
