// How the stream worker serves a resend request too big for one burst: the
// packets asked for go out a few per fresh packet over the next bursts, in
// counter order and byte for byte as first sent, while every burst keeps its
// fresh packets; the edge of the resend ring; a run of resends across the
// wrap of the 16-bit counter; and the end of a stream: one large request
// served whole before the handshake, and a sink that never stops asking
// held off a bounded time. The sink is the test itself on ::1, so that every
// packet of every burst can be checked; the worker streams in its real-time
// class.
//
// A request asked right after a burst is meant to be taken before the next
// one (50 ms later, or 1 ms at the fastest): a test that counts on it judges
// a request taken later by the machine's pauses meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Formats.h"
#include "LogCapture.h"
#include "ScriptedSink.h"
#include "StreamDiagnostics.h"
#include "TimeRule.h"
#include "foundation/SysLog.h"
#include "foundation/ThreadPriority.h"
#include "stream/Sync.h"
#include "stream/WorkerControl.h"

using namespace std::chrono_literals;
using QUORVIN::FormatConfigure;
using TIVRA::Clock;

namespace {

using teststream::allMute;
using teststream::Burst;
using teststream::Packet;
using teststream::PatternStream;
using teststream::ScriptedSink;

constexpr uint32_t kPacketBytes = teststream::kPatternBlock;

// A disconnect on a thread of its own (it joins the worker, which ends the
// stream in order). Should the end never come, the worker fails on its
// socket and the disconnect returns.
class Disconnecting {
public:
    explicit Disconnecting(PatternStream& s)
        : stream(s), thread([this] {
              stream.disconnect();
              done.store(true);
          })
    {
    }
    ~Disconnecting()
    {
        if (!done.load()) {
            stream.breakSocket();
        }
        thread.join();
    }
    bool returned() const { return done.load(); }

private:
    PatternStream& stream;
    std::atomic<bool> done{false};
    std::thread thread;
};

// The back count of the worker's one line that starts so ("   count resend "
// when it took a request, "   count error " when it refused one), or -1.
long loggedBack(const std::string& line = "   count resend ")
{
    const std::vector<std::string> lines = testlog::startingWith(line);
    if (lines.size() != 1) {
        return -1;
    }
    return std::atol(lines[0].substr(lines[0].rfind(' ') + 1).c_str());
}

// The worker's account of the one request it took or refused, once it is in.
long takenBack()
{
    timerule::waitFor([] {
        return !testlog::startingWith("   count resend ").empty() || !testlog::startingWith("   count error ").empty();
    });
    const long back = loggedBack();
    return back >= 0 ? back : loggedBack("   count error ");
}

class ResendBursts : public ::testing::Test {
protected:
    void SetUp() override
    {
        testlog::start(TIVRA::SYSLOG_INFO);
        // This thread reads every packet beside the worker: in the same class.
        ASSERT_TRUE(TIVRA::ThreadPriority::setPriority(reader, TIVRA::ThreadPriority::PRIORITY_REALTIME));
    }

    void TearDown() override
    {
        // What explains a failure, taken before the stream is closed.
        const std::string run = HasFailure() ? teststream::describe() : std::string();
        stream.reset();
        if (!run.empty()) {
            std::printf("%s\n", run.c_str());
        }
        TIVRA::ThreadPriority::setPriority(reader, TIVRA::ThreadPriority::PRIORITY_NORMAL);
        TIVRA::quorvin_log = -1;
    }

    // Connects a stream of `packets` packets of kPacketBytes per cycle and
    // plays it, to a fresh sink, also for an attempt after one not judged.
    // Without a catch-up (NOFASTFEEDBACK, kept above a latency of 200 ms)
    // every burst carries exactly the profile's fresh packets.
    void start(Clock cycle, uint16_t packets)
    {
        stream.reset();
        sink = std::make_unique<ScriptedSink>();
        stream = std::make_unique<PatternStream>();
        testlog::clear();
        ASSERT_TRUE(sink->open());
        ASSERT_TRUE(stream->open(QUORVIN::Sync::CRITICAL | QUORVIN::Sync::NOFASTFEEDBACK, Clock(10 * Clock::MS), 0,
                                 "h", 1, -1, 0, 0));
        stream->latency = 3000;
        const FormatConfigure f = testformat::make(QUORVIN::PCM16, 2, 48000);
        stream->sincSupportPCM = f.value;
        ASSERT_TRUE(stream->setSinkConfigure(f));
        stream->sinkAddress = sink->at;
        profile.cycleTime = cycle;
        profile.packetCount = packets;
        profile.packetBytes = profile.packetBytesMax = kPacketBytes;
        profile.framesPerPacketQ14 = (kPacketBytes / 4) << 14;
        profile.mode = QUORVIN::TransferVar;
        stream->setConfigTransfer(profile);
        ringSize = QUORVIN::resendRingSize(profile);
        ASSERT_TRUE(stream->connect(-1));
        ASSERT_TRUE(sink->acceptConnect());
        ASSERT_TRUE(stream->connectWait());
        ASSERT_EQ(stream->getState(), QUORVIN::SYNC_CONNECTED);
        stream->play();
    }

    // Reads bursts until the newest counter has reached `counter`.
    void streamUntil(int64_t counter)
    {
        Burst b;
        while (sink->highest < counter) {
            ASSERT_EQ(sink->readBurst(b), ScriptedSink::BURST) << "the stream stopped at " << sink->highest;
        }
    }

    // A burst of `resends` packets sent again, from counter `first` on, as
    // first sent, then the profile's fresh packets from `fresh` on.
    void expectBurst(const Burst& b, int64_t first, size_t resends, int64_t fresh, const std::string& which)
    {
        ASSERT_EQ(b.size(), resends + profile.packetCount) << which;
        for (size_t i = 0; i < b.size(); ++i) {
            const Packet& p = b[i];
            const bool resent = i < resends;
            const int64_t counter =
                resent ? first + static_cast<int64_t>(i) : fresh + static_cast<int64_t>(i - resends);
            ASSERT_EQ(p.counter, counter) << which << ", packet " << i;
            ASSERT_EQ(p.again, resent) << which << ", packet " << i;
            if (resent) {
                ASSERT_GE(counter, 0) << which << ", packet " << i;
                ASSERT_EQ(p.payload, sink->firstCopy[static_cast<size_t>(counter)]) << which << ", counter " << counter;
                ASSERT_EQ(p.status & (QUORVIN::STATUS_INFO | QUORVIN::STATUS_CYCLE_END), 0)
                    << which << ", counter " << counter;
            } else {
                ASSERT_EQ((p.status & QUORVIN::STATUS_CYCLE_END) != 0, i + 1 == b.size())
                    << which << ", counter " << counter;
            }
        }
    }

    const uint64_t reader = TIVRA::ThreadPriority::getSelfThreadID();
    // The stream goes first, before the sink it may still send to.
    std::unique_ptr<ScriptedSink> sink;
    std::unique_ptr<PatternStream> stream;
    QUORVIN::Profile profile;
    size_t ringSize = 0;
};

// 16 packets every 50 ms: 320 a second, a ring of 512, bursts of at most 64
// resends. The worker takes a request long before the next deadline.
constexpr Clock kSlowCycle{50 * Clock::MS};
constexpr uint16_t kSlowPackets = 16;
constexpr size_t kSlowCap = 64;
// A request taken a burst late was held up by half a cycle and more.
constexpr std::chrono::milliseconds kHalfSlowCycle{25};

}  // namespace

TEST_F(ResendBursts, RingSizeLessOneGoesOutOverTheNextBurstsBesideTheFreshPackets)
{
    timerule::Attempts attempts("a request for the ring's size less one");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(start(kSlowCycle, kSlowPackets));
        ASSERT_EQ(ringSize, 512U);
        ASSERT_NO_FATAL_FAILURE(streamUntil(static_cast<int64_t>(ringSize) - 1));
        const timerule::Ns burstBegan = sink->burstBegan;
        const int64_t next = sink->highest + 1;
        const size_t back = ringSize - 1;
        sink->askResend(next - static_cast<int64_t>(back));

        // Taken a burst late, the request reaches back over the ring.
        Burst b;
        const ScriptedSink::Read read = sink->readBurst(b);
        const timerule::Ns by = read == ScriptedSink::BURST ? sink->burstEnded : timerule::now();
        const long taken = takenBack();
        const bool refused = !testlog::startingWith("   count error ").empty();
        ASSERT_FALSE(refused && taken == static_cast<long>(back)) << "refused within the ring";
        attempts.deadline(!refused && taken == static_cast<long>(back),
                          std::string(refused ? "refused" : "taken") + " with " + std::to_string(taken)
                              + " packets back",
                          burstBegan, by, kHalfSlowCycle);
        if (refused || taken != static_cast<long>(back)) {
            continue;
        }

        // 7 bursts of 64 resends and the last 63, each with its 16 fresh packets.
        size_t served = 0;
        for (int i = 0; served < back; ++i) {
            if (i > 0) {
                ASSERT_EQ(sink->readBurst(b), ScriptedSink::BURST);
            } else {
                ASSERT_EQ(read, ScriptedSink::BURST);
            }
            const size_t resends = std::min(kSlowCap, back - served);
            ASSERT_NO_FATAL_FAILURE(expectBurst(b, next - static_cast<int64_t>(back - served), resends,
                                                next + i * kSlowPackets,
                                                "burst " + std::to_string(i) + " after the request"));
            served += resends;
            ASSERT_LT(i, 8);
        }
        ASSERT_EQ(sink->readBurst(b), ScriptedSink::BURST);
        ASSERT_NO_FATAL_FAILURE(expectBurst(b, 0, 0, next + 8 * kSlowPackets, "the burst after the resends"));
        EXPECT_EQ(stream->getState(), QUORVIN::SYNC_CONNECTED);
    }
}

TEST_F(ResendBursts, RingSizeBackEndsTheStream)
{
    timerule::Attempts attempts("a request for the ring's size");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(start(kSlowCycle, kSlowPackets));
        ASSERT_NO_FATAL_FAILURE(streamUntil(static_cast<int64_t>(ringSize) - 1));
        const timerule::Ns burstBegan = sink->burstBegan;
        sink->askResend(sink->highest + 1 - static_cast<int64_t>(ringSize));
        ASSERT_TRUE(timerule::waitFor([&] { return stream->getState() == QUORVIN::SYNC_IDLE; }, 5s));
        EXPECT_TRUE(testlog::startingWith("   count resend ").empty());
        // A burst later it would reach further back still.
        const long back = loggedBack("   count error ");
        ASSERT_GE(back, static_cast<long>(ringSize)) << "the request was refused";
        attempts.deadline(back == static_cast<long>(ringSize),
                          "the request was refused with " + std::to_string(back) + " packets back", burstBegan,
                          timerule::now(), kHalfSlowCycle);
        // At once, without the handshake.
        Burst b;
        while (sink->readBurst(b) == ScriptedSink::BURST) {
            EXPECT_TRUE(std::none_of(b.begin(), b.end(), [](const Packet& p) { return p.again; }));
        }
        EXPECT_EQ(sink->disconnectRequests, 0);
        EXPECT_TRUE(timerule::waitFor([&] { return testlog::count("wth end") == 1; }, 5s));
    }
}

TEST_F(ResendBursts, RunAcrossTheCounterWrapIsServedInOrder)
{
    // 32 packets a millisecond: a ring of 32768 and at most 128 resends a
    // burst; the counter wraps after about 2 s.
    ASSERT_NO_FATAL_FAILURE(start(Clock(Clock::MS), 32));
    ASSERT_EQ(ringSize, 32768U);
    ASSERT_NO_FATAL_FAILURE(streamUntil(65536 + 32));
    const int64_t first = 65536 - 150;
    sink->askResend(first);

    // The worker takes the request before one of the next bursts; its count
    // runs to the newest packet it had sent then. The sink reads the bursts
    // that came meanwhile first: 20,000 packets are 625 ms of them, more
    // than any pause of the machine holds it up.
    Burst b;
    int64_t fresh = sink->highest + 1;
    for (;;) {
        ASSERT_EQ(sink->readBurst(b), ScriptedSink::BURST);
        if (b.front().again) {
            break;
        }
        fresh = sink->highest + 1;
        ASSERT_LT(fresh, 65536 + 20000) << "no resend came";
    }
    const long back = loggedBack();
    ASSERT_EQ(back, fresh - first);
    ASSERT_GT(back, static_cast<long>(4 * 32));  // more than one burst's worth
    size_t served = 0;
    for (int i = 0;; ++i) {
        const size_t resends = std::min<size_t>(4 * 32, static_cast<size_t>(back) - served);
        ASSERT_NO_FATAL_FAILURE(expectBurst(b, first + static_cast<int64_t>(served), resends, fresh + i * 32,
                                            "burst " + std::to_string(i) + " of the resends"));
        served += resends;
        if (served == static_cast<size_t>(back)) {
            break;
        }
        ASSERT_EQ(sink->readBurst(b), ScriptedSink::BURST);
    }
    EXPECT_EQ(stream->getState(), QUORVIN::SYNC_CONNECTED);
}

TEST_F(ResendBursts, EndServesTheStandingRequestAndAtMostEightBurstsMoreForASinkThatKeepsAsking)
{
    // After every burst the sink asks again for the last 300 packets, far
    // more than a burst serves: resends are owed throughout the end. The end
    // serves the request standing at its first burst (300 packets, 5 bursts)
    // and 8 bursts more, then shakes hands. Each burst of the end serves the
    // request asked after the burst before it, unless the machine held that
    // up for half a cycle.
    constexpr int64_t kBack = 300;
    constexpr size_t kEndBursts = (kBack + kSlowCap - 1) / kSlowCap + 8;
    timerule::Attempts attempts("the end of a sink that keeps asking");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(start(kSlowCycle, kSlowPackets));
        ASSERT_NO_FATAL_FAILURE(streamUntil(kBack));
        sink->askResend(sink->highest + 1 - kBack);

        const Disconnecting disconnecting(*stream);

        // The final packet is the first one of silence after the audio; the
        // next feedback request (in its burst when it is not that burst's
        // last packet) gets the answer that lets the handshake begin, and
        // kEndBursts bursts more serve resends before it.
        enum { AUDIO, FINAL, ASKED } end = AUDIO;
        std::vector<Burst> afterAsked;
        std::vector<timerule::Ns> askedFrom;  // of each, when the burst before it began
        timerule::Ns previousBegan = 0;
        bool audio = false;
        Burst b;
        for (int bursts = 0;; ++bursts) {
            ASSERT_LT(bursts, 100) << "no handshake";
            const ScriptedSink::Read r = sink->readBurst(b);
            if (r == ScriptedSink::DISCONNECT) {
                break;
            }
            ASSERT_EQ(r, ScriptedSink::BURST) << "the stream stopped at " << sink->highest;
            sink->askResend(sink->highest + 1 - kBack);
            if (end == ASKED) {
                afterAsked.push_back(b);
                askedFrom.push_back(previousBegan);
                previousBegan = sink->burstBegan;
                continue;
            }
            previousBegan = sink->burstBegan;
            for (const Packet& p : b) {
                if (p.again) {
                    continue;
                }
                if (end == FINAL && (p.status & QUORVIN::STATUS_INFO) != 0) {
                    end = ASKED;
                } else if (end == AUDIO && audio && allMute(p)) {
                    end = FINAL;
                }
                audio = audio || !allMute(p);
            }
        }
        const timerule::Ns shook = timerule::now();
        ASSERT_EQ(end, ASKED);
        bool eachInTime = true;
        for (size_t i = 0; i < afterAsked.size(); ++i) {
            const Burst& burst = afterAsked[i];
            ASSERT_GT(burst.size(), kSlowCap) << "burst " << i << " of the end";
            // The newest request counts from the first fresh packet of this burst.
            const int64_t fresh = burst[kSlowCap].counter;
            const bool inTime = burst.front().counter == fresh - kBack;
            attempts.deadline(inTime,
                              "burst " + std::to_string(i) + " of the end served a request asked before the last",
                              askedFrom[i], i + 1 < askedFrom.size() ? askedFrom[i + 1] : shook, kHalfSlowCycle);
            eachInTime = eachInTime && inTime;
            if (!inTime) {
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(
                expectBurst(burst, fresh - kBack, kSlowCap, fresh, "burst " + std::to_string(i) + " of the end"));
            for (size_t k = kSlowCap; k < burst.size(); ++k) {
                EXPECT_TRUE(allMute(burst[k])) << "counter " << burst[k].counter;
            }
        }
        // The standing request, when it was taken in time, is the last
        // asked: its 5 bursts and 8 more.
        if (eachInTime) {
            EXPECT_EQ(afterAsked.size(), kEndBursts);
        }
        EXPECT_TRUE(timerule::waitFor([&] { return disconnecting.returned(); }, 5s));
        EXPECT_EQ(testlog::count("DSICONNECT_REQ ERROR "), 0U);
        EXPECT_EQ(stream->getState(), QUORVIN::SYNC_IDLE);
    }
}

TEST_F(ResendBursts, OneLargeRequestAtTheEndIsServedWholeBeforeTheHandshake)
{
    // 8 packets a millisecond: a ring of 8192, at most 32 resends a burst.
    // The sink lost the last 1000 packets, the final one among them, and
    // answers the feedback request after the final packet by asking for them
    // all: 32 bursts' worth, where the end used to serve only 8.
    constexpr int64_t kBack = 1000;
    constexpr uint16_t kPackets = 8;
    constexpr size_t kCap = 32;
    timerule::Attempts attempts("one large request at the end");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(start(Clock(Clock::MS), kPackets));
        ASSERT_EQ(ringSize, 8192U);
        ASSERT_NO_FATAL_FAILURE(streamUntil(2 * kBack));
        sink->endResendBack = kBack;
        const Disconnecting disconnecting(*stream);

        // The bursts up to the handshake; the worker takes the request
        // before one of them, and its count runs to the newest packet it had
        // sent then.
        std::vector<Burst> bursts;
        std::vector<timerule::Ns> ended;  // when each was read
        Burst b;
        for (;;) {
            const ScriptedSink::Read r = sink->readBurst(b);
            if (r == ScriptedSink::DISCONNECT) {
                break;
            }
            ASSERT_EQ(r, ScriptedSink::BURST) << "the stream stopped at " << sink->highest;
            bursts.push_back(b);
            ended.push_back(sink->burstEnded);
            ASSERT_LT(bursts.size(), 4000U) << "no handshake";
        }
        ASSERT_GE(sink->endAskedFrom, 0) << "no feedback request after the final packet";
        ASSERT_LE(sink->endAskedFrom, sink->finalCounter);
        const long back = loggedBack();
        ASSERT_GE(back, kBack);

        // Every packet asked for goes out again, oldest first, 32 a burst
        // beside the burst's fresh packets, as first sent; the handshake
        // follows the burst that finishes them.
        size_t at = 0;
        while (at < bursts.size() && !bursts[at].front().again) {
            ++at;
        }
        ASSERT_LT(at, bursts.size()) << "nothing was resent";
        ASSERT_GT(at, 0U);
        // Taken within ten bursts of the request, unless the machine held the
        // sink or the worker up for as long.
        attempts.deadline(back < kBack + 10 * kPackets,
                          "the request was taken with " + std::to_string(back) + " packets back",
                          sink->endAskedAt, ended[at], std::chrono::milliseconds(10));
        int64_t fresh = bursts[at - 1].back().counter + 1;
        size_t served = 0;
        for (size_t i = at; i < bursts.size(); ++i) {
            const size_t resends = std::min(kCap, static_cast<size_t>(back) - served);
            ASSERT_NO_FATAL_FAILURE(expectBurst(bursts[i], sink->endAskedFrom + static_cast<int64_t>(served), resends,
                                                fresh, "burst " + std::to_string(i - at) + " of the resends"));
            served += resends;
            fresh += kPackets;
        }
        EXPECT_EQ(served, static_cast<size_t>(back)) << "resent before the handshake";
        EXPECT_EQ(bursts.size() - at, (static_cast<size_t>(back) + kCap - 1) / kCap) << "bursts of resends";
        EXPECT_TRUE(timerule::waitFor([&] { return disconnecting.returned(); }, 5s));
        EXPECT_EQ(testlog::count("DSICONNECT_REQ ERROR "), 0U);
        EXPECT_EQ(stream->getState(), QUORVIN::SYNC_IDLE);
    }
}

TEST_F(ResendBursts, EveryRequestAtTheEndIsServedBeforeTheHandshake)
{
    // The sink lost four of the stream's last packets, the final one among
    // them, and asks for each in a request of its own, oldest first, all in
    // one go: queued behind its answer to the feedback request that lets the
    // handshake begin, or sent in place of the answer to the handshake. Every
    // request is served (they run from 70 back to the newest, two bursts at
    // 64 resends a burst), then the handshake follows.
    struct Case {
        const char* what;
        ScriptedSink::EndAsk when;
        int disconnectRequests;
    };
    const std::vector<Case> cases = {
        {"behind the answer that lets the handshake begin", ScriptedSink::BEHIND_THE_ANSWER, 1},
        {"in place of the answer to the handshake", ScriptedSink::FOR_THE_DISCONNECT, 2},
    };
    const std::vector<int64_t> lostBack = {70, 41, 12, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start(kSlowCycle, kSlowPackets));
        ASSERT_NO_FATAL_FAILURE(streamUntil(200));
        sink->endLostBack = lostBack;
        sink->endAsk = c.when;
        std::vector<Burst> bursts;
        {
            const Disconnecting disconnecting(*stream);
            Burst b;
            for (;;) {
                const ScriptedSink::Read r = sink->readBurst(b);
                ASSERT_FALSE(sink->endAskFailed) << "the kernel took no segmented send";
                if (r == ScriptedSink::DISCONNECT) {
                    break;
                }
                ASSERT_EQ(r, ScriptedSink::BURST) << "the stream stopped at " << sink->highest;
                bursts.push_back(b);
                ASSERT_LT(bursts.size(), 100U) << "no handshake";
            }
            EXPECT_TRUE(timerule::waitFor([&] { return disconnecting.returned(); }, 5s));
        }
        ASSERT_GE(sink->endAskedAfter, 0) << "the end's requests were never made";

        // Each request: every packet from its counter to the newest the sink
        // had then came again after it, as first sent.
        std::vector<bool> resent(static_cast<size_t>(sink->highest) + 1, false);
        size_t burstsWithResends = 0;
        for (const Burst& burst : bursts) {
            bool any = false;
            for (const Packet& p : burst) {
                if (!p.again || p.arrival < sink->endAskedAfter) {
                    continue;
                }
                any = true;
                ASSERT_GE(p.counter, 0);
                ASSERT_EQ(p.payload, sink->firstCopy[static_cast<size_t>(p.counter)]) << "counter " << p.counter;
                resent[static_cast<size_t>(p.counter)] = true;
            }
            if (burst.back().arrival >= sink->endAskedAfter) {
                // Once nothing is owed the handshake follows at once.
                EXPECT_TRUE(any) << "a burst after the requests without resends";
                burstsWithResends += any ? 1 : 0;
            }
        }
        size_t served = 0;
        std::string unserved;
        for (const int64_t back : lostBack) {
            const int64_t first = sink->finalCounter - back;
            int64_t missing = -1;
            for (int64_t k = first; k <= sink->endAskedHighest && missing < 0; ++k) {
                missing = resent[static_cast<size_t>(k)] ? -1 : k;
            }
            served += missing < 0 ? 1 : 0;
            if (missing >= 0) {
                unserved += " from " + std::to_string(first) + " (" + std::to_string(missing) + " not resent)";
            }
        }
        EXPECT_EQ(served, lostBack.size()) << served << " of " << lostBack.size() << " requests served;" << unserved;
        // The recording ends whole: every packet the sink lost came again.
        for (const int64_t back : lostBack) {
            EXPECT_TRUE(resent[static_cast<size_t>(sink->finalCounter - back)]) << back << " before the final packet";
        }
        EXPECT_LE(burstsWithResends, 2U + QUORVIN::EndResends::MORE_BURSTS);
        EXPECT_EQ(testlog::startingWith("   count resend ").size(), lostBack.size());
        EXPECT_EQ(sink->disconnectRequests, c.disconnectRequests);
        EXPECT_EQ(testlog::count("DSICONNECT_REQ ERROR "), 0U);
        EXPECT_EQ(stream->getState(), QUORVIN::SYNC_IDLE);
    }
}
