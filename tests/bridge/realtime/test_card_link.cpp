// A counter played through the card link under the driver stand-in: this
// test program runs again under driver-standin with a filter that picks the
// inside half (real device nodes, ioctls and a shared mapping, the node
// streaming to the in-process emulator); the outside half reads the
// stand-in's journal afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "NodeBinding.h"
#include "StandinCard.h"
#include "StandinRun.h"
#include "TimeRule.h"
#include "bridge/BridgeIoctl.h"
#include "bridge/SyncMemDrv.h"
#include "testbed/StandinPriority.h"
#include "testbed/driver/DriverStandin.h"
#include "testbed/emulator/TargetEmulator.h"
#include "testbed/player/CardPlayer.h"
#include "testbed/player/CounterCheck.h"
#include "testbed/player/Sources.h"

using namespace QUORVIN;
using namespace standin;
using namespace std::chrono_literals;

using CardLink = standin::Outside;

namespace {

class CardLinkInside : public StandinCard {
protected:
    CardLinkInside() : StandinCard(true) {}
};

// A counter pattern played into the card reaches the emulated sink through
// the card link and the stream, every frame once and in order after the mute
// pre-roll; a volume the player sets on the card reaches the sink.
TEST_F(CardLinkInside, CounterPlaysThroughToTheSink)
{
    testlog::start(3);
    testbed::TargetConfig config = testbed::TargetConfig::withSinks(1);
    testbed::TargetEmulator emulator;
    ASSERT_TRUE(emulator.start(config));
    Find::StatusSort chain;
    Find::StatusSortSt entry;
    entry.sinkAddress = emulator.sinkAddress(0);
    entry.head = true;
    entry.tail = true;
    chain.push_back(entry);
    std::unique_ptr<NotifyNode> bound;
    timerule::Attempts binding("the node binds to the sink with its control channel");
    while (binding.next()) {
        bound = std::make_unique<NotifyNode>();
        ASSERT_TRUE(bound->open(1, TIVRA::Clock(10 * TIVRA::Clock::MS), 0, "VUVO VAZA", ~0UL, -1, 0, 0));
        if (!nodebinding::bind(*bound, emulator.sinkAddress(0), chain, binding)) {
            bound.reset();
        }
    }
    ASSERT_TRUE(bound);
    NotifyNode& node = *bound;
    ASSERT_TRUE(node.openMem(memNo, "Emulated", "Output 0", -1, 0));

    // The player maps the card node as the driver's side of the same pages.
    const int fd = ::open(bridgeCardNode(memNo).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint64_t bytes = bridgeMappingBytes(32, 38400);
    void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    testbed::CardPlayer player(static_cast<uint8_t*>(m), bridgeRingBytes(32, 38400));
    player.setLog([](const char*) {});
    constexpr uint64_t kFrames = 48000;  // one second
    testbed::CounterSource counter(QUORVIN_BR_FORMAT_PCM16, 2, kFrames);
    testbed::PlayerOptions options;
    options.format = QUORVIN_BR_FORMAT_PCM16;
    options.rate = 48000;
    options.channels = 2;
    options.volume = 5001;
    options.volumeAfter = 4;
    // The daemon tests' ring: 16 periods of 40 ms on the card, and so 8
    // slots of 40 ms in the node. A ring of 8 periods of 10 ms was read a
    // whole lap over when the player lost its processor for 80 ms (a
    // virtual machine's pause), and the node's slots ran dry for one.
    options.periods = 16;
    options.periodFrames = 1920;
    std::atomic<bool> done{false};
    int result = -1;
    // The application's feeder in a real-time class, as a player is: a busy
    // machine must not starve the ring (the stand-ins' priority, below the
    // node's own workers).
    std::thread play([&] {
        testbed::becomeStandinRealtime();
        result = player.play(&counter, options);
        done = true;
    });
    // The main loop's passes, at the daemon's pace, for as long as the play
    // may take at the most.
    const timerule::Ns end = timerule::now() + std::chrono::nanoseconds(30s).count();
    bool ok = true;
    while (!done && timerule::now() < end) {
        ok = ok && node.work();
        timerule::sleepFor(2ms);
    }
    if (!done) {
        player.requestStop();
    }
    play.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, testbed::PLAY_OK);
    node.close();
    ::munmap(m, bytes);
    ::close(fd);

    ASSERT_TRUE(emulator.waitForStreamEnd(0, 5s));
    const auto report = emulator.streamReport(0);
    ASSERT_TRUE(report);
    const testbed::CounterCheck check =
        testbed::checkCounter(report->audio.data(), report->audio.size(), QUORVIN_BR_FORMAT_PCM16, 2);
    EXPECT_TRUE(check.clean()) << check.describe();
    EXPECT_EQ(check.firstIndex, 0U) << check.describe();
    EXPECT_GE(check.highestIndex + 1, kFrames) << check.describe();
    EXPECT_EQ(static_cast<int16_t>(emulator.state(0).controls[1].value), -3000);
}

TEST_F(CardLink, CounterPlaysThroughToTheSink)
{
    ASSERT_NO_FATAL_FAILURE(runForJournal("CardLinkInside.CounterPlaysThroughToTheSink"));
    EXPECT_GE(count(journal, "NOTIFY", 0), 1U);
    EXPECT_EQ(count(journal, "ATTACH", 0), 1U);
}

}  // namespace
