// The largest packet a sink takes (its DATASIZE answer): a profile of fixed
// frames per packet whose frames add up to a packet more than that now and
// then still sends none larger, and loses no audio on the way. The sink is
// the test itself on ::1, so that every packet's size is seen.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Formats.h"
#include "LogCapture.h"
#include "ScriptedSink.h"
#include "StreamDiagnostics.h"
#include "foundation/SysLog.h"
#include "stream/Profile.h"

using TIVRA::Clock;

namespace {

class PacketSize : public ::testing::Test {
protected:
    void SetUp() override { testlog::start(TIVRA::SYSLOG_WARNING); }
    void TearDown() override
    {
        if (HasFailure()) {
            std::printf("%s\n", teststream::describe().c_str());
        }
        TIVRA::quorvin_log = -1;
    }
};

}  // namespace

TEST_F(PacketSize, FixedFramesAreCappedAtTheSinksLargestPacket)
{
    teststream::ScriptedSink sink;
    ASSERT_TRUE(sink.open());
    teststream::PatternStream stream;
    ASSERT_TRUE(stream.open(QUORVIN::Sync::CRITICAL, Clock(10 * Clock::MS), 0, "h", 1, -1, 0, 0));
    const QUORVIN::FormatConfigure cd = testformat::make(QUORVIN::PCM16, 2, 44100);
    stream.sincSupportPCM = cd.value;
    ASSERT_TRUE(stream.setSinkConfigure(cd));
    stream.sinkAddress = sink.at;
    // The sink's answer: packets of up to 176 bytes, 44 frames.
    stream.setPackSize(240, 0xFFFF);
    const size_t largest = stream.getMaxPacketSize();
    ASSERT_EQ(largest, 176U);
    // 44.1 frames a millisecond: every tenth packet would take 45 of them,
    // 180 bytes.
    QUORVIN::Profile p;
    p.cycleTime = p.minCycleTime = Clock(Clock::MS);
    p.packetCount = 1;
    p.framesPerPacketQ14 = 44100 * 16384 / 1000;
    p.packetBytesMax = static_cast<uint32_t>(largest);
    p.mode = QUORVIN::TransferFix;
    stream.setConfigTransfer(p);
    ASSERT_TRUE(stream.connect(-1));
    ASSERT_TRUE(sink.acceptConnect());
    ASSERT_TRUE(stream.connectWait());
    stream.play();

    // The prefill's silence, then the stream's audio in whole frames.
    std::vector<uint8_t> audio;
    size_t packets = 0;
    size_t full = 0;
    teststream::Burst b;
    while (packets < 300) {
        ASSERT_EQ(sink.readBurst(b), teststream::ScriptedSink::BURST) << "after " << packets << " packets";
        for (const teststream::Packet& packet : b) {
            ASSERT_FALSE(packet.again) << "counter " << packet.counter;
            ASSERT_LE(packet.payload.size(), largest) << "counter " << packet.counter;
            ASSERT_EQ(packet.payload.size() % 4, 0U) << "counter " << packet.counter;
            ++packets;
            full += packet.payload.size() == largest ? 1 : 0;
            if (!audio.empty() || !teststream::allMute(packet)) {
                audio.insert(audio.end(), packet.payload.begin(), packet.payload.end());
            }
        }
    }
    stream.close();
    EXPECT_EQ(full, packets) << "44 frames or more in each";
    ASSERT_GT(audio.size(), 200U * largest);
    for (size_t k = 0; k < audio.size(); ++k) {
        ASSERT_EQ(audio[k], teststream::patternByte(k)) << "byte " << k << " of the audio";
    }
}
