/*
 * Finds moments when the scheduler kept a CPU from running anything of high priority. start puts
 * one watcher thread on each CPU this process may use, pinned to it and raised with SCHED_FIFO to
 * one above kStandinPriority. Each watcher wakes every millisecond on absolute deadlines, and seen
 * records any gap of a step plus minNs or more into that CPU's room, which is sized before
 * watching. stop sets stopping and joins every thread, and pauses() merges all recorded pauses
 * sorted by start time. A full room adds to lost instead, and unplaced counts watchers that could
 * not be pinned or raised.
 */
#include "testbed/stallwatch/StallWatch.h"

#include "testbed/StandinPriority.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cerrno>

namespace testbed {

namespace {

// The watchers' wake interval: 1 ms.
constexpr int64_t kStepNs = 1'000'000;

}  // namespace

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The wall-clock minus monotonic offset. The wall clock is read between two monotonic reads, and
// of 16 tries the one with the narrowest bracket is kept. Its midpoint is used: with before 1000,
// after 1400 and wall W, the offset is W - 1200.
int64_t wallOffsetNs()
{
    const auto read = [](clockid_t clock) {
        timespec ts{};
        clock_gettime(clock, &ts);
        return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    };
    int64_t closest = INT64_MAX;
    int64_t offset = 0;
    for (int i = 0; i < 16; ++i) {
        const int64_t before = read(CLOCK_MONOTONIC);
        const int64_t wall = read(CLOCK_REALTIME);
        const int64_t after = read(CLOCK_MONOTONIC);
        if (after - before < closest) {
            closest = after - before;
            offset = wall - before - (after - before) / 2;
        }
    }
    return offset;
}

StallWatch::StallWatch(int64_t minNs, size_t room) : minNs(minNs), roomPerCpu(room) {}

StallWatch::~StallWatch()
{
    stop();
}

bool StallWatch::start()
{
    // Already running: nothing is started again; it only reports whether every watcher was placed.
    if (!threads.empty()) {
        return unplaced() == 0;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return false;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            auto w = std::make_unique<Watcher>();
            w->cpu = cpu;
            w->room.resize(roomPerCpu);  // before the watching: none on the real-time thread
            watchers.push_back(std::move(w));
        }
    }
    stopping = false;
    threads.reserve(watchers.size());
    for (auto& w : watchers) {
        threads.emplace_back([this, watcher = w.get()] { run(*watcher); });
    }
    // Once every watcher watches: a pause before that would go unseen.
    while (started.load() < watchers.size()) {
        const timespec nap{0, 1'000'000};
        nanosleep(&nap, nullptr);
    }
    return unplaced() == 0;
}

void StallWatch::stop()
{
    stopping = true;
    for (std::thread& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    threads.clear();
}

size_t StallWatch::unplaced() const
{
    size_t n = 0;
    for (const auto& w : watchers) {
        n += w->placed.load() ? 0 : 1;
    }
    return n;
}

uint64_t StallWatch::lost() const
{
    uint64_t n = 0;
    for (const auto& w : watchers) {
        n += w->lost.load();
    }
    return n;
}

std::vector<Pause> StallWatch::pauses() const
{
    std::vector<Pause> all;
    for (const auto& w : watchers) {
        const size_t n = w->count.load(std::memory_order_acquire);
        all.insert(all.end(), w->room.begin(), w->room.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::sort(all.begin(), all.end(), [](const Pause& a, const Pause& b) { return a.fromNs < b.fromNs; });
    return all;
}

void StallWatch::run(Watcher& w)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(w.cpu, &one);
    sched_param param{};
    param.sched_priority = kStandinPriority + 1;
    // Placed only when both the pinning and SCHED_FIFO succeed.
    w.placed = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0
               && pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    if (!w.placed) {
        // An ordinary thread anywhere is late for anything: no evidence.
        started.fetch_add(1);
        return;
    }
    int64_t ran = monotonicNs();
    int64_t due = ran;
    started.fetch_add(1);
    for (;;) {
        due += kStepNs;
        const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        // Retried with the same absolute deadline, so a signal does not shift the schedule.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        const int64_t now = monotonicNs();
        seen(w, ran, now);
        ran = now;
        // After a pause longer than a step, the next deadline counts from now. Otherwise a 50 ms
        // pause would be followed by about 49 wakes at once, each too short to mean anything.
        if (now - due > kStepNs) {
            due = now;  // no run of catch-up wakes after a pause
        }
        // Checked after each look, so a stop is seen within about one step.
        if (stopping.load(std::memory_order_relaxed)) {
            break;
        }
    }
    // A pause that fell after the last look and before the stop was seen.
    seen(w, ran, monotonicNs());
}

// From `ran` to `now` the watcher did not run: a pause when that is a step
// and the least pause or more.
void StallWatch::seen(Watcher& w, int64_t ran, int64_t now) const
{
    // A gap must exceed the normal step by minNs. With minNs at 500,000, a 1.4 ms gap is ignored
    // and a 1.5 ms one is recorded.
    if (now - ran < kStepNs + minNs) {
        return;
    }
    // Only this watcher writes its count, so a relaxed load suffices. The release store publishes
    // the entry to pauses(), which can read while watchers run.
    const size_t n = w.count.load(std::memory_order_relaxed);
    if (n < w.room.size()) {
        w.room[n] = Pause{ran, now, w.cpu};
        w.count.store(n + 1, std::memory_order_release);
    } else {
        // The room is full: the pause is only counted, since growing the room could allocate on
        // the real-time thread.
        w.lost.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace testbed
