// The stream worker's arithmetic on its own: ring size, the resends owed,
// how long the end waits for them, feedback decoding, the fixed-point
// controller, the packet sizes of counted frames, the late-cycle score and
// the feedback text.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "stream/WorkerControl.h"

using QUORVIN::FeedbackController;
using QUORVIN::LateCycleScore;
using QUORVIN::Profile;
using TIVRA::Clock;

namespace {

Profile profile(uint64_t cycleUs, uint16_t packets)
{
    Profile p;
    p.cycleTime = Clock(cycleUs * Clock::US);
    p.packetCount = packets;
    return p;
}

}  // namespace

TEST(WorkerControl, ResendRingSize)
{
    struct Case {
        uint64_t cycleUs;
        uint16_t packets;
        size_t size;
    };
    const std::vector<Case> cases = {
        {1000, 10, 16384},    // 10,000 packets per second
        {2000, 1, 512},       // 500
        {1000000, 1, 32},     // 1 per second, at least 32
        {31250, 1, 32},       // exactly 32
        {30000, 1, 64},       // 33
        {2000000, 1, 32},     // 0 per second
        {1000000, 32, 32},    // a burst of a power of two fits as it is
        {1000, 16, 16384},    // 16,000 per second
        {2000000, 100, 128},  // a burst above the ring: the ring holds it
        {2000000, 64, 64},
        {100, 3, 32768},      // 30,000 per second: the largest ring
        {100, 4, 0},          // 40,000 per second: refused
        {0, 1, 0},            // below 1 us: refused
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QUORVIN::resendRingSize(profile(c.cycleUs, c.packets)), c.size) << c.cycleUs << "/" << c.packets;
    }
    Profile sub;
    sub.cycleTime = Clock(999'999);
    sub.packetCount = 1;
    EXPECT_EQ(QUORVIN::resendRingSize(sub), 0U);
}

TEST(WorkerControl, ResendsOfOneBurstAreCapped)
{
    struct Case {
        uint16_t owed;
        uint16_t packets;  // of the profile
        uint16_t burst;
    };
    const std::vector<Case> cases = {
        {32767, 10, 40},  // 4 a packet
        {511, 16, 64},
        {40, 16, 40},
        {1023, 1, 32},  // at least 32: the smallest ring's worth
        {20, 1, 20},
        {31, 8, 31},
        {100, 0, 32},
        {0, 10, 0},
    };
    for (const Case& c : cases) {
        QUORVIN::ResendQueue q;
        q.ask(1000, c.owed);
        EXPECT_EQ(q.forBurst(c.packets), c.burst) << c.owed << " owed, " << c.packets << " a cycle";
    }
}

TEST(WorkerControl, ResendsCarriedToTheNextBurstsKeepTheirCounters)
{
    // Asked with counter 5 next: the 10 before it, across the wrap, oldest
    // first, however many bursts they take.
    QUORVIN::ResendQueue q;
    q.ask(5, 10);
    std::vector<uint16_t> served;
    while (q.pending() > 0) {
        served.push_back(q.take());
    }
    EXPECT_EQ(served, (std::vector<uint16_t>{65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3, 4}));

    // A new request replaces what is still owed.
    q.ask(100, 50);
    q.take();
    q.take();
    q.ask(200, 7);
    EXPECT_EQ(q.pending(), 7);
    EXPECT_EQ(q.take(), 193);
    EXPECT_EQ(q.pending(), 6);
}

TEST(WorkerControl, ARequestAtTheEndAddsToWhatIsOwed)
{
    // Owed first: `back` before `next`, of which `taken` went out already;
    // then a request for `back2` before `next2` is added. Owed after: the
    // packets from `first` on, `owed` of them.
    struct Case {
        const char* what;
        uint16_t next, back, taken, next2, back2;
        uint16_t first, owed;
    };
    const std::vector<Case> cases = {
        {"nothing owed: the request alone", 100, 0, 0, 100, 7, 93, 7},
        {"it reaches further back: the request alone", 100, 10, 0, 100, 30, 70, 30},
        {"within what is owed", 100, 30, 0, 100, 10, 70, 30},
        {"newer: from the oldest owed to its newest", 100, 30, 5, 116, 10, 75, 41},
        {"the oldest owed first, across the counter wrap", 5, 20, 0, 21, 4, 65521, 36},
        {"what was served is not owed again", 100, 30, 30, 116, 10, 106, 10},
    };
    for (const Case& c : cases) {
        QUORVIN::ResendQueue q;
        q.ask(c.next, c.back);
        for (uint16_t i = 0; i < c.taken; ++i) {
            q.take();
        }
        q.add(c.next2, c.back2);
        EXPECT_EQ(q.pending(), c.owed) << c.what;
        EXPECT_EQ(q.take(), c.first) << c.what;
    }
}

// The end of a stream as the worker runs it: at the top of each pass the
// handshake when it is due, else a burst of the profile's fresh packets with
// the resends it takes; after each burst the sink may ask again. Returns the
// bursts of the end; `resent` gets every counter resent.
struct EndRun {
    uint16_t packets = 8;   // of the profile
    uint16_t standing = 0;  // owed when the end begins
    // What the sink asks after a burst, given the counter of the next fresh
    // packet: {back, whether it asks}.
    std::function<std::pair<uint16_t, bool>(uint16_t next)> asks = [](uint16_t) { return std::make_pair(0, false); };

    size_t run(std::vector<uint16_t>& resent) const
    {
        QUORVIN::ResendQueue queue;
        QUORVIN::EndResends end;
        uint16_t next = 40000;
        queue.ask(next, standing);
        size_t bursts = 0;
        while (!end.handshakeDue(queue)) {
            const uint16_t count = queue.forBurst(packets);
            if (count > 0) {
                end.burst(queue, packets);
            }
            for (uint16_t i = 0; i < count; ++i) {
                resent.push_back(queue.take());
            }
            next = static_cast<uint16_t>(next + packets);
            ++bursts;
            const auto [back, ask] = asks(next);
            if (ask) {
                queue.ask(next, back);
            }
            if (bursts > 100000) {
                break;
            }
        }
        return bursts;
    }
};

TEST(WorkerControl, EndServesTheStandingRequestWholeAndIsBounded)
{
    struct Case {
        const char* what;
        uint16_t packets;
        uint16_t standing;
        uint16_t keepsAsking;  // back asked after every burst, 0 none
        size_t bursts;
    };
    const std::vector<Case> cases = {
        {"nothing owed: the handshake at once", 8, 0, 0, 0},
        {"less than a burst", 8, 5, 0, 1},
        {"1000 at 32 a burst", 8, 1000, 0, 32},
        {"exactly 32 bursts", 8, 1024, 0, 32},
        {"one more", 8, 1025, 0, 33},
        {"64 a burst", 16, 511, 0, 8},
        {"keeps asking for 300, 64 a burst: 5 and 8 more", 16, 300, 300, 13},
        {"keeps asking for as little as it had", 16, 40, 40, 9},
        {"keeps asking for nearly the largest ring", 1, 32767, 32767, 1024 + 8},
    };
    for (const Case& c : cases) {
        EndRun r;
        r.packets = c.packets;
        r.standing = c.standing;
        const uint16_t back = c.keepsAsking;
        r.asks = [back](uint16_t) { return std::make_pair(back, back != 0); };
        std::vector<uint16_t> resent;
        EXPECT_EQ(r.run(resent), c.bursts) << c.what;
        if (c.keepsAsking == 0) {
            EXPECT_EQ(resent.size(), c.standing) << c.what;
        }
    }
}

TEST(WorkerControl, EndServesARequestAskedAgainAsItsGapFills)
{
    // A sink that lost the last 1000 packets asks again after every burst
    // from the first one it still lacks, up to the newest: the fresh packets
    // sent meanwhile come on top of each request. The 1000 all go out before
    // the handshake.
    constexpr uint16_t kLost = 1000;
    constexpr uint16_t kFirst = 40000 - kLost;
    EndRun r;
    r.standing = kLost;
    std::vector<uint16_t> resent;
    r.asks = [&resent](uint16_t next) {
        // The first lost counter not resent yet; none once all are.
        uint16_t missing = kFirst;
        while (static_cast<uint16_t>(missing - kFirst) < kLost
               && std::find(resent.begin(), resent.end(), missing) != resent.end()) {
            ++missing;
        }
        const bool lacks = static_cast<uint16_t>(missing - kFirst) < kLost;
        return std::make_pair(static_cast<uint16_t>(next - missing), lacks);
    };
    const size_t bursts = r.run(resent);
    for (uint16_t k = 0; k < kLost; ++k) {
        EXPECT_NE(std::find(resent.begin(), resent.end(), static_cast<uint16_t>(kFirst + k)), resent.end())
            << "counter " << kFirst + k << " not resent";
    }
    EXPECT_LE(bursts, size_t{(kLost + 31) / 32 + 8});
}

TEST(WorkerControl, EndIsNotLengthenedByALaterRequest)
{
    // 10 owed at the first burst of the end: 1 burst and 8 more, whatever
    // the sink asks for after it.
    EndRun r;
    r.standing = 10;
    bool asked = false;
    r.asks = [&asked](uint16_t) {
        const bool first = !asked;
        asked = true;
        return std::make_pair(uint16_t{5000}, first);
    };
    std::vector<uint16_t> resent;
    EXPECT_EQ(r.run(resent), 9U);
    EXPECT_EQ(resent.size(), 10U + 8 * 32);
}

TEST(WorkerControl, FeedbackKinds)
{
    struct Case {
        uint16_t o0, o1, o2;
        int kind;
        int32_t value;
    };
    const std::vector<Case> cases = {
        {0x2000, 0, 0, 1, 0},     {0x2001, 0, 0, 1, 2},      {0x0001, 0, 0, 1, -16382},
        {0x7FFF, 0, 0, 1, 49150},  // beyond 16 bits: cut when stored
        {0x8001, 0, 0, 2, 1},     {0xC000, 0, 0, 2, -16384}, {0xFFFF, 0, 0, 2, -1},
        {0x8000, 0, 0, 2, 0},     {0, 4810, 4800, 3, 34},    {0, 4790, 4800, 3, -34},  // truncated toward zero
        {0, 0, 1, 3, -16384},     {0, 5, 0, 0, 0},           {0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const QUORVIN::Feedback f = QUORVIN::decodeFeedback(c.o0, c.o1, c.o2);
        EXPECT_EQ(f.kind, c.kind) << std::hex << c.o0 << " " << c.o1 << " " << c.o2;
        EXPECT_EQ(f.value, c.value) << std::hex << c.o0 << " " << c.o1 << " " << c.o2;
    }
}

TEST(WorkerControl, ControllerSettlesInsideItsClamp)
{
    // Too much audio (+0.1): proportional and difference terms first, then
    // 65 per answer down to the clamp.
    FeedbackController down;
    std::vector<int16_t> seen;
    for (int i = 0; i < 30; ++i) {
        down.push(1638, 1);
        seen.push_back(down.correction);
    }
    EXPECT_EQ(seen[0], -228);
    EXPECT_EQ(seen[1], -293);
    EXPECT_EQ(seen[2], -358);
    EXPECT_EQ(seen.back(), FeedbackController::CORRECTION_MIN);

    // Too little (-0.1): 230, then 66 per answer (the shift rounds toward
    // minus infinity), held at 491 from the fifth answer.
    FeedbackController up;
    const std::vector<int16_t> expect = {230, 296, 362, 428, 491, 491, 491};
    for (int16_t e : expect) {
        up.push(-1638, 1);
        EXPECT_EQ(up.correction, e);
    }
}

TEST(WorkerControl, AveragingWindow)
{
    FeedbackController c;
    c.push(800, 4);
    EXPECT_EQ(c.average, 200);  // unfilled entries count as 0
    c.push(800, 4);
    EXPECT_EQ(c.average, 400);
    c.push(-3, 2);
    EXPECT_EQ(c.average, 398);  // (800 - 3) / 2, truncated
    c.push(-7, 2);
    EXPECT_EQ(c.average, -5);
    EXPECT_EQ(QUORVIN::feedbackWindow(0), 1U);
    EXPECT_EQ(QUORVIN::feedbackWindow(0x60), 4U);
    EXPECT_EQ(QUORVIN::feedbackWindow(0xE1), 8U);
}

TEST(WorkerControl, CorrectionAppliesToCycleOrFrames)
{
    FeedbackController c;
    c.correction = 491;
    // A positive correction means more audio per unit of time: a shorter
    // cycle, or more frames per packet.
    EXPECT_EQ(c.applyToCycle(Clock(16384 * Clock::US)).picoseconds, (16384 - 491) * Clock::US);
    EXPECT_EQ(c.applyToFrames(722534), 722534U + (491LL * 722534 >> 14));
    c.correction = -1638;
    EXPECT_EQ(c.applyToFrames(16384), 16384U - 1638U);
    c.correction = -1;
    EXPECT_EQ(c.applyToFrames(3), 2U);  // the shift rounds toward minus infinity
}

TEST(WorkerControl, PacketsOfCountedFramesCarryTheFractionsOnAndAreCapped)
{
    struct Case {
        uint32_t framesQ14;
        size_t frameBytes;
        uint16_t maxPacket;
        std::vector<uint32_t> sizes;  // of the packets in turn
    };
    const uint32_t eighth = 44 * 16384 + 16384 / 8;  // 44.125 frames
    const std::vector<Case> cases = {
        // The eighth packet takes the frame the fractions made up.
        {eighth, 4, 1500, {176, 176, 176, 176, 176, 176, 176, 180, 176}},
        // Capped at 44 frames: that frame is dropped, not carried on.
        {eighth, 4, 176, {176, 176, 176, 176, 176, 176, 176, 176, 176}},
        // A cap between frames leaves whole frames only.
        {10 << 14, 6, 50, {48, 48}},
        {16384 / 4, 8, 1500, {0, 0, 0, 8, 0, 0, 0, 8}},
        // A fraction a little short of a third makes a frame at the fourth.
        {16384 / 3, 8, 1500, {0, 0, 0, 8, 0, 0, 8}},
    };
    for (const Case& c : cases) {
        uint32_t accumulator = 0;
        std::vector<uint32_t> sizes;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            sizes.push_back(QUORVIN::nextPacketBytes(accumulator, c.framesQ14, c.frameBytes, c.maxPacket));
        }
        EXPECT_EQ(sizes, c.sizes) << c.framesQ14 << " / " << c.frameBytes << " / " << c.maxPacket;
    }
    // Random cycles vary the frames: the packet after a capped one starts
    // afresh.
    uint32_t accumulator = 0;
    EXPECT_EQ(QUORVIN::nextPacketBytes(accumulator, 45 << 14, 4, 176), 176U);
    EXPECT_EQ(QUORVIN::nextPacketBytes(accumulator, 40 << 14, 4, 176), 160U);
}

TEST(WorkerControl, LateCycleScoreAndProfileSwitch)
{
    LateCycleScore s;
    for (int i = 0; i < 20; ++i) {
        s.onLate();
    }
    EXPECT_EQ(s.overTimeCount, 200);
    EXPECT_EQ(s.profileSwitch(0, 1), 0);  // no fall-back profile
    EXPECT_EQ(s.overTimeCount, 200);
    EXPECT_EQ(s.profileSwitch(0, 2), 1);
    EXPECT_EQ(s.overTimeCount, 10);
    EXPECT_EQ(s.profileSwitch(1, 2), 1);  // 10: neither switch nor recovery
    for (int i = 0; i < 10; ++i) {
        s.onTime();
    }
    EXPECT_EQ(s.overTimeCount, 0);
    s.onTime();
    EXPECT_EQ(s.overTimeCount, 0);  // never below 0
    EXPECT_EQ(s.profileSwitch(1, 2), 0);
    EXPECT_EQ(s.profileSwitch(0, 2), 0);

    LateCycleScore cap;
    for (int i = 0; i < 500; ++i) {
        cap.onLate();
    }
    EXPECT_EQ(cap.overTimeCount, 1000);  // 990 + 10, then no more
    cap.overTimeCount = 999;
    cap.onLate();
    EXPECT_EQ(cap.overTimeCount, 1009);
}

TEST(WorkerControl, FeedbackLineText)
{
    FeedbackController c;
    c.push(1638, 1);  // value 0.1, average 0.1, correction -228
    Profile fix;
    fix.packetBytes = 0;
    fix.packetCount = 2;
    char text[64];
    const QUORVIN::Feedback f{1, 1638};
    QUORVIN::formatFeedbackLine(text, sizeof(text), f, c, fix, Clock(0), 722534);
    // 1638 / 16384 = 0.09997 -> 0.1000; 228 -> 0.0139; frames 2 x 44.1 = 88.2
    EXPECT_EQ(std::string(text), "  0.1000  0.1000 -0.0139 fs=88.2000");
    EXPECT_EQ(std::string(text).find(" fs="), 24U);

    Profile var;
    var.packetBytes = 180;
    var.packetCount = 1;
    FeedbackController n;
    n.push(-16384, 1);
    const QUORVIN::Feedback g{2, -16384};
    QUORVIN::formatFeedbackLine(text, sizeof(text), g, n, var, Clock(1'000'000'000ULL), 0);
    EXPECT_EQ(std::string(text), " -1.0000 -1.0000  0.0300 cy=1000000000");
}
