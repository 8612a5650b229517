// The card logic of a node on a card in ordinary memory (this test playing
// the driver's part in the header) against the target emulator over ::1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MemoryCard.h"
#include "TimeRule.h"
#include "bridge/CardOffer.h"
#include "bridge/SyncMem.h"
#include "testbed/emulator/TargetEmulator.h"

using namespace QUORVIN;
using TIVRA::Clock;
using timerule::waitFor;
using namespace memorycard;
using namespace std::chrono_literals;

namespace {

// ---- a node on a card in ordinary memory

class CardLogic : public MemoryCardTest {
protected:
    void SetUp() override { testlog::start(5); }
};

TEST_F(CardLogic, OpenOffersTheSinksFormatsAndPublishesOpen)
{
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(loadField(card().formatMask), 0x8AU);
    EXPECT_EQ(loadField(card().rateMask), 0x7EU);
    EXPECT_EQ(loadField(card().channelMask), 0x2U);
    EXPECT_EQ(std::string(card().name1), std::string(63, 'T'));
    EXPECT_EQ(std::string(card().name2), "Out 1");
    EXPECT_EQ(loadField(card().periodMax), 32U);
    EXPECT_EQ(loadField(card().periodSizeMax), 38400U);
    EXPECT_EQ(loadField(card().volume), 0);  // no control channel
    EXPECT_EQ(status(), QUORVIN_BR_STATUS_OPEN);
    EXPECT_EQ(node->wakeups(), std::vector<uint32_t>{QUORVIN_BR_STATUS_OPEN});
    // Idle turns without a request change nothing.
    EXPECT_TRUE(node->work());
    EXPECT_EQ(node->wakeups().size(), 1U);
}

TEST_F(CardLogic, StreamPlaysStopsAndDisconnects)
{
    ASSERT_NO_FATAL_FAILURE(open());
    request(QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 49152, 8, QUORVIN_BR_REQUEST_INUSE | QUORVIN_BR_REQUEST_STREAM);
    ASSERT_TRUE(node->work());
    EXPECT_EQ(status(), QUORVIN_BR_STATUS_OPEN | QUORVIN_BR_STATUS_CONNECTED);
    EXPECT_EQ(testlog::startingWith("start cycle=").size(), 1U);
    // Run: the card's periods go to the sink one by one, round the ring.
    storeField(card().driverRequest,
               uint32_t{QUORVIN_BR_REQUEST_INUSE | QUORVIN_BR_REQUEST_STREAM | QUORVIN_BR_REQUEST_RUN});
    ASSERT_TRUE(node->work());
    EXPECT_EQ(status(), 0xFU);
    ASSERT_TRUE(waitFor([&] { return node->notifies().size() >= 12; }));
    const auto positions = node->notifies();
    // The first notify is the reset before the connect.
    ASSERT_EQ(positions[0], 0U);
    for (size_t i = 1; i < 12; ++i) {
        EXPECT_EQ(positions[i], (i * 6144) % 49152) << i;
    }
    storeField(card().driverRequest, uint32_t{QUORVIN_BR_REQUEST_INUSE | QUORVIN_BR_REQUEST_STREAM});
    ASSERT_TRUE(node->work());
    EXPECT_EQ(status(), QUORVIN_BR_STATUS_OPEN | QUORVIN_BR_STATUS_CONNECTED);
    storeField(card().driverRequest, uint32_t{QUORVIN_BR_REQUEST_INUSE});
    ASSERT_TRUE(node->work());
    EXPECT_EQ(status(), QUORVIN_BR_STATUS_OPEN);
    ASSERT_TRUE(emulator.waitForStreamEnd(0, 5s));
}

// DSD is offered at a rate bit of its bit rate / 32 and comes back as its bit rate.
TEST_F(CardLogic, DsdStreamConnectsAtTheRateItWasOfferedFor)
{
    config.sinks[0].supportDSDlsb = 0x2000000ULL | 0x400000ULL | 0x2510000ULL | 0x02 | (1ULL << 33) | (1ULL << (35 + 6));
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(loadField(card().formatMask) & 0xF000000U, 0xF000000U);
    EXPECT_EQ(loadField(card().rateMask) & 0x8U, 0x8U);
    request(QUORVIN_BR_FORMAT_DSD1_LSB_LITTLE, 0x8, 0x2, 8 * 4096, 8,
            QUORVIN_BR_REQUEST_INUSE | QUORVIN_BR_REQUEST_STREAM);
    ASSERT_TRUE(node->work());
    EXPECT_EQ(status(), QUORVIN_BR_STATUS_OPEN | QUORVIN_BR_STATUS_CONNECTED);
    ASSERT_TRUE(emulator.waitForStreamPackets(0, 1, 5s));
    const auto report = emulator.streamReport(0);
    ASSERT_TRUE(report);
    EXPECT_EQ(FormatConfigure(report->format).getSpeed(), 2822400UL);
    // DSD silence fills the ring.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(memory.data())[0], 0x69);
}

// Whatever the driver writes, a bad request shows the error status and the
// node stays: the next idle turn shows open again and tries anew.
TEST_F(CardLogic, BadRequestsShowTheErrorAndAreTriedAgain)
{
    ASSERT_NO_FATAL_FAILURE(open());
    struct Case {
        const char* name;
        uint64_t format;
        uint64_t rate;
        uint64_t channels;
        uint32_t ringBytes;
        uint32_t periods;
    };
    const Case cases[] = {
        {"three channels", QUORVIN_BR_FORMAT_PCM16, 0x6, 0x4, 49152, 8},
        {"unknown format", 0x4, 0x6, 0x2, 49152, 8},
        {"no rate", QUORVIN_BR_FORMAT_PCM16, 0, 0x2, 49152, 8},
        {"a rate past every offer", QUORVIN_BR_FORMAT_PCM16, 0x8000000, 0x2, 49152, 8},
        {"no periods", QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 49152, 0},
        {"ring above the card", QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 32 * 38400 + 8, 8},
        {"ring not divisible", QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 49152 + 4, 8},
        {"periods of part frames", QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 8 * 6, 8},
        {"more periods than the card", QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 40 * 4 * 8, 40},
        {"one period of the whole card", QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 32 * 38400, 1},
        {"fewer periods than the card's least", QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 3 * 6144, 3},
        {"a period above the card's largest", QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 8 * 38404, 8},
        {"a period below the card's smallest", QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 8 * 4, 8},
    };
    for (const Case& c : cases) {
        request(c.format, c.rate, c.channels, c.ringBytes, c.periods,
                QUORVIN_BR_REQUEST_INUSE | QUORVIN_BR_REQUEST_STREAM);
        EXPECT_TRUE(node->work()) << c.name;
        EXPECT_EQ(status(), 0x80000007U) << c.name;
        EXPECT_EQ(node->syncState.load(), SYNC_IDLE) << c.name;
        storeField(card().driverRequest, uint32_t{QUORVIN_BR_REQUEST_INUSE});
        EXPECT_TRUE(node->work()) << c.name;
        EXPECT_EQ(status(), QUORVIN_BR_STATUS_OPEN) << c.name;
    }
    EXPECT_EQ(emulator.streamCount(0), 0U);
}

// The sink takes each write as it comes; the card shows the sink's answer,
// which must come within the control channel's windows. The node fixes
// them (three sends of 10 ms), so that deadline is judged by the machine's
// pauses, the values the sink holds never.
TEST_F(CardLogic, VolumeGoesToTheSinkAndTheSinksAnswerComesBack)
{
    config.sinks[0].controls[1].value = static_cast<uint16_t>(-3000);
    config.sinks[0].controls[1].clamp = true;
    config.sinks[0].controls[1].maximum = -1000;
    const auto sinkVolume = [&] { return static_cast<int16_t>(emulator.state(0).controls[1].value); };
    // First sends only: a send made again for a late answer is no new write.
    const auto writes = [&] {
        size_t n = 0;
        for (const auto& r : emulator.requests(0)) {
            n += r.message == CONTROLVALUE_REQ && r.repeat == 1 ? 1 : 0;
        }
        return n;
    };
    timerule::Attempts attempts("the card's volume goes to the sink and the sink's answer comes back");
    while (attempts.next()) {
        if (!openWithControl(attempts)) {
            continue;
        }
        EXPECT_EQ(loadField(card().volume), 5001);  // -30 dB from the sink at open
        EXPECT_EQ(testlog::count("Volume Add : -3000 5001"), 0U);  // info, below the threshold here
        // The card's volume to the sink; true when the card then shows what the sink holds.
        const auto step = [&](int32_t volume, int16_t held) {
            storeField(card().volume, volume);
            const timerule::Ns from = timerule::now();
            EXPECT_TRUE(node->work()) << volume;
            const timerule::Ns to = timerule::now();
            EXPECT_TRUE(waitFor([&] { return sinkVolume() == held; })) << volume << ": the sink holds " << sinkVolume();
            const bool shown = loadField(card().volume) == sinkToCardVolume(held);
            // Only a turn that spent the three windows can have waited in vain.
            if (!shown && to - from < std::chrono::nanoseconds(30ms).count()) {
                ADD_FAILURE() << volume << " written: the card shows " << loadField(card().volume)
                              << ", not the sink's answer " << held;
            }
            attempts.deadline(shown, "the card does not show the sink's answer to " + std::to_string(volume)
                                         + " (the answer came after the control channel's 3 x 10 ms)",
                              from, to, 20ms);
            return shown && !HasFailure();
        };
        if (!step(2, -5999)) {
            continue;
        }
        EXPECT_EQ(loadField(card().volume), 2);
        // The sink holds the volume at -10 dB: the card shows what the sink took.
        if (!step(10001, -1000)) {
            continue;
        }
        // 0 is "no volume": nothing is sent, -60 dB least of all.
        const size_t before = writes();
        storeField(card().volume, int32_t{0});
        ASSERT_TRUE(node->work());
        EXPECT_EQ(sinkVolume(), -1000);
        EXPECT_EQ(writes(), before);
        EXPECT_EQ(loadField(card().volume), 0);
    }
}

// The application changes the volume while the step is on its way to the
// sink: its change is kept and goes to the sink on the next turn. (The
// change is kept whether or not the sink's answer comes in time.)
TEST_F(CardLogic, VolumeChangedDuringTheStepIsKeptAndSentNext)
{
    ASSERT_NO_FATAL_FAILURE(openWithControl());
    const auto sinkVolume = [&] { return static_cast<int16_t>(emulator.state(0).controls[1].value); };
    // The sink answers a write only on its third send: time for the change.
    testbed::Behaviour third;
    third.onRepeat = 3;
    emulator.setBehaviour(0, CONTROLVALUE_REQ, third);
    emulator.clearRequests(0);
    std::thread application([&] {
        if (emulator.waitForRequests(0, CONTROLVALUE_REQ, 1, 5s)) {
            storeField(card().volume, int32_t{7000});
        }
    });
    storeField(card().volume, int32_t{5001});
    ASSERT_TRUE(node->work());
    application.join();
    EXPECT_TRUE(waitFor([&] { return sinkVolume() == -3000; })) << sinkVolume();
    EXPECT_EQ(loadField(card().volume), 7000);
    emulator.setBehaviour(0, CONTROLVALUE_REQ, testbed::Behaviour{});
    ASSERT_TRUE(node->work());
    EXPECT_TRUE(waitFor([&] { return sinkVolume() == cardToSinkVolume(7000); })) << sinkVolume();
}

// A stream the target ends by itself: the next turn is idle, shows open and,
// while the stream is still asked for, connects again.
TEST_F(CardLogic, StreamEndedByTheTargetIsConnectedAgain)
{
    ASSERT_NO_FATAL_FAILURE(open());
    request(QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 49152, 8, QUORVIN_BR_REQUEST_INUSE | QUORVIN_BR_REQUEST_STREAM);
    ASSERT_TRUE(node->work());
    ASSERT_EQ(status(), QUORVIN_BR_STATUS_OPEN | QUORVIN_BR_STATUS_CONNECTED);
    emulator.endStreamUnasked(0);
    ASSERT_TRUE(waitFor([&] { return node->syncState.load() == SYNC_IDLE; }));
    ASSERT_TRUE(node->work());
    EXPECT_EQ(status(), QUORVIN_BR_STATUS_OPEN | QUORVIN_BR_STATUS_CONNECTED);
    EXPECT_EQ(emulator.streamCount(0), 2U);
    const auto w = node->wakeups();
    ASSERT_GE(w.size(), 2U);
    EXPECT_EQ(w[w.size() - 2], QUORVIN_BR_STATUS_OPEN);  // shown between the two streams
}

// A profile the stream cannot take fails the turn without the error status.
TEST_F(CardLogic, RefusedProfileFailsTheTurn)
{
    struct Case {
        const char* name;
        bool var;
        bool random;
        const char* line;
    };
    // (A fixed cycle of 0 is taken: the stream makes the shortest it can.)
    for (const Case& c : {Case{"var", true, false, "error configTransfer Var"},
                          Case{"random", false, true, "error configTransfer Random"}}) {
        testlog::start(3);
        node.reset();
        emulator.stop();
        ASSERT_NO_FATAL_FAILURE(open());
        node->alsaProfile.InfCycleTime = Clock(0);
        node->alsaProfile.InfFlexVar = c.var;
        node->alsaProfile.InfFlexRandom = c.random;
        request(QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 49152, 8, QUORVIN_BR_REQUEST_INUSE | QUORVIN_BR_REQUEST_STREAM);
        const bool worked = node->work();
        EXPECT_FALSE(worked) << c.name;
        EXPECT_EQ(testlog::count(c.line), 1U) << c.name;
        EXPECT_EQ(status(), QUORVIN_BR_STATUS_OPEN) << c.name;
    }
}

TEST_F(CardLogic, CloseShowsClosedAndGivesTheCpuBack)
{
    OccupiedCPU cpus;
    cpus.InfCpuSend = 2;
    cpus.InfRengSend = 4;
    cpus.resetUserCpu();
    ASSERT_NO_FATAL_FAILURE(open());
    node->occupiedCpu = &cpus;
    request(QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 49152, 8, QUORVIN_BR_REQUEST_INUSE | QUORVIN_BR_REQUEST_STREAM);
    ASSERT_TRUE(node->work());
    EXPECT_EQ(node->getCpuSend(), 2);
    EXPECT_EQ(cpus.commitCpuSend(), 4);  // 2 is taken
    node->close();
    EXPECT_EQ(status(), QUORVIN_BR_STATUS_CLOSED);
    EXPECT_EQ(node->getCpuSend(), -1);
    EXPECT_EQ(node->wakeups().back(), QUORVIN_BR_STATUS_CLOSED);
    EXPECT_EQ(cpus.commitCpuSend(), 2);  // given back
}

}  // namespace
