// The soak's verdict: a play that lost or changed audio always fails the
// soak; a failure or a lapse of time is excused only with evidence the
// soak's design accepts (a restart window on the restarted target, a hold
// of the loop thread over the player's wait on the host, a pause of the
// machine, the player's look away), and the loop watcher claims a hold only
// where it looked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <chrono>
#include <string>
#include <vector>

#include "Files.h"
#include "Programs.h"
#include "TimeRule.h"
#include "bridge/BridgeMemHeader.h"
#include "testbed/loopwatch/LoopHolds.h"
#include "testbed/player/Sources.h"
#include "testbed/verdict/SoakVerdict.h"

namespace {

constexpr uint64_t kPcm16 = QUORVIN::QUORVIN_BR_FORMAT_PCM16;
constexpr size_t kFrameBytes = 4;  // PCM16 stereo, as the soak plays

// A soak's work directory with sinks One (target A) and Three (target B).
// Each play gets its stream request at its start (in ns) and its stream's
// first packet a millisecond later, as the player and the emulator say.
class SoakDir {
public:
    SoakDir()
    {
        testfile::write(dir / "sinks", "One A 0\nThree B 0\n");
        testfile::write(dir / "target.A.1.log", "ready\n");
        testfile::write(dir / "target.B.1.log", "ready\n");
    }

    // The counter's frames 0..frames-1 after a mute lead, as a sink records a play.
    static std::string counter(uint64_t frames)
    {
        std::string bytes(480 * kFrameBytes, '\0');
        uint8_t frame[kFrameBytes];
        for (uint64_t i = 0; i < frames; ++i) {
            testbed::writeCounterFrame(frame, kPcm16, 2, i);
            bytes.append(reinterpret_cast<const char*>(frame), kFrameBytes);
        }
        return bytes + std::string(240 * kFrameBytes, '\0');
    }

    void play(const std::string& sink, const std::string& status, uint64_t frames, int64_t start, int64_t end,
              const std::string& reason = "frames", const std::string& kind = "loop")
    {
        append("play." + sink, status + " " + std::to_string(frames) + " " + std::to_string(start) + " "
                                   + std::to_string(end) + " 0 " + std::to_string(start * 1'000'000) + " " + reason
                                   + " " + kind);
    }
    // The stream of the play that started at `start`, as recorded.
    void stream(const std::string& sink, int64_t start, const std::string& audio, uint64_t missingAudio = 0,
                uint64_t underruns = 0)
    {
        const std::string target = sink == "One" ? "A" : "B";
        append("target." + target + ".1.log",
               "stream sink 0 #1 disconnect from fe80::1,40000 format 0x0000000a00000202 packets 100 bytes "
                   + std::to_string(audio.size()) + " arrived 100 missing " + std::to_string(missingAudio)
                   + " missing-audio " + std::to_string(missingAudio) + " gaps 0 resends 0 underruns "
                   + std::to_string(underruns) + " overflows 0 first-packet-ns "
                   + std::to_string(start * 1'000'000 + 1'000'000));
        const std::string file = dir / ("audio." + target + ".1.0");
        testfile::write(file, testfile::read(file) + audio);
    }
    // What the player printed in a failed play.
    void failed(const std::string& sink, int64_t start, const std::vector<std::string>& lines)
    {
        append("failed." + sink, "-- card 0, play from " + std::to_string(start));
        for (const std::string& line : lines) {
            append("failed." + sink, line);
        }
    }
    void said(const std::string& sink, int64_t start, const std::string& warning)
    {
        append("said." + sink, std::to_string(start) + " " + warning);
    }
    void hold(int64_t from, int64_t to, int64_t after = -1)
    {
        append("holds", "hold " + std::to_string(from) + " " + std::to_string(to)
                            + (after < 0 ? "" : " after=" + std::to_string(after))
                            + " cpu=3 cpu-wait=40 in=recvfrom:2000,running:20");
    }
    void pause(int64_t from, int64_t to) { append("pauses", std::to_string(from) + " " + std::to_string(to) + " 1"); }
    void restart(const std::string& target, int64_t at) { append("restarts", target + " " + std::to_string(at)); }
    void logLine(const std::string& line) { append("timed", line); }

    soakverdict::Verdict judge()
    {
        std::string error;
        EXPECT_TRUE(soakverdict::readSoak(dir.path(), record, error)) << error;
        return soakverdict::judge(record);
    }

    testfile::Scratch dir{"soak-verdict"};
    soakverdict::Record record;

private:
    void append(const std::string& name, const std::string& line)
    {
        testfile::write(dir / name, testfile::read(dir / name) + line + "\n");
    }
};

std::string listed(const std::vector<soakverdict::Entry>& entries)
{
    std::string text;
    for (const soakverdict::Entry& e : entries) {
        text += e.sink + " " + e.kind + " " + std::to_string(e.startMs) + ": " + e.what + "; " + e.why + "\n";
    }
    return text;
}

std::string all(const soakverdict::Verdict& v)
{
    return "wrong:\n" + listed(v.wrong) + "machine:\n" + listed(v.machine) + "held:\n" + listed(v.held)
           + "restarted:\n" + listed(v.restarted) + "rebuilt:\n" + listed(v.rebuilt);
}

TEST(SoakVerdict, AWholePlayRecordedWholeHolds)
{
    SoakDir soak;
    soak.play("One", "0", 4800, 100'000, 102'000);
    soak.stream("One", 100'000, SoakDir::counter(4800));
    const soakverdict::Verdict v = soak.judge();
    EXPECT_TRUE(v.wrong.empty() && v.machine.empty() && v.held.empty() && v.restarted.empty() && v.rebuilt.empty())
        << all(v);
}

// What a sink may have recorded of a play of 4800 frames, and whether the
// soak fails it. Pauses of the machine and the player's looks away excuse
// time only; a restart window and a hold of the loop thread are elsewhere.
struct RecordingCase {
    const char* name;
    std::string audio;
    uint64_t missingAudio;
    uint64_t underruns;
    bool pause;       // a processor taken away for 80 ms during the play
    bool lookedAway;  // the player said it looked away
    const char* verdict;  // "wrong" or "machine"
    const char* what;
};

std::string flipped(std::string audio, size_t at)
{
    audio[at] = static_cast<char>(audio[at] ^ 0x10);
    return audio;
}

std::string cut(const std::string& audio, size_t from, size_t bytes, const std::string& put = "")
{
    return audio.substr(0, from) + put + audio.substr(from + bytes);
}

class Recordings : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(Recordings, AreJudgedByTheirBytes)
{
    const RecordingCase& c = GetParam();
    SoakDir soak;
    soak.play("One", "0", 4800, 100'000, 102'000);
    soak.stream("One", 100'000, c.audio, c.missingAudio, c.underruns);
    if (c.pause) {
        soak.pause(100'500, 100'580);
    }
    if (c.lookedAway) {
        soak.said("One", 100'000, "looked away from the ring for 300 ms while the host read it; ...");
    }
    const soakverdict::Verdict v = soak.judge();
    const std::vector<soakverdict::Entry>& expected = std::string(c.verdict) == "wrong" ? v.wrong : v.machine;
    ASSERT_EQ(expected.size(), 1u) << all(v);
    EXPECT_EQ(v.wrong.size() + v.machine.size() + v.held.size() + v.restarted.size() + v.rebuilt.size(), 1u)
        << all(v);
    EXPECT_NE(expected[0].what.find(c.what), std::string::npos) << all(v);
}

const std::string kWhole = SoakDir::counter(4800);
const size_t kLead = 480 * kFrameBytes;
const size_t kFrame = kFrameBytes;

INSTANTIATE_TEST_SUITE_P(
    SoakVerdict, Recordings,
    ::testing::Values(
        RecordingCase{"FlippedByte", flipped(kWhole, kLead + 2000 * kFrame + 1), 0, 0, false, false, "wrong",
                      "other frames recorded"},
        RecordingCase{"FlippedByteBesideAPause", flipped(kWhole, kLead + 2000 * kFrame + 1), 0, 1, true, true,
                      "wrong", "other frames recorded"},
        RecordingCase{"LostAudio", kWhole, 3, 0, false, false, "wrong", "3 audio packets lost"},
        RecordingCase{"LostAudioBesideAPause", kWhole, 3, 1, true, false, "wrong", "3 audio packets lost"},
        RecordingCase{"AGap", cut(kWhole, kLead + 1000 * kFrame, 10 * kFrame), 0, 0, false, false, "wrong",
                      "other frames recorded"},
        RecordingCase{"TheEndMissing", SoakDir::counter(4700), 0, 0, false, false, "wrong", "other frames recorded"},
        RecordingCase{"FramesBeyondThePlay", SoakDir::counter(4900), 0, 0, false, false, "wrong",
                      "other frames recorded"},
        RecordingCase{"NothingOfIt", SoakDir::counter(0), 0, 0, false, false, "wrong", "other frames recorded"},
        RecordingCase{"DryWithoutAPause", kWhole, 0, 2, false, false, "wrong", "the sink ran dry 2 times"},
        RecordingCase{"DryInAPause", kWhole, 0, 2, true, false, "machine", "the sink ran dry 2 times"},
        RecordingCase{"MuteWithoutAPause", cut(kWhole, kLead + 1000 * kFrame, 0, std::string(20 * kFrame, '\0')), 0,
                      0, false, false, "wrong", "mute within the audio"},
        RecordingCase{"MuteInAPause", cut(kWhole, kLead + 1000 * kFrame, 0, std::string(20 * kFrame, '\0')), 0, 0,
                      true, false, "machine", "mute within the audio"},
        RecordingCase{"ARepeatUnexplained",
                      cut(kWhole, kLead + 1000 * kFrame, 0, kWhole.substr(kLead + 900 * kFrame, 100 * kFrame)), 0,
                      0, true, false, "wrong", "frames repeated"},
        RecordingCase{"ARepeatTheLookAwayExplains",
                      cut(kWhole, kLead + 1000 * kFrame, 0, kWhole.substr(kLead + 900 * kFrame, 100 * kFrame)), 0,
                      0, false, true, "machine", "frames repeated"}),
    [](const ::testing::TestParamInfo<RecordingCase>& info) { return std::string(info.param.name); });

TEST(SoakVerdict, APauseTooShortExplainsNoDrySink)
{
    SoakDir soak;
    soak.play("One", "0", 4800, 100'000, 102'000);
    soak.stream("One", 100'000, kWhole, 0, 1);
    soak.pause(100'500, 100'540);
    EXPECT_EQ(soak.judge().wrong.size(), 1u);
}

// A play of Three that failed while the host did not read: the player's
// wait on the host from 200 s to 204.3 s.
const std::vector<std::string> kReadNothing = {
    "request inuse stream monotonic-ns 200000000000",
    "connected status=0x7",
    "run",
    "stop reason=signal",
    "error: the host read nothing in 4300 ms of play",
    "waited on the host realtime-ms 200000 204300",
};

struct HoldCase {
    const char* name;
    int64_t holdFrom;
    int64_t holdTo;
    const char* kind;
    std::vector<std::string> output;
    bool held;
};

class Holds : public ::testing::TestWithParam<HoldCase> {};

TEST_P(Holds, ExcuseOnlyAWaitOnTheHostTheyCover)
{
    const HoldCase& c = GetParam();
    SoakDir soak;
    soak.play("Three", "1", 0, 199'900, 204'400, "signal", c.kind);
    soak.stream("Three", 199'900, SoakDir::counter(0));
    soak.failed("Three", 199'900, c.output);
    if (c.holdTo > c.holdFrom) {
        soak.hold(c.holdFrom, c.holdTo);
    }
    soak.logLine("2026-12-13T04:24:44.000000+00:00 6 before the hold");
    const soakverdict::Verdict v = soak.judge();
    EXPECT_EQ(v.held.size(), c.held ? 1u : 0u) << all(v);
    EXPECT_EQ(v.wrong.size(), c.held ? 0u : 1u) << all(v);
    if (c.held) {
        EXPECT_NE(v.held[0].why.find("the loop thread held from " + std::to_string(c.holdFrom) + " to "
                                     + std::to_string(c.holdTo)),
                  std::string::npos)
            << all(v);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SoakVerdict, Holds,
    ::testing::Values(HoldCase{"CoveringTheWait", 199'000, 204'500, "loop", kReadNothing, true},
                      HoldCase{"CoveringItButForTheEdges", 200'200, 204'100, "loop", kReadNothing, true},
                      HoldCase{"EndingASecondBeforeIt", 199'000, 203'300, "loop", kReadNothing, false},
                      HoldCase{"StartingASecondIntoIt", 201'000, 204'500, "loop", kReadNothing, false},
                      HoldCase{"None", 0, 0, "loop", kReadNothing, false},
                      HoldCase{"CoveringAFinalPlay", 199'000, 204'500, "final", kReadNothing, false},
                      HoldCase{"CoveringAnErrorStatus", 199'000, 204'500, "loop",
                               {"request inuse stream monotonic-ns 200000000000", "error status=0x80000007"},
                               false}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

TEST(SoakVerdict, AHoldNeverExcusesWrongAudio)
{
    SoakDir soak;
    std::vector<std::string> output = kReadNothing;
    output[4] = "error: the host read nothing for 31000 ms (hostReadPos=0 status=0xf)";
    soak.play("Three", "1", 2400, 199'900, 204'400, "error");
    soak.stream("Three", 199'900, flipped(SoakDir::counter(1200), kLead + 600 * kFrame + 1));
    soak.failed("Three", 199'900, output);
    soak.hold(199'000, 204'500);
    const soakverdict::Verdict v = soak.judge();
    ASSERT_EQ(v.wrong.size(), 1u) << all(v);
    EXPECT_NE(v.wrong[0].what.find("other frames recorded"), std::string::npos) << all(v);
}

TEST(SoakVerdict, ARestartExcusesOnlyItsTargetsPlaysWithinTheWindow)
{
    SoakDir soak;
    soak.restart("A", 300'000);
    soak.play("One", "1", 0, 330'000, 331'000, "-");             // in A's window
    soak.play("One", "1", 0, 341'000, 342'000, "-");             // after it
    soak.play("One", "1", 0, 335'000, 336'000, "-", "final");    // final plays have no window
    soak.play("Three", "1", 0, 310'000, 311'000, "-");           // the other target's
    const soakverdict::Verdict v = soak.judge();
    ASSERT_EQ(v.restarted.size(), 1u) << all(v);
    EXPECT_EQ(v.restarted[0].startMs, 330'000) << all(v);
    EXPECT_EQ(v.wrong.size(), 3u) << all(v);
}

// Four's connect failed at 500.1 s: its play asked at 500 s and saw the
// host's error status; the loop thread ran the failing turn from 500.05 s.
struct ConnectCase {
    const char* name;
    int64_t pauseFrom;
    int64_t pauseTo;
    bool excused;
    int64_t holdFrom = 500'050;  // the first look that saw the turn
    int64_t restSeen = -1;       // the last look that saw the rest before it
};

class Connects : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(Connects, FailedByAPauseInTheTurnAreTheMachinesAndTheRebuildFollows)
{
    const ConnectCase& c = GetParam();
    SoakDir soak;
    soak.play("Three", "1", 0, 500'000, 500'200, "-");
    soak.failed("Three", 500'000,
                {"request inuse stream monotonic-ns 500000000000", "error status=0x80000007",
                 "waited on the host realtime-ms 500000 500100", "stream off"});
    soak.hold(c.holdFrom, 500'300, c.restSeen);
    soak.pause(c.pauseFrom, c.pauseTo);
    soak.play("Three", "nocard", 0, 502'000, 502'010, "-");   // the card is being rebuilt
    soak.play("Three", "nocard", 0, 541'000, 541'010, "-");   // long after
    soak.play("One", "nocard", 0, 503'000, 503'010, "-");     // another card
    const soakverdict::Verdict v = soak.judge();
    if (c.excused) {
        ASSERT_EQ(v.machine.size(), 1u) << all(v);
        EXPECT_NE(v.machine[0].why.find("its connect failed while the machine paused"), std::string::npos) << all(v);
        ASSERT_EQ(v.rebuilt.size(), 1u) << all(v);
        EXPECT_EQ(v.rebuilt[0].startMs, 502'000) << all(v);
        EXPECT_EQ(v.wrong.size(), 2u) << all(v);
    } else {
        EXPECT_EQ(v.wrong.size(), 4u) << all(v);
    }
}

INSTANTIATE_TEST_SUITE_P(SoakVerdict, Connects,
                         ::testing::Values(ConnectCase{"PauseInTheTurn", 500'040, 500'090, true},
                                           ConnectCase{"PauseTooShort", 500'060, 500'080, false},
                                           ConnectCase{"PauseBeforeTheTurn", 499'900, 500'060, false},
                                           ConnectCase{"PauseAfterTheError", 500'100, 500'300, false},
                                           // The lookers paused too: they saw the turn late, the rest before it.
                                           ConnectCase{"PauseBeforeTheLooksSawTheTurn", 499'990, 500'075, true,
                                                       500'080, 500'005},
                                           ConnectCase{"PauseBeforeTheRestWasSeen", 499'950, 500'010, false, 500'080,
                                                       500'005}),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

TEST(SoakVerdict, AStreamNoPlayAskedForFailsWhenItLostAudio)
{
    SoakDir soak;
    soak.stream("One", 100'000, kWhole, 2, 0);
    const soakverdict::Verdict v = soak.judge();
    ASSERT_EQ(v.wrong.size(), 1u) << all(v);
    EXPECT_NE(v.wrong[0].what.find("a stream no play asked for lost 2"), std::string::npos);
}

TEST(SoakVerdict, TheProgramPrintsTheCountsListsTheEvidenceAndFailsOnlyAWrongPlay)
{
    SoakDir soak;
    soak.play("Three", "1", 0, 199'900, 204'400, "signal");
    soak.stream("Three", 199'900, SoakDir::counter(0));
    soak.failed("Three", 199'900, kReadNothing);
    soak.hold(199'000, 204'500);
    soak.logLine("2026-12-13T04:24:44.000000+00:00 6 ignored: not in the hold");
    std::string output;
    EXPECT_EQ(testprog::run({testprog::soakVerdict(), soak.dir.path()}, &output), 0) << output;
    EXPECT_NE(output.find("plays that went wrong outside a restart window  0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("plays the loop thread's holds explain  1;"), std::string::npos) << output;
    EXPECT_NE(output.find("Three loop 199900 204400: the play failed (1: error: the host read nothing in 4300 ms of "
                          "play)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("; the loop thread held from 199000 to 204500 (5500 ms; looks: recvfrom:2000,running:20"),
              std::string::npos)
        << output;

    soak.play("One", "0", 4800, 100'000, 102'000);
    soak.stream("One", 100'000, flipped(kWhole, kLead + 10 * kFrame));
    EXPECT_EQ(testprog::run({testprog::soakVerdict(), soak.dir.path()}, &output), 1) << output;
    EXPECT_NE(output.find("plays that went wrong outside a restart window  1\n"), std::string::npos) << output;

    testfile::write(soak.dir / "holds", "hold 1\n");
    EXPECT_EQ(testprog::run({testprog::soakVerdict(), soak.dir.path()}, &output), 2) << output;
}

// The loop watcher's looks: 128 is the rest (rt_sigtimedwait), a step of
// more than 8 ms is a gap in the looks.
struct Look {
    int64_t atMs;
    int call;
    uint64_t voluntary;
};

std::vector<loopwatch::Hold> holdsOf(const std::vector<Look>& looks)
{
    loopwatch::HoldTracker tracker(SYS_rt_sigtimedwait, 8'000'000);
    std::vector<loopwatch::Hold> holds;
    for (const Look& l : looks) {
        loopwatch::Look look;
        look.atNs = l.atMs * 1'000'000;
        look.call = l.call;
        look.voluntary = l.voluntary;
        if (auto h = tracker.add(look)) {
            holds.push_back(*h);
        }
    }
    if (auto h = tracker.finish()) {
        holds.push_back(*h);
    }
    return holds;
}

std::string spans(const std::vector<loopwatch::Hold>& holds)
{
    std::string text;
    for (const loopwatch::Hold& h : holds) {
        text += std::to_string(h.fromNs / 1'000'000) + "-" + std::to_string(h.toNs / 1'000'000) + " ";
    }
    return text;
}

TEST(LoopWatch, AHoldIsWhatTheLooksSawOutOfTheRest)
{
    const int rest = SYS_rt_sigtimedwait;
    const int recv = SYS_recvfrom;
    // Out of the rest from 2 to 6 ms; then from 10 to 40 ms, blocked in one
    // recvfrom across a 20 ms gap in the looks (no voluntary switch: bridged).
    EXPECT_EQ(spans(holdsOf({{0, rest, 1},
                             {2, loopwatch::RUNNING, 2},
                             {4, recv, 3},
                             {6, loopwatch::RUNNING, 4},
                             {8, rest, 5},
                             {10, recv, 6},
                             {30, recv, 6},
                             {32, loopwatch::RUNNING, 7},
                             {40, recv, 8},
                             {42, rest, 9}})),
              "2-6 10-40 ");
    // The thread blocked on its own in a gap: it may have rested there.
    EXPECT_EQ(spans(holdsOf({{10, recv, 6}, {12, recv, 6}, {30, recv, 7}, {32, recv, 7}, {34, rest, 8}})),
              "10-12 30-32 ");
    // Held at one end of a gap only: nothing is claimed for the gap.
    EXPECT_EQ(spans(holdsOf({{0, rest, 1}, {20, recv, 1}, {22, recv, 1}, {24, rest, 2}})), "20-22 ");
    // A hold began after the last look that saw the rest.
    {
        loopwatch::HoldTracker tracker(SYS_rt_sigtimedwait, 8'000'000);
        tracker.add({0, rest, 1, 0, 0});
        tracker.add({30'000'000, recv, 1, 0, 0});
        const std::optional<loopwatch::Hold> h = tracker.add({32'000'000, rest, 2, 0, 0});
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->afterNs, 0);
        EXPECT_EQ(h->fromNs, 30'000'000);
    }
    // Still held at the end.
    EXPECT_EQ(spans(holdsOf({{0, rest, 1}, {2, loopwatch::RUNNING, 1}, {4, loopwatch::RUNNING, 1}})), "2-4 ");
}

TEST(LoopWatch, ReadsTheThreadsProcFiles)
{
    EXPECT_EQ(loopwatch::parseCall("running\n"), loopwatch::RUNNING);
    EXPECT_EQ(loopwatch::parseCall("128 0x7ffc 0x0 0x7ffc 0x8 0x0 0x0 0x7ffc 0x7f12\n"), 128);
    EXPECT_EQ(loopwatch::parseCall("-1 0x7ffc 0x7f12\n"), loopwatch::OUTSIDE);
    EXPECT_FALSE(loopwatch::parseCall("x\n").has_value());
    EXPECT_EQ(loopwatch::parseVoluntary("Name:\tquorvin-bridge\nvoluntary_ctxt_switches:\t1234\n"
                                        "nonvoluntary_ctxt_switches:\t5\n"),
              1234u);
    EXPECT_TRUE(loopwatch::endedState("Name:\tx\nUmask:\t0022\nState:\tZ (zombie)\n"));
    EXPECT_FALSE(loopwatch::endedState("Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\n"));
    uint64_t cpu = 0;
    uint64_t wait = 0;
    EXPECT_TRUE(loopwatch::parseSchedstat("1302063 409755 4\n", cpu, wait));
    EXPECT_EQ(cpu, 1302063u);
    EXPECT_EQ(wait, 409755u);
}

// The child half of the test below: a loop as the daemon's, resting in
// rt_sigtimedwait between short passes, once held 300 ms in another call.
TEST(LoopWatchInside, RestsAndIsHeldOnce)
{
    sigset_t none;
    sigemptyset(&none);
    sigaddset(&none, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &none, nullptr);
    const timespec rest{0, 10'000'000};
    const auto rests = [&](int n) {
        for (int i = 0; i < n; ++i) {
            sigtimedwait(&none, nullptr, &rest);  // time rule: under test (the loop's rest the watcher tells apart)
        }
    };
    rests(50);
    timerule::sleepFor(std::chrono::milliseconds(300));
    rests(50);
}

TEST(LoopWatch, SeesTheLoopThreadHeldOutsideItsRestOnly)
{
    testfile::Scratch scratch("loop-watch");
    testprog::Program child(testprog::spawn({testprog::self(), "--gtest_filter=LoopWatchInside.RestsAndIsHeldOnce"}, -1));
    ASSERT_TRUE(child.started());
    const int said = ::open((scratch / "said").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    testprog::Program watcher(testprog::spawn(
        {testprog::loopWatch(), "--pid", std::to_string(child.pid()), "--out", scratch / "holds"}, said));
    ::close(said);
    // It ends by itself once the thread is gone.
    const std::optional<int> status = watcher.wait(std::chrono::seconds(60));
    const std::string output = testfile::read(scratch / "said");
    ASSERT_TRUE(status.has_value()) << "loop-watch did not end with the thread it watched:\n" << output;
    EXPECT_EQ(*status, 0) << output;
    EXPECT_NE(output.find("the thread ended"), std::string::npos) << output;
    const std::string holds = testfile::read(scratch / "holds");
    // The 300 ms away from the rest is one hold, however the lookers were
    // delayed: blocked all along, the thread never switched on its own.
    size_t blocked = 0;
    for (size_t at = holds.find("hold "); at != std::string::npos; at = holds.find("hold ", at + 1)) {
        const std::string line = holds.substr(at, holds.find('\n', at) - at);
        EXPECT_EQ(line.find("rt_sigtimedwait"), std::string::npos) << "a rest taken for a hold:\n" << holds;
        blocked += line.find("clock_nanosleep") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(blocked, 1u) << holds;
}

}  // namespace
