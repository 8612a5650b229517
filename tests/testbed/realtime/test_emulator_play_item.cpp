// The play item of a sink's control channel follows its stream: the
// emulated sink accepts a connect, so this streams.
#include <gtest/gtest.h>

#include <cstdint>

#include "EmulatorControl.h"
#include "protocol/Identifiers.h"
#include "protocol/Message.h"
#include "testbed/emulator/ControlHandlers.h"

namespace {

using testbed_test::Datagram;
using testbed_test::EmulatorControl;
using testbed_test::message;

TEST_F(EmulatorControl, PlayItemFollowsTheStream)
{
    const Datagram idle = sinkAnswer(message(QUORVIN::CONTROLVALUE_REQ, 1, 0, 0, 0));
    ASSERT_TRUE(idle.bytes);
    EXPECT_EQ(idle.bytes.getStatus(), QUORVIN::STATUS_OK);  // not playing
    EXPECT_EQ(idle.bytes.getOption(), 1u);

    constexpr uint64_t kFormat = 0x0000000A00000202ULL;  // stereo PCM16 at 44.1 kHz
    QUORVIN::SendBuffer connect;
    connect.set(QUORVIN::CONNECT_REQ, 0, kFormat);
    connect.update();
    const Datagram connected = sinkAnswer(connect);
    ASSERT_TRUE(connected.bytes);
    ASSERT_EQ(connected.bytes.getMessage(), QUORVIN::CONNECT_ANS);

    const Datagram playing = sinkAnswer(message(QUORVIN::CONTROLVALUE_REQ, 1, 0, 0, 0));
    ASSERT_TRUE(playing.bytes);
    EXPECT_EQ(playing.bytes.getStatus(), QUORVIN::STATUS_OK | QUORVIN::STATUS_PLAY);
    EXPECT_EQ(playing.bytes.getOption() >> 16, 0x000A0202u);  // format bits 0-15, then 32-63
    EXPECT_EQ(testbed::playValue(kFormat), 0x000A0202u);

    // The host cannot set play state.
    const Datagram refused = sinkAnswer(write(1, 1));
    ASSERT_TRUE(refused.bytes);
    EXPECT_EQ(refused.bytes.getStatus(), 0);
}

}  // namespace
