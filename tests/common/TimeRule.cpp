/*
 * Records the machine's pauses with one stall watch per process and uses them to judge timed test
 * attempts. watch() starts the watcher once, stalls() filters its recorded pauses by length and
 * overlap with a span, and describe() turns them into a message. Attempts gathers the deadlines
 * missed in an attempt through deadline(); next() then checks each miss against the pauses and
 * either starts another attempt, stops, or adds a test failure.
 */
#include "TimeRule.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>

namespace timerule {

namespace {

// Pauses of 4 ms and more: shorter ones explain nothing a test times.
constexpr Ns kWatched = 4'000'000;

// Shared by watch(), watching() and stalls(); ok holds the result of the one start.
struct Watch {
    std::once_flag once;
    std::unique_ptr<testbed::StallWatch> watch;
    bool ok = false;
};

// A function-local static, so it is built on first use and every caller gets the same Watch.
Watch& process()
{
    static Watch w;
    return w;
}

}  // namespace

Ns now()
{
    return testbed::monotonicNs();
}

void sleepUntil(Ns when)
{
    // Splits the absolute time, e.g. 1'500'000'000 ns into 1 s and 500'000'000 ns. Because the
    // time is absolute, a retry after EINTR still wakes at the same instant.
    const timespec at{static_cast<time_t>(when / 1'000'000'000), static_cast<long>(when % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

void sleepFor(std::chrono::nanoseconds length)
{
    sleepUntil(now() + length.count());
}

bool watch()
{
    Watch& w = process();
    // Only the first caller builds and starts the watcher; every later call returns the ok it
    // stored.
    std::call_once(w.once, [&w] {
        w.watch = std::make_unique<testbed::StallWatch>(kWatched);
        w.ok = w.watch->start();
        if (!w.ok) {
            std::fprintf(stderr,
                         "[ stall watch ] %zu of %zu watchers could not take their processor or the real-time class: "
                         "no pause of the machine can explain a missed deadline\n",
                         w.watch->unplaced(), w.watch->processors());
        }
    });
    return w.ok;
}

bool watching()
{
    Watch& w = process();
    // False before any watch() call, and also when starting the watcher failed.
    return w.watch != nullptr && w.ok;
}

std::vector<testbed::Pause> stalls(Ns from, Ns to, Ns atLeast)
{
    std::vector<testbed::Pause> found;
    Watch& w = process();
    if (w.watch == nullptr) {
        return found;
    }
    for (const testbed::Pause& p : w.watch->pauses()) {
        // Overlap test: a pause from 5 to 12 ms counts for the span 10 to 20 ms, because it starts
        // no later than the span's end and ends no earlier than its start.
        if (p.lengthNs() >= atLeast && p.fromNs <= to && p.toNs >= from) {
            found.push_back(p);
        }
    }
    return found;
}

std::string describe(const std::vector<testbed::Pause>& pauses, Ns origin)
{
    if (pauses.empty()) {
        return "none";
    }
    Ns longest = 0;
    for (const testbed::Pause& p : pauses) {
        longest = std::max(longest, p.lengthNs());
    }
    std::ostringstream out;
    out << pauses.size() << " pauses, the longest " << ms(longest) << " ms:";
    size_t shown = 0;
    for (const testbed::Pause& p : pauses) {
        // At most 40 pauses are listed; the count and the longest still cover them all.
        if (++shown > 40) {
            out << " ...";
            break;
        }
        out << " " << ms(p.fromNs - origin) << "+" << ms(p.lengthNs()) << "@cpu" << p.cpu;
    }
    out << " (ms after the start, +length)";
    return out.str();
}

// Clamps most to at least 1. Calling watch() here starts recording pauses before the first attempt
// runs.
Attempts::Attempts(std::string what, int most) : what(std::move(what)), most(std::max(1, most))
{
    watch();
}

Attempts::~Attempts() = default;

bool Attempts::next()
{
    // The first call only begins attempt 1; there is nothing to judge yet.
    if (made == 0) {
        made = 1;
        start = now();
        return true;
    }
    // Wrong bytes or a wrong state are never made again.
    if (::testing::Test::HasFailure()) {
        return false;
    }
    if (misses.empty()) {
        return false;  // judged, and every deadline held
    }
    std::string covered;
    Ns longest = 0;
    for (const Miss& m : misses) {
        // Each miss must be covered by a pause that overlaps its own span and is at least its own
        // least length; the first uncovered miss fails the test.
        const std::vector<testbed::Pause> cover = stalls(m.from, m.to, m.least);
        if (cover.empty()) {
            ADD_FAILURE() << what << ", attempt " << made << ": " << m.what << " (in " << ms(m.from - start) << ".."
                          << ms(m.to - start) << " ms), and no pause of the machine of " << ms(m.least)
                          << " ms or more explains it; pauses recorded meanwhile: "
                          << describe(stalls(m.from, m.to), start)
                          << (watching() ? "" : " (the stall watch could not watch)");
            return false;
        }
        for (const testbed::Pause& p : cover) {
            longest = std::max(longest, p.lengthNs());
        }
        covered += (covered.empty() ? "" : "; ") + m.what;
    }
    std::ostringstream said;
    said << "not judged: the machine stalled " << ms(longest) << " ms (attempt " << made << ": " << covered
         << "; pauses: " << describe(stalls(start, now(), kWatched), start) << ")";
    notJudged.push_back(said.str());
    std::printf("[ time rule ] %s: %s\n", what.c_str(), said.str().c_str());
    std::fflush(stdout);
    // The next attempt is judged on its own misses, while notJudged keeps every attempt's line for
    // the final failure.
    misses.clear();
    // With most 3, the third excused attempt reaches this point and fails instead of starting a
    // fourth.
    if (made >= most) {
        std::string all;
        for (const std::string& line : notJudged) {
            all += "\n  " + line;
        }
        ADD_FAILURE() << what << ": no attempt of " << most << " could be judged:" << all;
        return false;
    }
    ++made;
    start = now();
    return true;
}

void Attempts::deadline(bool held, const std::string& missed, Ns from, Ns to, std::chrono::milliseconds leastStall)
{
    if (held) {
        return;
    }
    // Converts to nanoseconds, e.g. 50 ms becomes 50'000'000, so it compares directly with the
    // lengths of pauses.
    misses.push_back(Miss{missed, from, to, std::chrono::duration_cast<std::chrono::nanoseconds>(leastStall).count()});
}

}  // namespace timerule
