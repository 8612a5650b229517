// The card-player program playing into a card file against the card's host
// side in the test: all of the counter pattern read in order, with the
// driver stand-in's event block; an orderly end on SIGTERM; a format the
// host does not offer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "CardHost.h"
#include "CardPlayerProgram.h"
#include "TimeRule.h"
#include "bridge/BridgeMemHeader.h"
#include "testbed/driver/DriverEvents.h"
#include "testbed/player/CounterCheck.h"

namespace {

using namespace std::chrono_literals;
using cardhost::atOnce;
using cardhost::CardHost;
using cardhost::HostConfig;
using cardhost::pacedByContent;
using cardhost::PCM16;
using cardhost::PCM24;
using testbed_test::CardFile;
using testbed_test::PlayerChild;

TEST(PlayerProgram, PlaysIntoACardFileWithTheEventBlock)
{
    // CardFile provides the shared mapping that the program writes into and that CardHost reads.
    CardFile card;
    ASSERT_NE(card.map, nullptr);
    // The event block as the driver stand-in keeps it, in a file of its own.
    testbed_test::SharedFile block("card-player-events", sizeof(testbed::DriverEvents));
    ASSERT_NE(block.map, nullptr);
    auto* events = reinterpret_cast<testbed::DriverEvents*>(block.map);
    // The magic is stored before the program starts, so the block is already marked when the
    // program opens it.
    QUORVIN::storeField(events->magic, testbed::DriverEvents::kMagic);

    // 64 × 20 = 1280 frames, which is twenty periods of 64 frames.
    const uint64_t frames = 64 * 20;
    // The host side paces with the same format, 2 and 4 periods that the program gets, and stops
    // after the same frame count. It is also given the event block.
    CardHost host(card.map, HostConfig{}, pacedByContent(card.map, PCM24, 2, 4, frames), events);
    PlayerChild program;
    ASSERT_TRUE(program.start({card.path(), "--events", block.path(), "--card", "0", "--format", "pcm24", "--rate",
                               "48000", "--periods", "4", "--period-frames", "64", "--frames", std::to_string(frames),
                               "--report-every", "0"}));
    ASSERT_TRUE(program.finish());
    const std::vector<uint8_t> got = host.collected();
    // The collected bytes must hold the counter pattern in order, with no gaps, and exactly the
    // requested number of frames.
    const testbed::CounterCheck check = testbed::checkCounter(got.data(), got.size(), PCM24, 2);
    EXPECT_TRUE(check.clean()) << check.describe();
    EXPECT_EQ(check.frames, frames) << check.describe();
    EXPECT_EQ(program.wait(), 0);
    // Both status lines are searched with the newline before them, so they must start a line.
    EXPECT_NE(program.out().find("\nconnected status=0x7\n"), std::string::npos);
    EXPECT_NE(program.out().find("\ninuse off\n"), std::string::npos);
}

TEST(PlayerProgram, EndsInOrderOnSigterm)
{
    CardFile card;
    ASSERT_NE(card.map, nullptr);
    // With UINT64_MAX frames the host never runs out of content, so the program plays until it is
    // signalled.
    CardHost host(card.map, HostConfig{}, pacedByContent(card.map, PCM16, 2, 4, UINT64_MAX));
    PlayerChild program;
    ASSERT_TRUE(program.start({card.path(), "--periods", "4", "--period-frames", "64", "--report-every", "0"}));
    // Waiting stops at eight consumed periods or at an early exit. The second check makes an early
    // exit fail the test instead of passing as progress.
    ASSERT_TRUE(timerule::waitFor([&] { return host.consumed() >= 8 || program.ended(); }) && host.consumed() >= 8)
        << "the host read " << host.consumed() << " periods";
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    ASSERT_TRUE(program.finish());
    EXPECT_EQ(program.wait(), 0);
    EXPECT_NE(program.out().find("\nstop reason=signal\n"), std::string::npos);
    EXPECT_NE(program.out().find("\ndisconnected status=0x3\n"), std::string::npos);
    const std::vector<uint8_t> got = host.collected();
    const testbed::CounterCheck check = testbed::checkCounter(got.data(), got.size(), PCM16, 2);
    // The stream must still hold a clean counter pattern even though it was stopped partway
    // through.
    EXPECT_TRUE(check.clean()) << check.describe();
}

TEST(PlayerProgram, AFormatNotOfferedExitsWithTwo)
{
    CardFile card;
    ASSERT_NE(card.map, nullptr);
    HostConfig config;
    // The host offers PCM16 only, so the request for pcm32 at 622 must be refused.
    config.formats = PCM16;
    CardHost host(card.map, config, atOnce());
    PlayerChild program;
    ASSERT_TRUE(program.start({card.path(), "--format", "pcm32"}));
    ASSERT_TRUE(program.finish());
    // An unoffered format gives exit status 2, and the error line names the format in upper case.
    EXPECT_EQ(program.wait(), 2);
    EXPECT_NE(program.out().find("error: format PCM32 not offered"), std::string::npos);
}

}  // namespace
