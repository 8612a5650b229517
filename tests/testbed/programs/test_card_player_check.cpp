// The card-player program as the checker of a sink's recording (it streams
// nothing): each part of a file of several plays checked on its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CardPlayerProgram.h"
#include "Files.h"
#include "testbed/player/Sources.h"

namespace {

constexpr uint64_t PCM16 = QUORVIN::QUORVIN_BR_FORMAT_PCM16;

// A sink's recording of several plays, one after the other in one file: each
// part is checked on its own, and a part beyond the file is refused.
TEST(PlayerProgram, ChecksEachPartOfARecording)
{
    std::vector<uint8_t> bytes;
    const auto play = [&](uint64_t frames, uint64_t skipped) {
        bytes.insert(bytes.end(), 40, 0);  // mute before, frame 0 with it
        for (uint64_t i = 1; i < frames; ++i) {
            if (i == skipped) {
                continue;
            }
            uint8_t frame[4];
            testbed::writeCounterFrame(frame, PCM16, 2, i);
            bytes.insert(bytes.end(), frame, frame + 4);
        }
        bytes.insert(bytes.end(), 12, 0);
    };
    play(100, 0);
    const size_t first = bytes.size();
    play(50, 20);
    const size_t second = bytes.size() - first;

    const testfile::Scratch dir("card-player-check");
    const std::string recording = dir / "recording";
    const std::string parts = dir / "parts";
    ASSERT_TRUE(testfile::write(recording, std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(testfile::write(parts, "0 " + std::to_string(first) + "\n" + std::to_string(first) + " "
                                           + std::to_string(second) + "\n" + std::to_string(first) + " "
                                           + std::to_string(bytes.size()) + "\n"));

    testbed_test::PlayerChild program;
    ASSERT_TRUE(program.start({"--check", recording, "--format", "pcm16", "--channels", "2"}, parts));
    ASSERT_TRUE(program.finish());
    EXPECT_EQ(program.wait(), 1);  // the last part runs past the file
    const std::string& out = program.out();
    const std::string whole = "0 " + std::to_string(first) + " found=1 frames=100 first=0 last=99 highest=99 ";
    EXPECT_NE(out.find(whole + "lead-mute=36 gaps=0 missing=0 repeats=0"), std::string::npos);
    const std::string gap = std::to_string(first) + " " + std::to_string(second)
                            + " found=1 frames=49 first=0 last=49 highest=49 lead-mute=36 gaps=1 missing=1 ";
    EXPECT_NE(out.find(gap), std::string::npos);
    EXPECT_NE(out.find(std::to_string(first) + " " + std::to_string(bytes.size()) + " short: " + std::to_string(second)
                       + " bytes"),
              std::string::npos);
}

}  // namespace
