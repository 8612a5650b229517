// The daemon binary end to end across a veth link: stopped while it plays,
// and what it plays recorded at the sinks.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DaemonRun.h"
#include "Files.h"
#include "TimeRule.h"
#include "Wav.h"
#include "bridge/BridgeMemHeader.h"
#include "testbed/player/CounterCheck.h"

using namespace daemonrun;

namespace {

class Daemon : public DaemonRun {};

constexpr uint64_t kFrames = 48000;  // a second
const std::vector<std::string> kCounter{"--source", "counter", "--format", "pcm16", "--rate", "48000",
                                        "--channels", "2", "--frames", std::to_string(kFrames)};

// Each stop signal, idle or while a card streams, ends the daemon with
// status 0, every card removed and the final request sent, so nothing is
// left with the driver.
TEST_F(Daemon, StopSignalsRemoveEveryCard)
{
    struct Case {
        int signal;
        bool streaming;
    };
    for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGHUP, false}, Case{SIGTERM, true},
                         Case{SIGINT, true}, Case{SIGHUP, true}}) {
        const std::string name = std::string(strsignal(c.signal)) + (c.streaming ? " streaming" : " idle");
        SCOPED_TRACE(name);
        // A stream the daemon could not start (see playAttempt) makes the
        // case again with a fresh daemon.
        timerule::Attempts attempts(name);
        while (attempts.next()) {
            std::filesystem::remove_all(standinDir);
            std::filesystem::create_directory(standinDir);
            if (!emulator.started()) {
                ASSERT_NO_FATAL_FAILURE(startEmulator());
            }
            const size_t streams = testfile::occurrences(emulatorOutput(), "CONNECT_REQ(8)");
            ASSERT_NO_FATAL_FAILURE(startDaemon());
            ASSERT_TRUE(waitAttached(3));
            std::thread player;
            int played = -1;
            std::string output;
            if (c.streaming) {
                const int card = cardOf("Main");
                ASSERT_GE(card, 0);
                const timerule::Ns from = timerule::now();
                player = std::thread([&, card] {
                    played = play(card, {"--rate", "48000", "--format", "pcm16", "--seconds", "30"}, &output);
                });
                if (!waitEmulator("CONNECT_REQ(8)", streams + 1, 10s)) {
                    daemon.stop();
                    player.join();
                    if (startRefused(played, output)) {
                        attempts.deadline(false, "the daemon could not start the stream", from, timerule::now(), 20ms);
                        continue;
                    }
                    FAIL() << "no stream started: " << output;
                }
            }
            ASSERT_EQ(::kill(daemon.pid(), c.signal), 0);
            const auto status = daemon.wait(10s);
            if (player.joinable()) {
                player.join();
            }
            ASSERT_TRUE(status);
            EXPECT_EQ(*status, 0);
            // The card's own removal carries its header's state; the final one none.
            ASSERT_NO_FATAL_FAILURE(expectEveryCardRemoved());
            EXPECT_EQ(count(journal(), "CREATE"), 3U);
        }
    }
}

// Counters played into two cards at once reach their sinks every frame once
// and in order after the mute pre-roll; the volume set on the chained card
// goes to the end of its chain (Tail), the head (Feed) is left at 0 dB.
TEST_F(Daemon, CountersPlayThroughAndTheVolumeReachesTheChainsTail)
{
    std::vector<std::string> withVolume = kCounter;
    withVolume.insert(withVolume.end(), {"--volume", "5001", "--volume-after", "4"});
    // -30 dB, as 0.01 dB in the 16 bits above the item's number with its write bit.
    const std::string minus30 = "CONTROLVALUE_REQ(62) status 0x0000 option 0xfffffffff4488002";
    const std::string zero = "CONTROLVALUE_REQ(62) status 0x0000 option 0x0000000000008002";
    // A stream the daemon could not start (see playAttempt) makes the
    // attempt again from the start, with both programs anew.
    timerule::Attempts attempts("counters into two cards at once, and the volume along the chain");
    while (attempts.next()) {
        if (attempts.attempt() == 1) {
            ASSERT_NO_FATAL_FAILURE(startAll());
        } else {
            ASSERT_NO_FATAL_FAILURE(restartAll());
        }
        const int feed = cardOf("Feed");
        const int main = cardOf("Main");
        ASSERT_GE(feed, 0);
        ASSERT_GE(main, 0);
        std::map<std::string, size_t> ended;
        for (const std::string sink : {"Feed", "Main"}) {
            ended[sink] = emulatorLines(sinks.at(sink).stream, "#0 disconnect");
        }
        const size_t tailAsked = emulatorExchanges(sinks.at("Tail").prefix, minus30);
        const size_t headAsked = emulatorExchanges(sinks.at("Feed").prefix, zero);
        const timerule::Ns from = timerule::now();
        int mainResult = -1;
        std::string mainOutput;
        std::thread other([&] { mainResult = play(main, kCounter, &mainOutput); });
        std::string feedOutput;
        const int feedResult = play(feed, withVolume, &feedOutput);
        other.join();
        if (startRefused(mainResult, mainOutput) || startRefused(feedResult, feedOutput)) {
            attempts.deadline(false, "the daemon could not start a stream", from, timerule::now(), 20ms);
            continue;
        }
        EXPECT_EQ(feedResult, 0) << feedOutput;
        EXPECT_EQ(mainResult, 0) << mainOutput;
        for (const std::string sink : {"Feed", "Main"}) {
            SCOPED_TRACE(sink);
            ASSERT_TRUE(timerule::waitFor(
                [&] { return emulatorLines(sinks.at(sink).stream, "#0 disconnect") == ended[sink] + 1; }, 10s));
            const testbed::CounterCheck check = recording(sink);
            EXPECT_TRUE(check.clean()) << check.describe() << "\n" << streamDiagnosis();
            EXPECT_EQ(check.firstIndex, 0U) << check.describe();
            EXPECT_EQ(check.frames, kFrames) << check.describe();
        }
        EXPECT_TRUE(timerule::waitFor(
            [&] { return emulatorExchanges(sinks.at("Tail").prefix, minus30) == tailAsked + 1; }, 10s));
        EXPECT_EQ(emulatorLines(sinks.at("Feed").prefix, minus30), 0U);
        EXPECT_EQ(emulatorExchanges(sinks.at("Feed").prefix, zero), headAsked + 1);
        EXPECT_FALSE(std::filesystem::exists(sinks.at("Tail").audio));
    }
}

// The same card played, stopped and played again: each stream is recorded
// whole, from its first frame.
TEST_F(Daemon, PlayStopAndReplay)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(playsClean("Feed"));
    }
    EXPECT_EQ(emulatorLines(sinks.at("Feed").stream, " disconnect from "), 3U);
}

// Writes a 16-bit stereo 48 kHz WAV of seeded noise; its sample bytes.
std::string writeNoiseWav(const std::string& path, uint32_t frames)
{
    std::string data;
    uint32_t state = 12345;
    for (uint32_t i = 0; i < frames * 2; ++i) {
        state = state * 1664525U + 1013904223U;
        uint16_t sample = static_cast<uint16_t>(state >> 16);
        sample = sample == 0 ? 1 : sample;  // no mute frame inside, so the pre-roll cannot be mistaken
        data.push_back(static_cast<char>(sample & 0xFF));
        data.push_back(static_cast<char>(sample >> 8));
    }
    testwav::write16(path, data, 2, 48000);
    return data;
}

// A WAV file played into a card is recorded byte for byte after the mute
// pre-roll, with only mute after it.
TEST_F(Daemon, WavFileIsRecordedExactly)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    const std::string samples = writeNoiseWav(dir + "/noise.wav", 36000);
    timerule::Attempts attempts("a WAV file into Main's card");
    while (attempts.next()) {
        std::string output;
        const auto status = playAttempt("Main", {"--wav", dir + "/noise.wav"}, output, attempts);
        if (!status) {
            continue;
        }
        ASSERT_EQ(*status, 0) << output;
        ASSERT_TRUE(
            timerule::waitFor([&] { return emulatorLines(sinks.at("Main").stream, "#0 disconnect") == 1; }, 10s));
        const std::string audio = testfile::read(sinks.at("Main").audio);
        size_t start = 0;
        while (start + 4 <= audio.size() && audio.compare(start, 4, std::string(4, '\0')) == 0) {
            start += 4;
        }
        ASSERT_GE(audio.size(), start + samples.size());
        EXPECT_TRUE(audio.compare(start, samples.size(), samples) == 0) << streamDiagnosis();
        EXPECT_EQ(audio.find_first_not_of('\0', start + samples.size()), std::string::npos);
    }
}

}  // namespace
