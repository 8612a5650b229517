// The emulator's stream record alone, on a stream clock of the test's own:
// how each kind of feedback answer carries the level's error, the byte rate
// of a format, and lost audio told from lost padding.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Formats.h"
#include "StreamFeedback.h"
#include "foundation/Clock.h"
#include "protocol/Format.h"
#include "protocol/Message.h"
#include "testbed/emulator/StreamRecord.h"

namespace {

using testbed::StreamBehaviour;
using testbed::StreamEnd;
using testbed::StreamReport;
using testbed_test::hostValue;
using testbed_test::stereo16;
using TIVRA::Clock;

TEST(FeedbackEncoding, EachKindCarriesTheRelativeErrorOfTheLevel)
{
    using testbed::encodeFeedback;
    struct Case {
        StreamBehaviour::Feedback kind;
        int64_t level;
        int64_t target;
        uint16_t o0, o1, o2;
        int32_t value;
    };
    const auto R = StreamBehaviour::FEEDBACK_RATE;
    const auto O = StreamBehaviour::FEEDBACK_OFFSET;
    const auto Q = StreamBehaviour::FEEDBACK_RATIO;
    const auto N = StreamBehaviour::FEEDBACK_NONE;
    const Case cases[] = {
        // At the target.
        {R, 1920, 1920, 0x2000, 0, 0, 0},
        {O, 1920, 1920, 0x8000, 0, 0, 0},
        {Q, 1920, 1920, 0, 1920, 1920, 0},
        {N, 1920, 1920, 0, 0, 0, 0},
        // 10 % too much: 1638 (the host slows down).
        {R, 2112, 1920, 9011, 0, 0, 1638},
        {O, 2112, 1920, 0x8000 | 1638, 0, 0, 1638},
        {Q, 2112, 1920, 0, 2112, 1920, 1638},
        // 10 % too little: -1638.
        {R, 1728, 1920, 7373, 0, 0, -1638},
        {O, 1728, 1920, 0x8000 | (0x8000 - 1638), 0, 0, -1638},
        {Q, 1728, 1920, 0, 1728, 1920, -1638},
        // Empty: -16384, which the rate kind cannot carry exactly.
        {R, 0, 1920, 1, 0, 0, -16382},
        {O, 0, 1920, 0xC000, 0, 0, -16384},
        {Q, 0, 1920, 0, 0, 1920, -16384},
        // Four times the target: held within the 16 bits the host keeps.
        {R, 7680, 1920, 24575, 0, 0, 32766},
        {O, 7680, 1920, 0xBFFF, 0, 0, 16383},
        {Q, 7680, 1920, 0, 5759, 1920, 32759},
        // Large levels are shifted into 16 bits, their ratio kept.
        {Q, 400'000, 384'000, 0, 50000, 48000, 682},
        // No target (a format without a rate): no correction.
        {R, 500, 0, 0x2000, 0, 0, 0},
        {Q, 500, 0, 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.kind) << " " << c.level << "/" << c.target);
        const testbed::FeedbackOptions o = encodeFeedback(c.kind, c.level, c.target);
        EXPECT_EQ(o.option0, c.o0);
        EXPECT_EQ(o.option1, c.o1);
        EXPECT_EQ(o.option2, c.o2);
        EXPECT_EQ(o.value, c.value);
        QUORVIN::Receive wire;
        const QUORVIN::Send answer(QUORVIN::STREAM_ANS, 0, o.option0, o.option1, o.option2, 0);
        const TIVRA::BufferCS_const bytes = answer;
        wire.assign(bytes.viewData, bytes.viewData + bytes.viewSize);
        EXPECT_EQ(hostValue(wire), c.value);
    }
}

TEST(FeedbackEncoding, TheByteRateFollowsTheFormat)
{
    const QUORVIN::FormatConfigure dsd = testformat::make(QUORVIN::DSD1_LSB_LITTLE, 2, 2822400);
    const QUORVIN::FormatConfigure pcm24 = testformat::make(QUORVIN::PCM24, 6, 96000);
    EXPECT_EQ(testbed::bytesPerSecond(stereo16(48000)), 192000u);
    EXPECT_EQ(testbed::bytesPerSecond(stereo16(44100)), 176400u);
    EXPECT_EQ(testbed::bytesPerSecond(pcm24.value), 96000u * 6 * 3);
    EXPECT_EQ(testbed::bytesPerSecond(dsd.value), 2822400u * 2 / 8);
    EXPECT_EQ(testbed::bytesPerSecond(0), 0u);
}

// A stream ends with mute packets after its final one; once it has ended
// the host resends none of them. Counters missing below the last one that
// brought audio are lost audio, those above it lost padding. The recorder
// alone, on the stream clock of the test.
TEST(StreamRecordLoss, LostAudioIsToldFromLostPaddingAfterTheFinalPacket)
{
    const std::vector<uint8_t> audio = {1, 0, 1, 0};
    const std::vector<uint8_t> mute(4, 0x00);
    const std::vector<uint8_t> inverted(4, 0xFF);  // mute of a host that inverts the phase
    struct Case {
        const char* name;
        // Per counter from 0: 'm' mute, 'i' inverted mute, 'a' audio, '-' lost.
        const char* packets;
        uint64_t missing;
        uint64_t missingAudio;
        int64_t lastAudio;
    };
    const Case cases[] = {
        {"all came", "mmaaaamm", 0, 0, 5},
        {"padding lost after the final packet", "mmaaaa-m-m", 2, 0, 5},
        {"audio lost in the middle", "mmaa-aamm", 1, 1, 6},
        {"audio lost and padding lost", "mma-a--am-m", 4, 3, 7},
        {"pre-roll lost before the audio", "m-maam", 1, 1, 4},
        {"inverted padding lost", "iiaai-i", 1, 0, 3},
        {"no audio at all", "m-mm-m", 2, 0, -1},
        {"the final audio packet lost: only the padding after it is known", "mmaa-mm", 1, 0, 3},
    };
    for (const Case& c : cases) {
        testbed::StreamRecorder r(0, stereo16(48000), TIVRA::IPAddress(), Clock(Clock::SEC), 20000, false, "");
        const StreamBehaviour b;
        testbed::StreamAnswers out;
        const std::string packets = c.packets;
        for (size_t i = 0; i < packets.size(); ++i) {
            if (packets[i] == '-') {
                continue;
            }
            const std::vector<uint8_t>& p = packets[i] == 'a' ? audio : (packets[i] == 'i' ? inverted : mute);
            out.count = 0;
            r.packet(static_cast<uint16_t>(i), 0, p.data(), p.size(), TIVRA::IPAddress(),
                     Clock(Clock::SEC + i * Clock::MS), b, out);
        }
        const StreamReport open = r.report(false);
        EXPECT_EQ(open.missingAudio, c.missingAudio) << c.name << " (open)";
        r.finish(StreamEnd::DISCONNECT_REQ);
        const StreamReport ended = r.report(false);
        EXPECT_EQ(ended.missing, c.missing) << c.name;
        EXPECT_EQ(ended.missingAudio, c.missingAudio) << c.name;
        EXPECT_EQ(ended.lastAudio, c.lastAudio) << c.name;
        EXPECT_NE(testbed::describeStream(0, ended).find(" missing " + std::to_string(c.missing) + " missing-audio "
                                                         + std::to_string(c.missingAudio) + " "),
                  std::string::npos)
            << testbed::describeStream(0, ended);
    }
}

}  // namespace
