// The cards as a user reaches them: ALSA programs (aplay, speaker-test and
// alsa-play, an application of the testbed's own) play through the testbed's
// PCM plugin into a card of the daemon under the driver stand-in, against
// the target emulator. What the target recorded and what the card's header
// showed while it played say what the user would have heard.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonRun.h"
#include "Files.h"
#include "Programs.h"
#include "TimeRule.h"
#include "bridge/BridgeMemHeader.h"
#include "testbed/StandinPriority.h"
#include "testbed/player/CounterCheck.h"
#include "testbed/player/Sources.h"

using namespace daemonrun;

namespace {

constexpr uint64_t PCM16 = QUORVIN::QUORVIN_BR_FORMAT_PCM16;

void putLe(std::string& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

// A 16-bit stereo WAV at `rate` whose frame i carries the counter first + i
// (first >= 1: no frame is mute, so the pre-roll cannot be mistaken for
// audio); its samples.
std::string writeCounterWav(const std::string& path, uint32_t rate, uint32_t frames, uint32_t first = 1)
{
    constexpr uint32_t kChannels = 2;
    std::string data(size_t{frames} * kChannels * 2, '\0');
    for (uint32_t i = 0; i < frames; ++i) {
        testbed::writeCounterFrame(reinterpret_cast<uint8_t*>(&data[size_t{i} * kChannels * 2]), PCM16, kChannels,
                                   first + i);
    }
    std::string file = "RIFF";
    putLe(file, static_cast<uint32_t>(36 + data.size()), 4);
    file += "WAVEfmt ";
    putLe(file, 16, 4);
    putLe(file, 1, 2);
    putLe(file, kChannels, 2);
    putLe(file, rate, 4);
    putLe(file, rate * kChannels * 2, 4);
    putLe(file, kChannels * 2, 2);
    putLe(file, 16, 2);
    file += "data";
    putLe(file, static_cast<uint32_t>(data.size()), 4);
    std::ofstream(path, std::ios::binary) << file << data;
    return data;
}

// The card's header as the driver sees it, sampled every millisecond from a
// thread at the stand-ins' priority (so a busy machine does not hold it off;
// it takes no lock and makes no allocation while it samples). Afterwards:
// each stream the host connected, with the time of every period it read.
class HeaderWatch {
public:
    struct Sample {
        timerule::Ns at;
        uint32_t request;
        uint32_t status;
        uint32_t readPos;
        uint32_t ringBytes;
        uint32_t periodCount;
    };
    struct Stream {
        std::vector<timerule::Ns> reads;  // when each period read was seen
        timerule::Ns runOff = 0;          // RUN taken back after it was on; 0 never
        timerule::Ns longestLook = 0;     // the longest time between two samples
    };

    ~HeaderWatch() { stop(); }

    bool start(const std::string& cardFile)
    {
        const int fd = open(cardFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        void* map = mmap(nullptr, kRingBytes + sizeof(QUORVIN::BridgeMemHeader), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) {
            return false;
        }
        mapping = map;
        header = reinterpret_cast<const QUORVIN::BridgeMemHeader*>(static_cast<const uint8_t*>(map) + kRingBytes);
        samples.resize(kMostSamples);
        taken = 0;
        running = true;
        thread = std::thread([this] { sample(); });
        return true;
    }

    void stop()
    {
        running = false;
        if (thread.joinable()) {
            thread.join();
        }
        if (mapping != nullptr) {
            munmap(mapping, kRingBytes + sizeof(QUORVIN::BridgeMemHeader));
            mapping = nullptr;
        }
    }

    // Streams in order: one begins where the host shows CONNECTED again.
    std::vector<Stream> streams() const
    {
        std::vector<Stream> out;
        bool connected = false;
        bool runSeen = false;
        uint32_t lastPos = 0;
        timerule::Ns lastAt = 0;
        for (size_t i = 0; i < taken.load(); ++i) {
            const Sample& s = samples[i];
            const bool now = (s.status & QUORVIN::QUORVIN_BR_STATUS_CONNECTED) != 0;
            if (now && !connected) {
                out.emplace_back();
                runSeen = false;
                lastPos = 0;  // the host reads from 0 after each connect
            }
            connected = now;
            if (!out.empty() && lastAt != 0) {
                out.back().longestLook = std::max(out.back().longestLook, s.at - lastAt);
            }
            lastAt = s.at;
            if (!connected || out.empty()) {
                continue;
            }
            Stream& stream = out.back();
            const bool run = (s.request & QUORVIN::QUORVIN_BR_REQUEST_RUN) != 0;
            runSeen = runSeen || run;
            if (runSeen && !run && stream.runOff == 0) {
                stream.runOff = s.at;
            }
            if (s.ringBytes == 0 || s.periodCount == 0 || s.readPos == lastPos) {
                continue;
            }
            const uint32_t moved = (s.readPos + s.ringBytes - lastPos) % s.ringBytes;
            for (uint32_t n = 0; n < moved / (s.ringBytes / s.periodCount); ++n) {
                stream.reads.push_back(s.at);
            }
            lastPos = s.readPos;
        }
        return out;
    }

private:
    static constexpr size_t kMostSamples = 120000;  // two minutes

    void sample()
    {
        testbed::becomeStandinRealtime();
        using QUORVIN::loadField;
        while (running.load(std::memory_order_relaxed)) {
            const size_t at = taken.load(std::memory_order_relaxed);
            if (at < samples.size()) {
                samples[at] = Sample{timerule::now(),
                                     loadField(header->driverRequest),
                                     loadField(header->hostStatus),
                                     loadField(header->hostReadPos),
                                     loadField(header->ringBytes),
                                     loadField(header->periodCount)};
                taken.store(at + 1, std::memory_order_release);
            }
            timerule::sleepFor(1ms);
        }
    }

    void* mapping = nullptr;
    const QUORVIN::BridgeMemHeader* header = nullptr;
    std::vector<Sample> samples;
    std::atomic<size_t> taken{0};
    std::atomic<bool> running{false};
    std::thread thread;
};

class AlsaPlugin : public DaemonRun {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(testprog::alsaPlugin())) {
            GTEST_SKIP() << "the ALSA plugin is not built (no alsa-lib: libasound2-dev)";
        }
        aplay = testprog::onPath("aplay");
        speakerTest = testprog::onPath("speaker-test");
        if (aplay.empty() || speakerTest.empty()) {
            GTEST_SKIP() << "aplay or speaker-test missing (alsa-utils)";
        }
        DaemonRun::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(startAll());
        ASSERT_NO_FATAL_FAILURE(takeCard());
    }

    // Main's card, and an ALSA configuration that keeps the system's and
    // adds the card's PCM "quorvin_card" through the plugin.
    void takeCard()
    {
        card = cardOf("Main");
        ASSERT_GE(card, 0);
        config = dir + "/asound.conf";
        std::ofstream(config) << "<confdir:alsa.conf>\n"
                              << "pcm_type.quorvin { lib \"" << testprog::alsaPlugin() << "\" }\n"
                              << "pcm.quorvin_card {\n  type quorvin\n  card \""
                              << testbed::driverCardFile(standinDir, card) << "\"\n  events \"" << standinDir << "/"
                              << testbed::kDriverEventsFile << "\"\n}\n";
    }

    // The daemon connects each stream through exchanges with the target
    // whose windows are its own and fixed (an answer within 10 ms). A stream
    // it refused after it had taken the card's format and ring (its line
    // "valid format" with no "connect DONE" after it) ran out of one of
    // them: a deadline that a pause of the machine breaks, not a fault of
    // what plays into the card, which is refused before that line.
    struct Connects {
        size_t valid;
        size_t done;
        uint32_t removes;  // of the card
    };
    Connects connects() const { return {log.count("valid format"), log.count("connect DONE"), events.removes(card)}; }
    bool connectRanOut(const std::string& output, Connects before) const
    {
        const Connects now = connects();
        return output.find("did not take the stream (status 0x80000007)") != std::string::npos
               && now.valid - before.valid > now.done - before.done;
    }
    // Such a play is a missed deadline of the attempt; the daemon drops the
    // card and builds it again at its next scan, which is waited for.
    void connectMissed(timerule::Attempts& attempts, Connects before, timerule::Ns from, timerule::Ns to)
    {
        attempts.deadline(false, "the daemon's exchanges with the target ran out while it connected a stream", from,
                          to, 10ms);
        ASSERT_TRUE(timerule::waitFor([&] { return events.removes(card) > before.removes && cardOf("Main") >= 0; },
                                      timerule::scans(1)))
            << "the card did not come back\n" << daemonOutput();
        ASSERT_NO_FATAL_FAILURE(takeCard());
    }
    // An ALSA program run as part of an attempt: false when the daemon's
    // connect ran out (reported, and the card back), else its exit status.
    bool playAttempt(timerule::Attempts& attempts, const std::vector<std::string>& argv, std::string* output,
                     int* status)
    {
        const Connects before = connects();
        const timerule::Ns from = timerule::now();
        *status = runAlsa(argv, output);
        if (*status != 0 && connectRanOut(*output, before)) {
            connectMissed(attempts, before, from, timerule::now());
            return false;
        }
        // aplay held up for most of its buffer (half a second) runs dry, and
        // says so; what it then plays has a gap of mute.
        if (output->find("underrun!!!") != std::string::npos) {
            attempts.deadline(false, "aplay ran dry (" + *output + ")", from, timerule::now(), 300ms);
            return false;
        }
        return true;
    }

    // An ALSA program in the host namespace with the card's configuration,
    // in a real-time class as an audio player's thread is, at the
    // stand-ins' priority: a busy machine must not starve its ring, nor may
    // it outrank the daemon. Its exit status.
    int runAlsa(std::vector<std::string> argv, std::string* output) const
    {
        argv.insert(argv.begin(),
                    {"chrt", "-f", std::to_string(testbed::kStandinPriority), "env", "ALSA_CONFIG_PATH=" + config});
        return net.run(testnet::Namespaces::Host, argv, output);
    }
    testprog::Program startAlsa(std::vector<std::string> argv, const std::string& output)
    {
        argv.insert(argv.begin(),
                    {"chrt", "-f", std::to_string(testbed::kStandinPriority), "env", "ALSA_CONFIG_PATH=" + config});
        return startLogged(testnet::Namespaces::Host, argv, output);
    }

    std::string audio() const { return testfile::read(sinks.at("Main").audio); }
    size_t streamsEnded() const { return testfile::occurrences(emulatorOutput(), sinks.at("Main").stream + " #"); }
    bool waitStreamsEnded(size_t n) const { return waitEmulator(sinks.at("Main").stream + " #", n, 10s); }

    QUORVIN::BridgeMemHeader header() const
    {
        QUORVIN::BridgeMemHeader h{};
        const std::string bytes = testfile::read(testbed::driverCardFile(standinDir, card));
        if (bytes.size() >= kRingBytes + sizeof(h)) {
            std::memcpy(&h, bytes.data() + kRingBytes, sizeof(h));
        }
        return h;
    }

    // What a play added to the recording holds the samples byte for byte,
    // after mute (the pre-roll; with `after`, anything before their first
    // frames), and only mute after them.
    void recordedExactly(const std::string& recording, const std::string& samples, bool after = false) const
    {
        const size_t at = std::min(after ? recording.find(samples.substr(0, 64)) : recording.find_first_not_of('\0'),
                                   recording.size());
        ASSERT_GE(recording.size(), at + samples.size())
            << "recorded " << recording.size() << " bytes, audio from " << at << "\n" << streamDiagnosis();
        size_t same = 0;
        while (same < samples.size() && recording[at + same] == samples[same]) {
            ++same;
        }
        ASSERT_EQ(same, samples.size()) << "the recording differs from byte " << same << " of the samples\n"
                                        << streamDiagnosis();
        EXPECT_EQ(recording.find_first_not_of('\0', at + same), std::string::npos) << "audio after the samples";
    }

    std::string aplay;
    std::string speakerTest;
    std::string config;
    int card = -1;
};

// ---- ALSA's parameters: whole periods at every rate

// aplay at its default parameters takes a buffer of half a second and a
// quarter of it as the period: at 44.1 kHz 22050 frames and periods of
// 5512.5, at 88.2 kHz a buffer of 47996 frames that no count within the
// card's limits divides evenly. Each rate the card offers plays, byte for
// byte, in a stream of its own.
TEST_F(AlsaPlugin, AplayPlaysEveryRateAtItsDefaultParameters)
{
    for (const uint32_t rate : {44100U, 48000U, 88200U, 96000U}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const std::string wav = dir + "/counter" + std::to_string(rate) + ".wav";
        const std::string samples = writeCounterWav(wav, rate, rate * 3 / 4);
        timerule::Attempts attempts("aplay at " + std::to_string(rate) + " Hz");
        while (attempts.next()) {
            const size_t before = audio().size();
            const size_t ended = streamsEnded();
            std::string output;
            int status = 0;
            if (!playAttempt(attempts, {aplay, "-D", "quorvin_card", wav}, &output, &status)) {
                continue;
            }
            ASSERT_EQ(status, 0) << output;
            ASSERT_TRUE(waitStreamsEnded(ended + 1)) << emulatorOutput();
            EXPECT_EQ(streamsEnded(), ended + 1) << "one stream for the file\n" << emulatorOutput();
            ASSERT_NO_FATAL_FAILURE(recordedExactly(audio().substr(before), samples));
        }
        if (HasFatalFailure()) {
            return;
        }
    }
}

// A rate the card lacks goes through ALSA's plug, which converts to a rate
// the card has and asks for whatever buffer its conversion makes (at
// 22.05 kHz 22051 frames on the card's side, which no whole number of
// periods is).
TEST_F(AlsaPlugin, AplayThroughThePlugPlaysARateTheCardLacks)
{
    const std::string wav = dir + "/counter22050.wav";
    writeCounterWav(wav, 22050, 22050);
    timerule::Attempts attempts("aplay at 22.05 kHz through the plug");
    while (attempts.next()) {
        const size_t before = audio().size();
        const size_t ended = streamsEnded();
        std::string output;
        int status = 0;
        if (!playAttempt(attempts, {aplay, "-D", "plug:quorvin_card", wav}, &output, &status)) {
            continue;
        }
        ASSERT_EQ(status, 0) << output;
        ASSERT_TRUE(waitStreamsEnded(ended + 1)) << emulatorOutput();
        const std::string recording = audio().substr(before);
        const size_t first = recording.find_first_not_of('\0');
        const size_t last = recording.find_last_not_of('\0');
        ASSERT_NE(first, std::string::npos) << "only mute recorded";
        // A second at the card's rate, 44.1 kHz, whatever the conversion did
        // to the samples (4 bytes a frame).
        EXPECT_NEAR(static_cast<double>(last - first) / 4, 44100, 441) << streamDiagnosis();
    }
}

// speaker-test at its default buffer and period: the largest buffer (the
// whole card ring) and a period near a quarter of it, which the card's
// largest period caps (32 periods of 9600 frames).
TEST_F(AlsaPlugin, SpeakerTestPlaysAtItsDefaultParameters)
{
    timerule::Attempts attempts("speaker-test at 44.1 kHz");
    while (attempts.next()) {
        const size_t before = audio().size();
        const size_t ended = streamsEnded();
        std::string output;
        int status = 0;
        if (!playAttempt(attempts, {speakerTest, "-D", "quorvin_card", "-c", "2", "-r", "44100", "-s", "1", "-l", "1"},
                         &output, &status)) {
            continue;
        }
        ASSERT_EQ(status, 0) << output;
        EXPECT_EQ(output.find("rror"), std::string::npos) << output;
        ASSERT_TRUE(waitStreamsEnded(ended + 1)) << emulatorOutput();
        EXPECT_NE(audio().substr(before).find_first_not_of('\0'), std::string::npos) << "only mute recorded";
    }
}

// ---- pause and underrun: no old audio

// The application's counter, frames 1..n (frame 1 taken as the pattern's
// frame 0 after the mute before it), in what the target recorded over one
// or more streams.
testbed::CounterCheck countersIn(const std::string& recording)
{
    return testbed::checkCounter(reinterpret_cast<const uint8_t*>(recording.data()), recording.size(), PCM16, 2);
}

// The frames at which alsa-play was told of an underrun.
std::vector<uint64_t> underrunFrames(const std::string& output)
{
    std::vector<uint64_t> frames;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("underrun at ", 0) == 0) {
            frames.push_back(std::stoull(line.substr(12)));
        }
    }
    return frames;
}

// 48 kHz stereo, a buffer of 4 periods of 50 ms: a ring of 200 ms.
constexpr uint32_t kPeriodFrames = 2400;
constexpr uint32_t kBufferFrames = 4 * kPeriodFrames;
constexpr auto kPeriod = 50ms;
constexpr auto kRing = 4 * kPeriod;

std::vector<std::string> alsaPlay(const std::vector<std::string>& more)
{
    std::vector<std::string> argv{testprog::alsaPlay(), "-D", "quorvin_card", "--frames", "48000",
                                  "--buffer-frames", std::to_string(kBufferFrames), "--period-frames",
                                  std::to_string(kPeriodFrames)};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// An application that pauses is told that the card cannot (as its
// capabilities say), drops and prepares: a fresh stream, and nothing it
// wrote is heard twice. The frames it dropped are gone (at most a buffer);
// those after it all play.
TEST_F(AlsaPlugin, PauseIsRefusedAndTheDropPlaysNoOldAudio)
{
    timerule::Attempts attempts("a pause of 200 ms, dropped and prepared");
    while (attempts.next()) {
        const size_t before = audio().size();
        const size_t ended = streamsEnded();
        std::string output;
        int status = 0;
        const timerule::Ns from = timerule::now();
        if (!playAttempt(attempts, alsaPlay({"--pause-at", "24000", "--pause-ms", "200"}), &output, &status)) {
            continue;
        }
        const timerule::Ns to = timerule::now();
        ASSERT_EQ(status, 0) << output;
        EXPECT_NE(output.find("can-pause=0"), std::string::npos) << output;
        EXPECT_NE(output.find("pause at 24000 refused"), std::string::npos) << output;
        EXPECT_NE(output.find("drop\nprepare\n"), std::string::npos) << output;
        // An application held up for most of its ring runs dry on its own.
        const size_t own = underrunFrames(output).size();
        attempts.deadline(own == 0, "the application ran dry on its own (" + output + ")", from, to, kRing - kPeriod);
        ASSERT_TRUE(waitStreamsEnded(ended + 2 + own)) << emulatorOutput();
        const testbed::CounterCheck check = countersIn(audio().substr(before));
        SCOPED_TRACE(check.describe() + "\n" + output + streamDiagnosis());
        EXPECT_EQ(check.firstIndex, 0U);
        EXPECT_EQ(check.highestIndex, 48000U);
        EXPECT_LE(check.gaps, 1U);
        EXPECT_LE(check.missingFrames, kBufferFrames);
        EXPECT_EQ(check.badFrames, 0U);
        // Old audio comes back only when the application's process is held
        // up for most of a ring (an underrun of its own before the pause),
        // so that nothing mutes what the host read.
        attempts.deadline(check.repeats == 0, "frames recorded twice", from, to, kRing - kPeriod);
    }
}

// An application that stops writing for 500 ms (two and a half rings) is
// told of its underrun (EPIPE) when it writes again, and the host read
// nothing past what it had written: play stopped at the period it did not
// fill. Everything it wrote plays once, in order.
TEST_F(AlsaPlugin, UnderrunIsReportedAndPlayStopsBeforeOldAudio)
{
    timerule::Attempts attempts("an application that stops writing for 500 ms");
    while (attempts.next()) {
        const size_t before = audio().size();
        const size_t ended = streamsEnded();
        HeaderWatch watch;
        ASSERT_TRUE(watch.start(testbed::driverCardFile(standinDir, card)));
        std::string output;
        int status = 0;
        const timerule::Ns from = timerule::now();
        if (!playAttempt(attempts, alsaPlay({"--stop-at", "24000", "--stop-ms", "500"}), &output, &status)) {
            continue;
        }
        const timerule::Ns to = timerule::now();
        watch.stop();
        ASSERT_EQ(status, 0) << output;
        EXPECT_NE(output.find("stop at 24000 for 500 ms\nwrite on at 24000\nunderrun at 24000\nprepare\n"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("done written=48000"), std::string::npos) << output;
        // An application held up for most of its ring runs dry on its own:
        // a stream more, and the one that ended at the stop is not the first.
        const std::vector<uint64_t> underruns = underrunFrames(output);
        const size_t own = underruns.size() - (underruns.empty() ? 0 : 1);
        attempts.deadline(own == 0, "the application ran dry on its own (" + output + ")", from, to, kRing - kPeriod);
        ASSERT_TRUE(waitStreamsEnded(ended + 2 + own)) << emulatorOutput();
        const testbed::CounterCheck check = countersIn(audio().substr(before));
        SCOPED_TRACE(check.describe() + "\n" + output + streamDiagnosis());
        EXPECT_EQ(check.firstIndex, 0U);
        EXPECT_EQ(check.highestIndex, 48000U);
        EXPECT_EQ(check.gaps, 0U);
        EXPECT_EQ(check.badFrames, 0U);
        attempts.deadline(check.repeats == 0, "frames recorded twice", from, to, kRing - kPeriod);
        if (own != 0) {
            continue;
        }

        // The first stream held the first 24000 frames, 10 periods, which
        // the host read; then RUN went. The host reads the next period one
        // period after the last one written; the plugin gives the
        // application half a period to write it, and looks every 5 ms.
        const std::vector<HeaderWatch::Stream> streams = watch.streams();
        ASSERT_GE(streams.size(), 1U);
        const HeaderWatch::Stream& first = streams[0];
        const size_t written = 24000 / kPeriodFrames;
        ASSERT_GE(first.reads.size(), written) << "the host read less than was written before the underrun";
        const timerule::Ns lastWritten = first.reads[written - 1];
        attempts.deadline(first.reads.size() == written,
                          "the host read " + std::to_string(first.reads.size() - written)
                              + " periods past what was written before RUN went (RUN off "
                              + std::to_string(first.runOff == 0 ? -1 : timerule::ms(first.runOff - lastWritten))
                              + " ms after the last period written was read; the header was looked at every "
                              + std::to_string(timerule::ms(first.longestLook)) + " ms at most)",
                          lastWritten, first.runOff == 0 ? to : first.runOff, kPeriod / 2);
    }
}

// ---- one application at a time

// A second application that opens the card while one plays is refused as
// busy and touches nothing: the first plays on to its end, byte for byte,
// in its one stream, and its close leaves the card as it found it.
TEST_F(AlsaPlugin, SecondOpenIsBusyAndTheFirstPlaysOn)
{
    const std::string first = dir + "/first.wav";
    const std::string samples = writeCounterWav(first, 48000, 48000 * 3);
    const std::string second = dir + "/second.wav";
    writeCounterWav(second, 48000, 4800);
    timerule::Attempts attempts("a second open while one plays");
    while (attempts.next()) {
        const size_t before = audio().size();
        const size_t ended = streamsEnded();
        const std::string firstOut = dir + "/first" + std::to_string(attempts.attempt()) + ".out";
        const Connects connected = connects();
        const timerule::Ns from = timerule::now();
        testprog::Program playing = startAlsa({aplay, "-D", "quorvin_card", first}, firstOut);
        ASSERT_TRUE(playing.started());
        if (!timerule::waitFor([&] { return header().hostStatus == 0xF || playing.wait(0ms).has_value(); }, 10s)
            && !playing.wait(0ms).has_value()) {
            FAIL() << "the first did not play\n" << testfile::read(firstOut);
        }
        if (playing.wait(0ms).has_value() && connectRanOut(testfile::read(firstOut), connected)) {
            ASSERT_NO_FATAL_FAILURE(connectMissed(attempts, connected, from, timerule::now()));
            continue;
        }
        ASSERT_EQ(header().hostStatus, 0xFU) << testfile::read(firstOut);

        std::string output;
        EXPECT_NE(runAlsa({aplay, "-D", "quorvin_card", second}, &output), 0) << output;
        EXPECT_NE(output.find("Device or resource busy"), std::string::npos) << output;
        const QUORVIN::BridgeMemHeader h = header();
        EXPECT_EQ(h.driverRequest, 0xEU) << "the refused open changed the first's requests";
        EXPECT_EQ(h.hostStatus, 0xFU) << "the first's stream did not play on";

        const std::optional<int> status = playing.wait(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0) << testfile::read(firstOut);
        ASSERT_TRUE(waitStreamsEnded(ended + 1)) << emulatorOutput();
        EXPECT_EQ(streamsEnded(), ended + 1) << emulatorOutput();
        ASSERT_NO_FATAL_FAILURE(recordedExactly(audio().substr(before), samples));
        EXPECT_TRUE(timerule::waitFor(
            [&] {
                const QUORVIN::BridgeMemHeader after = header();
                return after.driverRequest == 0 && after.hostStatus == QUORVIN::QUORVIN_BR_STATUS_OPEN;
            },
            5s));
    }
}

// The card is held for as long as its holder lives: one killed while it
// plays leaves its requests in the header, and the next application takes
// them over (the host lets the old stream go) and plays, as after the
// driver's release. The killed one's counter starts at 30001, so that
// what its stream looped meanwhile is not taken for the next one's.
TEST_F(AlsaPlugin, KilledHolderLeavesTheCardToTheNext)
{
    const std::string first = dir + "/first.wav";
    writeCounterWav(first, 48000, 48000 * 10, 30001);
    const std::string second = dir + "/second.wav";
    const std::string samples = writeCounterWav(second, 48000, 24000);
    timerule::Attempts attempts("the next application after a killed one");
    while (attempts.next()) {
        const std::string firstOut = dir + "/first" + std::to_string(attempts.attempt()) + ".out";
        const Connects connected = connects();
        const timerule::Ns from = timerule::now();
        testprog::Program playing = startAlsa({aplay, "-D", "quorvin_card", first}, firstOut);
        ASSERT_TRUE(playing.started());
        if (!timerule::waitFor([&] { return header().hostStatus == 0xF || playing.wait(0ms).has_value(); }, 10s)
            && !playing.wait(0ms).has_value()) {
            FAIL() << "the first did not play\n" << testfile::read(firstOut);
        }
        if (playing.wait(0ms).has_value() && connectRanOut(testfile::read(firstOut), connected)) {
            ASSERT_NO_FATAL_FAILURE(connectMissed(attempts, connected, from, timerule::now()));
            continue;
        }
        // ip netns exec, sh, chrt and env exec the program: the pid is aplay's.
        ASSERT_EQ(testfile::read("/proc/" + std::to_string(playing.pid()) + "/comm"), "aplay\n");
        ASSERT_EQ(kill(playing.pid(), SIGKILL), 0);
        ASSERT_TRUE(playing.wait(10s).has_value());
        EXPECT_EQ(header().driverRequest, 0xEU) << "a killed holder leaves its requests";

        const size_t before = audio().size();
        const size_t ended = streamsEnded();
        std::string output;
        int status = 0;
        if (!playAttempt(attempts, {aplay, "-D", "quorvin_card", second}, &output, &status)) {
            continue;
        }
        ASSERT_EQ(status, 0) << output;
        ASSERT_TRUE(waitStreamsEnded(ended + 2)) << emulatorOutput();
        ASSERT_NO_FATAL_FAILURE(recordedExactly(audio().substr(before), samples, true));
    }
}

}  // namespace
