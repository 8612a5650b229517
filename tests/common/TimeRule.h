// The rule for time in the tests, and everything a test times with.
//
// A test fails only on evidence of a fault in the code under test. This
// machine's processors are taken away at times for a tenth of a second and
// more, so a verdict that hangs on the machine keeping a deadline (a search
// window of 30 ms, an answer wait of 10 ms, a sink of 200 ms, seconds of
// play) is made in one of two ways:
//
//  a. The deadline is taken out of play. Behaviour tests give the libraries'
//     exchanges windows that no pause outlasts (`patient()`); tests of the
//     daemon program, whose windows are fixed, wait through the scans the
//     daemon repeats by itself (`scans(n)`) rather than ending at the first.
//
//  b. The verdict is judged with evidence. `Attempts` runs the timed part
//     of a test; a deadline it misses is excused only when a pause of the
//     machine, recorded by the stall watch over the very span in which the
//     deadline ran, covers it: the attempt is then reported as "not judged:
//     the machine stalled N ms" and made again, a bounded number of times.
//     A miss that no recorded pause covers fails the test, and so does a
//     test no attempt of which could be judged; both print the pauses.
//
// Wrong bytes, lost audio, a wrong state or result are never excused: they
// are asserted as always, and a test that has failed is not attempted again.
//
// Every wait, sleep and clock reading in the tests goes through here (the
// check "lint.TimeRule" fails on any other), so that what a test timed can
// be explained by what the machine did meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "testbed/stallwatch/StallWatch.h"

namespace timerule {

using namespace std::chrono_literals;

// Nanoseconds of the monotonic clock (CLOCK_MONOTONIC, as TIVRA::Clock).
using Ns = int64_t;
Ns now();
inline TIVRA::Clock clockNow() { return TIVRA::Clock::now(); }
inline Ns ms(Ns ns) { return ns / 1'000'000; }

// Sleeps for a pace the test keeps (a producer writing on its clock, a
// target answering late on purpose), never to wait for an event. Takes no
// lock and makes no allocation, so real-time test threads may use them.
void sleepFor(std::chrono::nanoseconds length);
void sleepUntil(Ns when);

// ---- a. deadlines out of play

// A window for one exchange that no pause of this machine outlasts (the
// longest seen here: about a quarter of a second).
inline constexpr std::chrono::milliseconds kPatient{500};
inline TIVRA::Clock patient() { return TIVRA::Clock(kPatient.count() * TIVRA::Clock::MS); }

// The daemon scans every 20 s: long enough for n scans and a margin. A
// daemon test waits this long for what a scan brings, so a search that a
// pause made miss is repeated by the daemon itself before the test ends.
inline constexpr std::chrono::seconds kScanInterval{20};
inline constexpr std::chrono::milliseconds scans(int n) { return n * kScanInterval + 10s; }

// Waits for an event: polls `done` until it holds or `timeout` has passed.
// The timeout is a limit for a fault, never the verdict's measure: give
// what no pause of the machine comes near.
template <typename F>
bool waitFor(F done, std::chrono::milliseconds timeout = 10s)
{
    const Ns end = now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    while (!done()) {
        if (now() > end) {
            return done();
        }
        sleepFor(2ms);
    }
    return true;
}

// ---- b. judged with evidence

// The machine's pauses, as the stall watch of this process records them:
// started at the first call (the realtime tests' main starts it before the
// first test), watching every processor this process may use.
bool watch();
bool watching();
// Pauses of at least `atLeast` that overlap [from, to].
std::vector<testbed::Pause> stalls(Ns from, Ns to, Ns atLeast = 0);
// "none", or "N pauses, the longest L ms: from+length@cpu ..." relative to `origin`.
std::string describe(const std::vector<testbed::Pause>& pauses, Ns origin);

// The timed part of a test, made until it can be judged:
//
//   timerule::Attempts attempts("the sink plays without running dry");
//   while (attempts.next()) {
//       ... set up, stream, and assert the bytes as always ...
//       attempts.deadline(report.underruns == 0, "the sink ran dry", started, ended);
//   }
class Attempts {
public:
    // The least pause that can explain a miss, unless a deadline says more.
    static constexpr std::chrono::milliseconds kLeastStall{50};

    explicit Attempts(std::string what, int most = 3);
    ~Attempts();
    Attempts(const Attempts&) = delete;
    Attempts& operator=(const Attempts&) = delete;

    // True when an attempt is to be made: the first, and after one whose
    // only faults were misses that recorded pauses cover (at most `most`
    // in all). After an attempt with a miss that no pause covers, or the
    // last one that could not be judged, false with a test failure.
    bool next();
    // A deadline of this attempt that held, or was missed while it ran in
    // [from, to]. `leastStall`: how long a pause must be to explain it.
    void deadline(bool held, const std::string& what, Ns from, Ns to,
                  std::chrono::milliseconds leastStall = kLeastStall);
    // The attempt under way, from 1.
    int attempt() const { return made; }
    // When the attempt under way began.
    Ns began() const { return start; }

private:
    struct Miss {
        std::string what;
        Ns from;
        Ns to;
        Ns least;
    };
    std::string what;
    int most;
    int made = 0;
    Ns start = 0;
    std::vector<Miss> misses;
    std::vector<std::string> notJudged;
};

}  // namespace timerule
