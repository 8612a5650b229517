// The daemon binary end to end under faults of the driver and the targets
// while a card plays.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DaemonRun.h"
#include "TimeRule.h"

using namespace daemonrun;

namespace {

class DaemonFaults : public DaemonRun {};

// The target process killed mid-stream: the worker ends, the stream's node is
// dropped at the scan that forces and its card removed; the target back (on
// new ports) gets a new card within one scan, which plays.
TEST_F(DaemonFaults, KilledTargetLosesItsCardAndComesBack)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    const int feed = cardOf("Feed");
    ASSERT_GE(feed, 0);
    std::atomic<int> played{-1};
    std::string output;
    // The player holds its requests through the lost stream (the card shows
    // OPEN alone before the next turn connects again) for as long as the
    // test waits: giving up would clear the stream request, and the daemon
    // would then never try the reconnect whose failure drops the node,
    // leaving it to the grace.
    std::thread player([&] {
        played = play(feed, {"--rate", "48000", "--format", "pcm16", "--seconds", "60", "--timeout", "60000", "--hold"},
                      &output);
    });
    const bool streaming = waitDaemon("SyncBuffer::play\n", 1, 10s);
    if (streaming) {
        ::kill(emulator.pid(), SIGKILL);
        EXPECT_TRUE(emulator.wait(5s));
        // Usually at the scan that the failed reconnect forces, within a few
        // seconds; on a loaded machine the reconnect can fail only after a
        // regular scan or two, still within the idle cards' grace of three.
        EXPECT_TRUE(events.waitRemoves(feed, 1, timerule::scans(2)));
        EXPECT_EQ(log.count("lost node:" + std::to_string(feed) + " fe80::2,"), 1U);
    }
    player.join();
    ASSERT_TRUE(streaming);
    EXPECT_NE(played.load(), 0) << output;
    // The idle cards are still in their grace.
    EXPECT_EQ(attachedCards(), 2U);

    ASSERT_NO_FATAL_FAILURE(startEmulator());
    ASSERT_TRUE(timerule::waitFor([&] { return cardOf("Feed") >= 0; }, timerule::scans(2)));
    ASSERT_NO_FATAL_FAILURE(playsClean("Feed"));
}

// A refused NOTIFY fails the playing card's node: the scan it forces drops
// the node with its card, and the scan after it finds the sink new and
// builds a card again: one forced scan, then the regular one. (A scan that
// missed the target, or set the sink up too late for the daemon's fixed
// windows, passes the rebuild on to the next: it logs why.)
TEST_F(DaemonFaults, RefusedNotifyDropsTheCardAndTheNextScanRebuildsIt)
{
    ASSERT_NO_FATAL_FAILURE(startEmulator());
    ASSERT_NO_FATAL_FAILURE(startDaemon({"--notify-fail-after", "2"}));
    ASSERT_TRUE(waitAttached(3));
    const int main = cardOf("Main");
    ASSERT_GE(main, 0);
    const size_t scansBefore = log.count("SCAN Target interval");
    std::string output;
    EXPECT_NE(play(main, {"--rate", "48000", "--format", "pcm16", "--seconds", "10", "--timeout", "3000"}, &output), 0)
        << output;
    ASSERT_TRUE(events.waitRemoves(main, 1, timerule::scans(1)));
    const std::string lost = "lost node:" + std::to_string(main) + " ";
    EXPECT_EQ(log.count(lost + "fe80::2,"), 1U);
    ASSERT_TRUE(waitAttached(3));
    EXPECT_GE(cardOf("Main"), 0);
    std::string lostAddress;
    for (const std::string& line : log.lines()) {
        lostAddress = line.rfind(lost, 0) == 0 ? line.substr(lost.size()) : lostAddress;
    }
    ASSERT_FALSE(lostAddress.empty());
    // The card's ATTACH ended the wait above; the daemon logs the node it
    // made only after it.
    ASSERT_TRUE(
        timerule::waitFor([&] { return log.count("add node:" + lostAddress + " ") >= 2; }, timerule::scans(1)));

    const auto blocks = scanBlocks();
    size_t dropped = blocks.size();
    std::string address;
    for (size_t i = scansBefore; i < blocks.size() && dropped == blocks.size(); ++i) {
        for (const std::string& line : blocks[i]) {
            if (line.rfind(lost, 0) == 0) {
                dropped = i;
                address = line.substr(lost.size());
            }
        }
    }
    ASSERT_LT(dropped, blocks.size());
    size_t rebuilt = blocks.size();
    for (size_t i = dropped + 1; i < blocks.size() && rebuilt == blocks.size(); ++i) {
        rebuilt = hasLine(blocks[i], "add node:" + address + " ") ? i : rebuilt;
    }
    ASSERT_LT(rebuilt, blocks.size()) << "no scan built " << address << " again";
    // Dropped by the scan the failure forced, unless that one ended early.
    for (size_t i = scansBefore; i < dropped; ++i) {
        EXPECT_TRUE(hasLine(blocks[i], "Scan Mis 1") || hasLine(blocks[i], "Scan Mis 2")) << "scan " << i;
    }
    EXPECT_EQ(dropped, scansBefore) << "the failure forced no scan";
    // Built again by the next, unless it missed the target or its set-up.
    for (size_t i = dropped + 1; i < rebuilt; ++i) {
        EXPECT_TRUE(hasLine(blocks[i], "Scan Mis") || hasLine(blocks[i], "setSink Err"))
            << "scan " << i << " found the sink and did not build it";
    }
}

}  // namespace
