// The card player against the card's host side on a mapping in ordinary
// memory: what it writes into the header and the ring, the order of its
// requests, its deliberate faults, its sources, and the checker for counter
// recordings. (The program: test_card_player_program.cpp, realtime, and
// test_card_player_check.cpp, programs.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CardHost.h"
#include "Files.h"
#include "TimeRule.h"
#include "bridge/BridgeMemHeader.h"
#include "testbed/driver/DriverEvents.h"
#include "testbed/player/CardFormat.h"
#include "testbed/player/CardPlayer.h"
#include "testbed/player/CounterCheck.h"
#include "testbed/player/Sources.h"

namespace {

using namespace std::chrono_literals;
using cardhost::atOnce;
using cardhost::CardHost;
using cardhost::HostConfig;
using cardhost::kConnected;
using cardhost::kError;
using cardhost::kInUse;
using cardhost::kOpen;
using cardhost::kPeriodMax;
using cardhost::kRing;
using cardhost::kRun;
using cardhost::kStream;
using cardhost::Memory;
using cardhost::never;
using cardhost::pacedBy;
using cardhost::PCM16;
using cardhost::PCM24;
using cardhost::PCM32;
using cardhost::Snapshot;
using QUORVIN::BridgeMemHeader;
using QUORVIN::loadField;
using QUORVIN::storeField;
using testbed::CardPlayer;
using testbed::InvalidHeader;
using testbed::PlayerOptions;

// Short local names for the two DSD formats the cases use.
constexpr uint64_t DSD_LSB_LITTLE = QUORVIN::QUORVIN_BR_FORMAT_DSD1_LSB_LITTLE;
constexpr uint64_t DSD_MSB_BIG = QUORVIN::QUORVIN_BR_FORMAT_DSD1_MSB_BIG;

// The player's lines, kept for the assertions.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> all;

    // The returned callback appends under the lock, so lines logged on the player's threads and
    // reads from the test do not race.
    CardPlayer::Log log()
    {
        return [this](const char* line) {
            std::lock_guard<std::mutex> lock(mutex);
            all.emplace_back(line);
        };
    }
    // True if any line starts with prefix; rfind at position 0 tests only the start.
    bool has(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string t;
        for (const std::string& l : all) {
            t += l + "\n";
        }
        return t;
    }
    // The lines that start with one of the prefixes, as the longest such
    // prefix, in order.
    std::vector<std::string> matching(const std::vector<std::string>& prefixes)
    {
        // Lines matching no prefix are left out. Where prefixes overlap, as "run" and "run off",
        // the longer wins, so a line "run off" yields "run off" and each step is matched once.
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const std::string& l : all) {
            const std::string* best = nullptr;
            for (const std::string& p : prefixes) {
                if (l.rfind(p, 0) == 0 && (best == nullptr || p.size() > best->size())) {
                    best = &p;
                }
            }
            if (best != nullptr) {
                out.push_back(*best);
            }
        }
        return out;
    }
};

// The exact bytes a CounterSource gives for that many frames, used as the expected output.
std::vector<uint8_t> counterBytes(uint64_t format, uint32_t channels, uint64_t frames)
{
    testbed::CounterSource source(format, channels, frames);
    std::vector<uint8_t> bytes(frames * source.frameBytes());
    source.read(bytes.data(), frames);
    return bytes;
}

// Checks from byte from to the end; an empty range passes.
bool allBytes(const std::vector<uint8_t>& bytes, size_t from, uint8_t value)
{
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                       [&](uint8_t b) { return b == value; });
}

// Four periods of 64 frames with reportEvery 0; for PCM16 stereo a period is 256 bytes and the
// ring 1024.
PlayerOptions smallRing(uint64_t format, uint64_t rate, uint32_t channels)
{
    PlayerOptions o;
    o.format = format;
    o.rate = rate;
    o.channels = channels;
    o.periods = 4;
    o.periodFrames = 64;
    o.reportEvery = 0;
    return o;
}

// A player on a card in ordinary memory, its lines kept.
struct OnCard {
    // The log is set in the body, after memory, player and lines are all built.
    OnCard() { player.setLog(lines.log()); }
    Memory memory;
    CardPlayer player{memory.ring(), kRing};
    Lines lines;
};

class Player : public testing::Test, protected OnCard {};

// ---- Playing ----

struct CounterCase {
    const char* name;
    uint64_t format;
    uint64_t rate;
    uint32_t channels;
};

class PlayerCounter : public testing::TestWithParam<CounterCase>, protected OnCard {};

TEST_P(PlayerCounter, TheHostReadsEveryFrameInOrderThenMute)
{
    const CounterCase& c = GetParam();
    const PlayerOptions o = smallRing(c.format, c.rate, c.channels);
    // 593 frames: nine whole periods and 17 frames of a tenth.
    const uint64_t frames = 64 * 9 + 17;  // more than twice round the ring, ending inside a period
    testbed::CounterSource source(c.format, c.channels, frames);

    CardHost host(memory.ring(), HostConfig{}, pacedBy(player, o.periods));
    ASSERT_EQ(player.play(&source, o), testbed::PLAY_OK) << lines.text();

    const std::vector<uint8_t> got = host.collected();
    const std::vector<uint8_t> want = counterBytes(c.format, c.channels, frames);
    // The host goes on reading after the source ends, so got may be longer: its prefix must match
    // and the rest must be the format's mute byte.
    ASSERT_GE(got.size(), want.size()) << lines.text();
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    EXPECT_TRUE(allBytes(got, want.size(), testbed::muteByte(c.format)));

    const testbed::CounterCheck check = testbed::checkCounter(got.data(), got.size(), c.format, c.channels);
    EXPECT_TRUE(check.clean()) << check.describe();
    EXPECT_EQ(check.frames, frames) << check.describe();
    EXPECT_EQ(check.firstIndex, 0u);

    ASSERT_EQ(host.snapshots().size(), 1u);
    const Snapshot s = host.snapshots()[0];
    EXPECT_EQ(s.format, c.format);
    // Rate as the bit rateBit gives; channels as one bit, 1 << (channels - 1), so 2 channels give
    // 0x2; ring bytes are 4 periods of 64 frames, 1024 for PCM16 stereo.
    EXPECT_EQ(s.rate, testbed::rateBit(testbed::cardRate(c.format, c.rate)));
    EXPECT_EQ(s.channels, uint64_t{1} << (c.channels - 1));
    EXPECT_EQ(s.periodCount, 4u);
    EXPECT_EQ(s.ringBytes, 4u * 64 * testbed::sampleBytes(c.format) * c.channels);
    EXPECT_TRUE(lines.has("stop reason=frames")) << lines.text();
}

// Each case is named by its name field.
INSTANTIATE_TEST_SUITE_P(Formats, PlayerCounter,
                         testing::Values(CounterCase{"pcm16", PCM16, 44100, 2}, CounterCase{"pcm24", PCM24, 48000, 2},
                                         CounterCase{"pcm32", PCM32, 96000, 1},
                                         CounterCase{"dsd_lsb_little", DSD_LSB_LITTLE, 2822400, 2},
                                         CounterCase{"dsd_msb_big", DSD_MSB_BIG, 2822400, 1}),
                         [](const testing::TestParamInfo<CounterCase>& info) { return std::string(info.param.name); });

TEST_F(Player, GoesUpAndDownInOrderAndSaysSo)
{
    PlayerOptions o = smallRing(PCM16, 44100, 2);
    o.reportEvery = 4;
    testbed::CounterSource source(PCM16, 2, 64 * 10);
    CardHost host(memory.ring(), HostConfig{}, pacedBy(player, o.periods));
    ASSERT_EQ(player.play(&source, o), testbed::PLAY_OK) << lines.text();

    // Waits until the last request the host saw is 0, all flags withdrawn.
    ASSERT_TRUE(timerule::waitFor([&] { return !host.requests().empty() && host.requests().back() == 0; }));
    // The flags go up stream, then run, and come down in reverse: run, stream, in use.
    EXPECT_EQ(host.requests(),
              (std::vector<uint32_t>{kInUse | kStream, kInUse | kStream | kRun, kInUse | kStream, kInUse, 0}));
    const std::vector<std::string> steps{"open status=0x3",
                                         "format chosen PCM16 44100 Hz 2 channels",
                                         "request inuse stream",
                                         "connected status=0x7",
                                         "ring filled periods=4",
                                         "run",
                                         "playing status=0xf",
                                         "stop reason=frames",
                                         "run off",
                                         "not playing status=0x7",
                                         "stream off",
                                         "disconnected status=0x3",
                                         "inuse off",
                                         "done frames=640"};
    EXPECT_EQ(lines.matching(steps), steps) << lines.text();
    // 4 filled and 6 refilled with audio, then mute refills while the host drains.
    EXPECT_TRUE(lines.has("periods written 8")) << lines.text();
    // play leaves driverRequest in the header at 0.
    EXPECT_EQ(loadField(memory.header()->driverRequest), 0u);
}

// The stamp of the stream request is what a start's latency is counted
// from: read on the monotonic clock, and before any host can see the request.
TEST_F(Player, StampsTheStreamRequestBeforeTheHostSeesIt)
{
    const PlayerOptions o = smallRing(PCM16, 44100, 2);
    testbed::CounterSource source(PCM16, 2, 64 * 4);
    CardHost host(memory.ring(), HostConfig{}, pacedBy(player, o.periods));
    // Taken before play, so the logged stamp must lie between this and the host's first sight of
    // the stream request.
    const int64_t before = timerule::now();
    ASSERT_EQ(player.play(&source, o), testbed::PLAY_OK) << lines.text();

    const std::string prefix = "request inuse stream monotonic-ns ";
    ASSERT_TRUE(lines.has(prefix)) << lines.text();
    // If several lines match, the last one's stamp is kept.
    long long stamp = -1;
    for (const std::string& l : lines.all) {
        if (l.rfind(prefix, 0) == 0) {
            stamp = std::stoll(l.substr(prefix.size()));
        }
    }
    EXPECT_GE(stamp, before) << lines.text();
    ASSERT_NE(host.streamSeenNs(), 0);
    EXPECT_LE(stamp, host.streamSeenNs()) << lines.text();
}

TEST_F(Player, PlaysTheDataOfAWavFile)
{
    // PCM24 stereo, an odd-sized chunk before the data (padded to even).
    const uint32_t frames = 64 * 6 + 5;
    // Six bytes per frame, three-byte samples in two channels: 389 frames, 2334 bytes; the i * 7 +
    // 3 pattern makes a misplaced byte show.
    std::vector<uint8_t> data(frames * 6);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    std::vector<uint8_t> file;
    const auto put32 = [&](uint32_t v) {
        for (int b = 0; b < 4; ++b) {
            file.push_back(static_cast<uint8_t>(v >> (8 * b)));
        }
    };
    const auto put16 = [&](uint16_t v) {
        file.push_back(static_cast<uint8_t>(v));
        file.push_back(static_cast<uint8_t>(v >> 8));
    };
    const auto tag = [&](const char* t) { file.insert(file.end(), t, t + 4); };
    tag("RIFF");
    // A RIFF size of 0 must not stop the parse.
    put32(0);
    tag("WAVE");
    tag("fmt ");
    // The fmt chunk: 16 bytes, tag 1, 2 channels, 48000 Hz, 288000 bytes per second, block align
    // 6, 24 bits.
    put32(16);
    put16(1);
    put16(2);
    put32(48000);
    put32(48000 * 6);
    put16(6);
    put16(24);
    tag("LIST");
    // A 3-byte chunk followed by one pad byte, so the data chunk starts at the next even offset.
    put32(3);
    file.insert(file.end(), {'a', 'b', 'c', 0});
    tag("data");
    put32(static_cast<uint32_t>(data.size()));
    file.insert(file.end(), data.begin(), data.end());

    const testfile::Scratch dir("card-player-wav");
    ASSERT_TRUE(testfile::write(dir / "play.wav", std::string(file.begin(), file.end())));
    testbed::WavSource wav;
    std::string error;
    ASSERT_TRUE(wav.open(dir / "play.wav", error)) << error;
    EXPECT_EQ(wav.info().format, PCM24);
    EXPECT_EQ(wav.info().dataBytes, data.size());

    const PlayerOptions o = smallRing(PCM24, 48000, 2);
    CardHost host(memory.ring(), HostConfig{}, pacedBy(player, o.periods));
    ASSERT_EQ(player.play(&wav, o), testbed::PLAY_OK) << lines.text();
    const std::vector<uint8_t> got = host.collected();
    ASSERT_GE(got.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    // After the data the host must read only zero bytes.
    EXPECT_TRUE(allBytes(got, data.size(), 0));
}

TEST_F(Player, AStopRequestEndsAnEndlessPlayInOrder)
{
    const PlayerOptions o = smallRing(PCM16, 48000, 2);
    // No frame count: the source does not end, so only the stop request ends play.
    testbed::CounterSource source(PCM16, 2);
    CardHost host(memory.ring(), HostConfig{}, pacedBy(player, o.periods));
    std::thread stopper([&] {
        // Once the host has consumed 12 periods, stop is asked from another thread while play runs
        // on this one.
        timerule::waitFor([&] { return host.consumed() >= 12; });
        player.requestStop();
    });
    const int result = player.play(&source, o);
    stopper.join();
    ASSERT_EQ(result, testbed::PLAY_OK) << lines.text();
    EXPECT_TRUE(lines.has("stop reason=signal")) << lines.text();
    EXPECT_TRUE(lines.has("disconnected status=0x3")) << lines.text();
    const std::vector<uint8_t> got = host.collected();
    const testbed::CounterCheck check = testbed::checkCounter(got.data(), got.size(), PCM16, 2);
    EXPECT_TRUE(check.clean()) << check.describe();
    // At least the 12 periods of 64 frames must be there and clean.
    EXPECT_GE(check.frames, 12u * 64);
}

TEST_F(Player, StopsAfterTheSecondsAsked)
{
    PlayerOptions o = smallRing(PCM16, 44100, 2);
    // 0.05 s at 44100 Hz is 2205 frames, about 34 periods of 64.
    o.seconds = 0.05;
    testbed::CounterSource source(PCM16, 2);
    CardHost host(memory.ring(), HostConfig{}, pacedBy(player, o.periods));
    ASSERT_EQ(player.play(&source, o), testbed::PLAY_OK) << lines.text();
    EXPECT_TRUE(lines.has("stop reason=seconds")) << lines.text();
    EXPECT_TRUE(lines.has("inuse off")) << lines.text();
}

// A host whose stream is lost mid-play (the card open, not connected): the
// player gives up at once, or with --hold keeps its requests until the host
// shows its error.
TEST_F(Player, AHoldingPlayerKeepsItsRequestsThroughALostStream)
{
    // Each mode gets a fresh OnCard, so nothing carries over from the first run.
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "hold" : "no hold");
        OnCard card;
        PlayerOptions o = smallRing(PCM16, 48000, 2);
        o.hold = hold;
        testbed::CounterSource source(PCM16, 2);
        HostConfig config;
        config.dropAfter = 6;
        CardHost host(card.memory.ring(), config, pacedBy(card.player, o.periods));
        int result = -1;
        // play runs on its own thread so the test can watch for the holding line and then fail the
        // host.
        std::thread play([&] { result = card.player.play(&source, o); });
        if (hold) {
            EXPECT_TRUE(timerule::waitFor([&] { return card.lines.has("holding status=0x3"); })) << card.lines.text();
            // Still asking for the stream and its run while the host has none.
            EXPECT_EQ(host.requests().back(), kInUse | kStream | kRun);
            host.failNow();
        }
        play.join();
        // Both modes fail; only the holding one logs holding, and its error status shows the
        // host's error bit.
        EXPECT_EQ(result, testbed::PLAY_FAILED) << card.lines.text();
        EXPECT_EQ(card.lines.has("holding status="), hold) << card.lines.text();
        EXPECT_TRUE(card.lines.has(hold ? "error status=0x80000007" : "error status=0x3")) << card.lines.text();
        EXPECT_TRUE(card.lines.has("inuse off")) << card.lines.text();
    }
}

// A host that connects and runs but never reads: a play of a second or more
// shows nothing of the host, so it fails however it ends (here on its time).
TEST_F(Player, APlayTheHostNeverReadIsAFailure)
{
    PlayerOptions o = smallRing(PCM16, 44100, 2);
    o.seconds = 1.2;
    testbed::CounterSource source(PCM16, 2);
    CardHost host(memory.ring(), HostConfig{}, never());
    // A 1.2 s play with nothing consumed must fail although it ended on its time.
    EXPECT_EQ(player.play(&source, o), testbed::PLAY_FAILED) << lines.text();
    EXPECT_TRUE(lines.has("stop reason=seconds")) << lines.text();
    EXPECT_TRUE(lines.has("error: the host read nothing in ")) << lines.text();
    EXPECT_TRUE(lines.has("done frames=")) << lines.text();
    EXPECT_EQ(host.consumed(), 0U);
}

TEST_F(Player, WaitsOnTheEventCounters)
{
    auto events = std::make_unique<testbed::DriverEvents>();
    // The block is zeroed, then only the magic is set, so every counter starts at 0.
    std::memset(events.get(), 0, sizeof(*events));
    events->magic = testbed::DriverEvents::kMagic;
    player.setEvents(events.get(), 0);
    const PlayerOptions o = smallRing(PCM32, 44100, 2);
    testbed::CounterSource source(PCM32, 2, 64 * 12);
    // The host gets the same block, so the player waits on counters the host advances.
    CardHost host(memory.ring(), HostConfig{}, pacedBy(player, o.periods), events.get());
    ASSERT_EQ(player.play(&source, o), testbed::PLAY_OK) << lines.text();
    const std::vector<uint8_t> got = host.collected();
    const testbed::CounterCheck check = testbed::checkCounter(got.data(), got.size(), PCM32, 2);
    EXPECT_TRUE(check.clean()) << check.describe();
    EXPECT_EQ(check.frames, 64u * 12);
    host.quit();
}

TEST_F(Player, SetsTheVolumeOnceTheHostHasReadEnough)
{
    PlayerOptions o = smallRing(PCM16, 44100, 2);
    // Volume 5001 is asked for once the host has read 6 periods; the host answers 4999.
    o.volume = 5001;
    o.volumeAfter = 6;
    testbed::CounterSource source(PCM16, 2, 64 * 16);
    HostConfig config;
    config.volumeAnswer = 4999;
    CardHost host(memory.ring(), config, pacedBy(player, o.periods));
    ASSERT_EQ(player.play(&source, o), testbed::PLAY_OK) << lines.text();
    const auto volumes = host.volumes();
    ASSERT_FALSE(volumes.empty());
    // Each entry pairs the value set with what the host had consumed by then, which must be at
    // least 6.
    EXPECT_EQ(volumes[0].first, 5001);
    EXPECT_GE(volumes[0].second, 6u);
    EXPECT_TRUE(lines.has("volume set 5001")) << lines.text();
    // The host's own value comes back as a line of its own.
    EXPECT_TRUE(lines.has("volume now 4999")) << lines.text();
}

TEST_F(Player, AnUnderrunLeavesThePeriodsAsTheyWere)
{
    PlayerOptions o = smallRing(PCM16, 44100, 2);
    // After two refills the player stops writing, so the host keeps replaying the ring as it
    // stood.
    o.underrunAfter = 2;
    const uint64_t periods = 12;
    testbed::CounterSource source(PCM16, 2, 64 * periods);
    CardHost host(memory.ring(), HostConfig{}, pacedBy(player, o.periods));
    ASSERT_EQ(player.play(&source, o), testbed::PLAY_OK) << lines.text();
    EXPECT_TRUE(lines.has("underrun after 2 periods")) << lines.text();
    EXPECT_TRUE(lines.has("stop reason=frames")) << lines.text();
    EXPECT_EQ(player.periodsRefilled(), 2u);

    // The fill and the two refills in order, then the ring as it stood:
    // slots 0 and 1 with periods 4 and 5, slots 2 and 3 with 2 and 3.
    const std::vector<uint8_t> got = host.collected();
    // 64 frames of 4 bytes: 256 bytes a period.
    const size_t period = 64 * 4;
    ASSERT_GE(got.size(), periods * period);
    const std::vector<uint8_t> all = counterBytes(PCM16, 2, 64 * periods);
    // The first six periods in order: four from the fill, two refills.
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + 6 * period, got.begin()));
    for (size_t k = 6; k < periods; ++k) {
        // Slots 0 and 1 hold periods 4 and 5, slots 2 and 3 still hold 2 and 3: k = 6 is slot 2
        // and period 2, k = 8 is slot 0 and period 4, k = 9 is slot 1 and period 5.
        const size_t slot = k % 4;
        const size_t held = slot < 2 ? slot + 4 : slot;
        EXPECT_TRUE(
            std::equal(all.begin() + held * period, all.begin() + (held + 1) * period, got.begin() + k * period))
            << "period " << k;
    }
    const testbed::CounterCheck check = testbed::checkCounter(got.data(), got.size(), PCM16, 2);
    EXPECT_GT(check.repeats, 0u) << check.describe();
}

// The header gives the host's position within the ring only: a player held
// up while the host reads a lap and more sees a lap's reads as none, and the
// host plays that lap again. The play says that it looked away that long.
TEST_F(Player, SaysWhenItLookedAwayLongerThanTheHostTakesToReadTheRing)
{
    PlayerOptions o = smallRing(PCM16, 44100, 2);
    // 441 frames at 44100 Hz is 10 ms, so four periods take 40 ms.
    o.periodFrames = 441;  // 10 ms periods: the host reads the ring in 40 ms
    o.volume = 5001;
    o.volumeAfter = 2;
    // The host reads unpaced up to this count, then paced again with the
    // lap the player could not see taken off, so that it never reads a
    // period while the player writes it.
    std::atomic<uint64_t> awayUntil{0};
    const CardHost::Ready paced = pacedBy(player, o.periods);
    // While awayUntil is 0 the count passes unchanged to the paced host.
    CardHost host(memory.ring(), HostConfig{}, [&](uint64_t count, const uint8_t* period, uint32_t bytes) {
        const uint64_t until = awayUntil.load();
        if (count < until) {
            return true;
        }
        return paced(until != 0 ? count - o.periods : count, period, bytes);
    });
    const CardPlayer::Log log = lines.log();
    player.setLog([&](const char* line) {
        log(line);
        // Only the "volume set" line starts the hold; other lines are just kept.
        if (std::strncmp(line, "volume set", 10) != 0) {
            return;
        }
        // Held up here, on the feeding thread, while the host reads a lap
        // and one period past what the player has seen: the player then
        // sees one period read.
        const uint64_t until = player.periodsRefilled() + o.periods + 1;
        const timerule::Ns since = timerule::now();
        awayUntil = until;
        timerule::waitFor([&] {
            // Waits for the host to pass until and for at least 50 ms, longer than the 40 ms lap.
            return host.consumed() >= until && timerule::now() - since >= std::chrono::nanoseconds(50ms).count();
        });
    });
    testbed::CounterSource source(PCM16, 2, 441 * 12);
    ASSERT_EQ(player.play(&source, o), testbed::PLAY_OK) << lines.text();
    EXPECT_TRUE(lines.has("warning: looked away from the ring for ")) << lines.text();
    const std::vector<uint8_t> got = host.collected();
    const testbed::CounterCheck check = testbed::checkCounter(got.data(), got.size(), PCM16, 2);
    EXPECT_GT(check.repeats, 0u) << check.describe();
}

// ---- What the player refuses before asking ----

struct NotOffered {
    const char* name;
    uint64_t format;
    uint64_t rate;
    uint32_t channels;
    const char* line;
};

class PlayerNotOffered : public testing::TestWithParam<NotOffered>, protected OnCard {};

TEST_P(PlayerNotOffered, ExitsWithStatusTwoAndAsksNothing)
{
    const NotOffered& c = GetParam();
    const PlayerOptions o = smallRing(c.format, c.rate, c.channels);
    // kDsdFormats is a set of format bits, so the source is given one concrete DSD format in that
    // case.
    testbed::CounterSource source(c.format == testbed::kDsdFormats ? DSD_LSB_LITTLE : c.format, c.channels, 64);
    HostConfig config;
    // The host offers only PCM16 and PCM32; each case must be refused before any request, leaving
    // driverRequest at 0.
    config.formats = PCM16 | PCM32;
    CardHost host(memory.ring(), config, atOnce());
    EXPECT_EQ(player.play(&source, o), testbed::PLAY_NOT_OFFERED) << lines.text();
    EXPECT_TRUE(lines.has(c.line)) << lines.text();
    EXPECT_EQ(loadField(memory.header()->driverRequest), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerNotOffered,
    testing::Values(NotOffered{"format", PCM24, 44100, 2, "error: format PCM24 not offered (formats=0x82)"},
                    NotOffered{"rate", PCM16, 384000, 2, "error: rate 384000 Hz not offered"},
                    NotOffered{"channels", PCM16, 44100, 4, "error: 4 channels not offered (channels=0x3)"},
                    NotOffered{"dsd", testbed::kDsdFormats, 2822400, 2, "error: no DSD format offered"}),
    [](const testing::TestParamInfo<NotOffered>& info) { return std::string(info.param.name); });

// ---- Invalid headers on purpose ----

struct InvalidCase {
    InvalidHeader kind;
    // Checks the header snapshot the host took for the fault that was written.
    std::function<bool(const Snapshot&)> shows;
};

class PlayerInvalid : public testing::TestWithParam<InvalidCase>, protected OnCard {};

TEST_P(PlayerInvalid, TheHostsRefusalIsReportedAndTheRequestsGo)
{
    const InvalidCase& c = GetParam();
    PlayerOptions o = smallRing(PCM16, 44100, 2);
    o.invalid = c.kind;
    HostConfig config;
    config.formats = PCM16 | PCM32 | testbed::kDsdFormats;
    CardHost host(memory.ring(), config, atOnce());
    // No source is needed, as only the header is written; the host's refusal is the expected
    // outcome, so play reports OK.
    ASSERT_EQ(player.play(static_cast<testbed::Source*>(nullptr), o), testbed::PLAY_OK) << lines.text();
    EXPECT_TRUE(lines.has("error status=0x80000007")) << lines.text();
    EXPECT_TRUE(lines.has(std::string("invalid header ") + testbed::invalidHeaderName(c.kind))) << lines.text();
    ASSERT_TRUE(timerule::waitFor([&] { return !host.requests().empty() && host.requests().back() == 0; }));
    // Only the stream was asked for, then withdrawn; run never came.
    EXPECT_EQ(host.requests(), (std::vector<uint32_t>{kInUse | kStream, kInUse, 0}));
    ASSERT_EQ(host.snapshots().size(), 1u);
    EXPECT_TRUE(c.shows(host.snapshots()[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlayerInvalid,
    testing::Values(
        InvalidCase{InvalidHeader::PERIOD_COUNT_ZERO, [](const Snapshot& s) { return s.periodCount == 0; }},
        InvalidCase{
            InvalidHeader::PERIOD_COUNT_HIGH,
            [](const Snapshot& s) { return s.periodCount == kPeriodMax + 1 && s.ringBytes % s.periodCount == 0; }},
        InvalidCase{InvalidHeader::RING_TOO_BIG,
                    [](const Snapshot& s) { return s.ringBytes > kRing && s.ringBytes % s.periodCount == 0; }},
        InvalidCase{InvalidHeader::NOT_DIVISIBLE,
                    [](const Snapshot& s) { return s.periodCount == 4 && s.ringBytes % 4 != 0; }},
        InvalidCase{InvalidHeader::PARTIAL_FRAME,
                    [](const Snapshot& s) {
                        // 4 is the bytes of one PCM16 stereo frame, so the period holds a partial
                        // frame.
                        return s.ringBytes % s.periodCount == 0 && (s.ringBytes / s.periodCount) % 4 != 0;
                    }},
        InvalidCase{InvalidHeader::CHANNEL_BIT, [](const Snapshot& s) { return s.channels == 0x4; }},
        InvalidCase{InvalidHeader::FORMAT_NOT_OFFERED, [](const Snapshot& s) { return s.format == PCM24; }},
        InvalidCase{InvalidHeader::FORMAT_CODE, [](const Snapshot& s) { return s.format == (PCM16 | PCM24); }}),
    [](const testing::TestParamInfo<InvalidCase>& info) {
        std::string name = testbed::invalidHeaderName(info.param.kind);
        // gtest parameter names take only letters, digits and underscores, so hyphens become
        // underscores.
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST_F(Player, AnInvalidHeaderTheHostConnectsIsAFailure)
{
    PlayerOptions o = smallRing(PCM16, 44100, 2);
    o.invalid = InvalidHeader::NOT_DIVISIBLE;
    HostConfig config;
    // With validation off the host connects the invalid header; the player must still fail and
    // disconnect.
    config.validate = false;
    CardHost host(memory.ring(), config, atOnce());
    EXPECT_EQ(player.play(static_cast<testbed::Source*>(nullptr), o), testbed::PLAY_FAILED);
    EXPECT_TRUE(lines.has("error: the host connected an invalid header")) << lines.text();
    EXPECT_TRUE(lines.has("disconnected status=0x3")) << lines.text();
}

TEST_F(Player, AHostErrorDuringPlayIsAFailureAndStillTakesItDown)
{
    BridgeMemHeader* header = memory.header();
    const PlayerOptions o = smallRing(PCM16, 44100, 2);
    testbed::CounterSource source(PCM16, 2);
    // A host that fails the stream after a few periods.
    CardHost host(memory.ring(), HostConfig{}, [&](uint64_t count, const uint8_t*, uint32_t) {
        // At the sixth period the host sets its error status. Before that, after the first three,
        // each read waits until the player has refilled count - 2 periods, so count 4 is ready
        // once 2 are refilled.
        if (count == 6) {
            storeField(header->hostStatus, kError | kConnected | kOpen);
        }
        return count < 6 && (count < 3 || player.periodsRefilled() >= count - 2);
    });
    EXPECT_EQ(player.play(&source, o), testbed::PLAY_FAILED);
    EXPECT_TRUE(lines.has("error status=0x80000007")) << lines.text();
    EXPECT_TRUE(lines.has("stop reason=error")) << lines.text();
    EXPECT_TRUE(lines.has("inuse off")) << lines.text();
}

// ---- Sources ----

TEST(CounterPattern, CarriesTheIndexInEveryChannel)
{
    uint8_t frame[8];
    // PCM16 keeps the low 16 bits of the index, little-endian, in each channel: 0x12345 gives
    // 0x2345, bytes 45 23, twice. PCM24 keeps the low 24 bits, PCM32 all of them.
    testbed::writeCounterFrame(frame, PCM16, 2, 0x12345);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 4), (std::vector<uint8_t>{0x45, 0x23, 0x45, 0x23}));
    testbed::writeCounterFrame(frame, PCM24, 2, 0x1234567);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 6), (std::vector<uint8_t>{0x67, 0x45, 0x23, 0x67, 0x45, 0x23}));
    testbed::writeCounterFrame(frame, PCM32, 1, 0x89ABCDEF);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 4), (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0x89}));
    // DSD: frame 0 is mute, so a recording starts the same way as with PCM.
    testbed::writeCounterFrame(frame, DSD_LSB_LITTLE, 2, 0);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 8), std::vector<uint8_t>(8, 0x69));
    testbed::writeCounterFrame(frame, DSD_MSB_BIG, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 4), (std::vector<uint8_t>{0x97, 0x96, 0x96, 0x96}));
}

TEST(SineSource, PcmPeaksAtTheAmplitudeAndDsdAveragesToTheSignal)
{
    testbed::SineSource pcm(PCM16, 2, 48000, 1000, 0.5, 480);
    // Sized for 480 stereo 16-bit frames; read is asked for 1000 but must return the 480 the
    // source was given.
    std::vector<uint8_t> bytes(480 * 4);
    ASSERT_EQ(pcm.read(bytes.data(), 1000), 480u);
    int peak = 0;
    for (size_t i = 0; i < 480; ++i) {
        // Little-endian samples, given their sign by the cast to int16_t.
        const int16_t left = static_cast<int16_t>(bytes[4 * i] | bytes[4 * i + 1] << 8);
        const int16_t right = static_cast<int16_t>(bytes[4 * i + 2] | bytes[4 * i + 3] << 8);
        ASSERT_EQ(left, right);
        peak = std::max(peak, std::abs(static_cast<int>(left)));
    }
    // Half of 32767 is about 16383.
    EXPECT_NEAR(peak, 16383, 2);

    // A slow tone in DSD: the density of ones in the first quarter period
    // follows the rising half of the sine.
    testbed::SineSource dsd(DSD_MSB_BIG, 1, 2822400, 100, 0.5, 0);
    // 2822400 / 400 is 7056 one-bit samples, a quarter period of 100 Hz; integer division by 32
    // gives 220 words of four bytes, 880 bytes.
    std::vector<uint8_t> words(2822400 / 400 / 32 * 4);
    dsd.read(words.data(), words.size() / 4);
    int ones = 0;
    for (uint8_t b : words) {
        // Counts the set bits of each byte.
        ones += __builtin_popcount(b);
    }
    const double density = static_cast<double>(ones) / (words.size() * 8);
    // Mean of 0.5 + 0.25 sin over a quarter period: 0.5 + 0.25 x 2/pi.
    EXPECT_NEAR(density, 0.5 + 0.25 * 2 / 3.14159265, 0.01);
}

// ---- WAV files ----

std::vector<uint8_t> wavFile(uint16_t tag, uint16_t channels, uint16_t bits, uint16_t blockAlign, uint32_t dataBytes,
                             size_t actualData, bool extensible = false, uint16_t subTag = 1)
{
    // Builds a WAV file whose declared data size may differ from the bytes appended (filled with
    // 0x11). The extensible form has a 40-byte fmt chunk with tag 0xFFFE, then cbSize 22, the
    // valid bits, channel mask 3, and a sub-format whose first two bytes are subTag and whose
    // other 14 are zero.
    std::vector<uint8_t> f;
    f.reserve(128);
    const auto put32 = [&](uint32_t v) {
        for (int b = 0; b < 4; ++b) {
            f.push_back(static_cast<uint8_t>(v >> (8 * b)));
        }
    };
    const auto put16 = [&](uint16_t v) {
        f.push_back(static_cast<uint8_t>(v));
        f.push_back(static_cast<uint8_t>(v >> 8));
    };
    const auto id = [&](const char* t) {
        for (int i = 0; i < 4; ++i) {
            f.push_back(static_cast<uint8_t>(t[i]));
        }
    };
    id("RIFF");
    put32(0xFFFFFFFF);
    id("WAVE");
    id("fmt ");
    put32(extensible ? 40 : 16);
    put16(extensible ? 0xFFFE : tag);
    put16(channels);
    put32(44100);
    put32(44100u * blockAlign);
    put16(blockAlign);
    put16(bits);
    if (extensible) {
        put16(22);
        put16(bits);
        put32(3);
        put16(subTag);
        f.insert(f.end(), 14, 0);
    }
    id("data");
    put32(dataBytes);
    f.insert(f.end(), actualData, 0x11);
    return f;
}

struct WavCase {
    const char* name;
    std::vector<uint8_t> file;
    bool ok;
    uint64_t format;
    size_t dataBytes;
    const char* error;
};

class Wav : public testing::TestWithParam<WavCase> {};

TEST_P(Wav, ParsesOrRefuses)
{
    const WavCase& c = GetParam();
    testbed::WavInfo info;
    std::string error;
    ASSERT_EQ(testbed::parseWav(c.file.data(), c.file.size(), info, error), c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.dataBytes, c.dataBytes);
        // The data must lie wholly inside the file.
        EXPECT_EQ(info.dataOffset + c.dataBytes <= c.file.size(), true);
    } else {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Wav,
    testing::Values(WavCase{"pcm16", wavFile(1, 2, 16, 4, 400, 400), true, PCM16, 400, ""},
                    WavCase{"pcm32_extensible", wavFile(0, 2, 32, 8, 800, 800, true), true, PCM32, 800, ""},
                    // A recorder that never finished: the size is cut to the file, and to whole frames.
                    WavCase{"unfinished_data", wavFile(1, 2, 24, 6, 0xFFFFFFFF, 605), true, PCM24, 600, ""},
                    WavCase{"float", wavFile(3, 2, 32, 8, 80, 80), false, 0, 0, "format tag 0x3"},
                    WavCase{"float_extensible", wavFile(0, 2, 32, 8, 80, 80, true, 3), false, 0, 0, "format tag 0x3"},
                    WavCase{"eight_bit", wavFile(1, 2, 8, 2, 80, 80), false, 0, 0, "8 bits"},
                    WavCase{"block_align", wavFile(1, 2, 16, 6, 80, 80), false, 0, 0, "block align 6"},
                    WavCase{"no_channels", wavFile(1, 0, 16, 0, 80, 80), false, 0, 0, "channels 0"},
                    WavCase{"not_riff", std::vector<uint8_t>(64, 'x'), false, 0, 0, "not a RIFF/WAVE"},
                    WavCase{"no_data",
                            [] {
                                std::vector<uint8_t> f = wavFile(1, 2, 16, 4, 0, 0);
                                // No data was appended, so cutting 8 bytes removes the data
                                // chunk's id and size.
                                f.resize(f.size() - 8);
                                return f;
                            }(),
                            false, 0, 0, "no data chunk"}),
    [](const testing::TestParamInfo<WavCase>& info) { return std::string(info.param.name); });

// ---- The checker ----

struct Recording {
    Recording(uint64_t f, uint32_t c) : format(f), channels(c) {}
    uint64_t format;
    uint32_t channels;
    std::vector<uint8_t> bytes;

    // count is in bytes, not frames.
    Recording& mute(size_t count)
    {
        bytes.insert(bytes.end(), count, testbed::muteByte(format));
        return *this;
    }
    Recording& frames(uint64_t from, uint64_t to)  // [from, to)
    {
        // Writes counter frames from through to - 1, each sampleBytes times channels bytes.
        const uint32_t size = testbed::sampleBytes(format) * channels;
        for (uint64_t i = from; i < to; ++i) {
            const size_t at = bytes.size();
            bytes.resize(at + size);
            testbed::writeCounterFrame(bytes.data() + at, format, channels, i);
        }
        return *this;
    }
    Recording& raw(std::vector<uint8_t> more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

struct CheckCase {
    const char* name;
    Recording recording;
    uint64_t frames;
    uint64_t first;
    uint64_t leadingMute;
    uint64_t gaps;
    uint64_t missing;
    uint64_t repeats;
    uint64_t repeated;
    uint64_t muteRuns;
    uint64_t bad;
    uint64_t trailingMute;
};

class Checker : public testing::TestWithParam<CheckCase> {};

TEST_P(Checker, FindsThePatternAndItsFaults)
{
    const CheckCase& c = GetParam();
    const testbed::CounterCheck r = testbed::checkCounter(c.recording.bytes.data(), c.recording.bytes.size(),
                                                          c.recording.format, c.recording.channels);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.frames, c.frames) << r.describe();
    EXPECT_EQ(r.firstIndex, c.first) << r.describe();
    EXPECT_EQ(r.leadingMuteBytes, c.leadingMute) << r.describe();
    EXPECT_EQ(r.gaps, c.gaps) << r.describe();
    EXPECT_EQ(r.missingFrames, c.missing) << r.describe();
    EXPECT_EQ(r.repeats, c.repeats) << r.describe();
    EXPECT_EQ(r.repeatedFrames, c.repeated) << r.describe();
    EXPECT_EQ(r.muteRuns, c.muteRuns) << r.describe();
    EXPECT_EQ(r.badFrames, c.bad) << r.describe();
    EXPECT_EQ(r.trailingMuteBytes, c.trailingMute) << r.describe();
    // Clean exactly when there are no gaps, repeats, mute runs or bad frames; leading and trailing
    // mute do not count.
    EXPECT_EQ(r.clean(), c.gaps == 0 && c.repeats == 0 && c.muteRuns == 0 && c.bad == 0);
}

// Columns after the recording: frames, first index, leading mute, gaps, missing, repeats,
// repeated, mute runs, bad, trailing mute. In "gap", 0..99 then 164..199 give 136 frames and one
// gap of 64; in "repeat", 100..199 played again give 400 frames and one repeat of 100.
INSTANTIATE_TEST_SUITE_P(
    Recordings, Checker,
    testing::Values(
        // Frame 0 is mute and hides in the pre-roll.
        CheckCase{"preroll", Recording{PCM16, 2}.mute(4000).frames(0, 300).mute(40), 300, 0, 4000, 0, 0, 0, 0, 0, 0,
                  40},
        CheckCase{"no_preroll", Recording{PCM24, 2}.frames(5, 305), 300, 5, 0, 0, 0, 0, 0, 0, 0, 0},
        // A pre-roll that is not whole frames: the alignment comes from the data.
        CheckCase{"odd_preroll", Recording{PCM32, 2}.mute(13).frames(0, 100), 100, 0, 13, 0, 0, 0, 0, 0, 0, 0},
        // Index 256 starts with a mute byte.
        CheckCase{"starts_at_256", Recording{PCM16, 1}.mute(10).frames(256, 300), 44, 256, 10, 0, 0, 0, 0, 0, 0, 0},
        CheckCase{"gap", Recording{PCM16, 2}.mute(64).frames(0, 100).frames(164, 200), 136, 0, 64, 1, 64, 0, 0, 0, 0,
                  0},
        // A period played twice: 100 frames again, then on.
        CheckCase{"repeat", Recording{PCM24, 2}.mute(60).frames(0, 200).frames(100, 300), 400, 0, 60, 0, 0, 1, 100, 0,
                  0, 0},
        CheckCase{"mute_insert", Recording{PCM16, 2}.mute(8).frames(0, 50).mute(1763).frames(50, 90), 90, 0, 8, 0, 0, 0,
                  0, 1, 0, 0},
        // The 16-bit index wraps through a mute frame.
        CheckCase{"wrap16", Recording{PCM16, 2}.mute(8).frames(65500, 65600), 100, 65500, 8, 0, 0, 0, 0, 0, 0, 0},
        CheckCase{"dsd", Recording{DSD_LSB_LITTLE, 2}.mute(800).frames(0, 120).frames(130, 140).mute(16), 130, 0, 800,
                  1, 10, 0, 0, 0, 0, 16},
        CheckCase{"channels_disagree", Recording{PCM16, 2}.frames(1, 10).raw({10, 0, 11, 0}).frames(11, 20), 18, 1, 0,
                  0, 0, 0, 0, 0, 1, 0}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(Checker, AllMuteHasNoPattern)
{
    // 4096 bytes of one byte value: all counted as leading mute, no pattern found, and so not
    // clean.
    const std::vector<uint8_t> mute(4096, 0x96);
    const testbed::CounterCheck r = testbed::checkCounter(mute.data(), mute.size(), DSD_MSB_BIG, 2);
    EXPECT_FALSE(r.found);
    EXPECT_FALSE(r.clean());
    EXPECT_EQ(r.leadingMuteBytes, 4096u);
}

}  // namespace
