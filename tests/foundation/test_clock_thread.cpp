/*
 * Tests Clock and ThreadPriority. Clock is checked for wrapping 64-bit arithmetic, for ordering by
 * the sign of the wrapped difference, and for a now() in picoseconds that falls between
 * CLOCK_MONOTONIC readings. The scheduling-class and pinning tests run on throwaway threads so the
 * runner's thread keeps its settings. Refusal of real-time classes is checked in a forked child
 * that has shed its privileges. CPU-set building is checked on its own, through a set prefilled
 * with ones, before pinning real threads.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <thread>
#include <vector>

#include "TimeRule.h"
#include "foundation/Clock.h"
#include "foundation/ThreadPriority.h"

using TIVRA::Clock;
using TIVRA::ThreadPriority;

TEST(Clock, CompareBySignOfDifference)
{
    EXPECT_EQ(Clock(7).Comp(Clock(7)), 0);
    EXPECT_EQ(Clock(5).Comp(Clock(3)), 1);
    EXPECT_EQ(Clock(3).Comp(Clock(5)), -1);
    // 1 - (2^64 - 1) wraps to 2, which is positive, so Clock(1) counts as later than the maximum
    // value.
    EXPECT_EQ(Clock(1).Comp(Clock(~0ULL)), 1);  // across the wrap
    EXPECT_EQ(Clock(~0ULL).Comp(Clock(1)), -1);
    EXPECT_EQ((Clock(10) + Clock(5)).picoseconds, 15U);
    // 10 - 15 wraps modulo 2^64 to 2^64 - 5, which is ~0 - 4.
    EXPECT_EQ((Clock(10) - Clock(15)).picoseconds, ~0ULL - 4);
}

TEST(Clock, NowIsMonotonicPicosecondsAndNeverZero)
{
    const Clock a = Clock::now();                  // time rule: under test
    const timerule::Ns between = timerule::now();  // CLOCK_MONOTONIC in nanoseconds
    const Clock b = Clock::now();                  // time rule: under test
    EXPECT_NE(a.picoseconds, 0U);
    EXPECT_GE(b.Comp(a), 0);
    // Nanoseconds times 1000 give picoseconds; since a and b were read around this sample,
    // Clock::now must share CLOCK_MONOTONIC's origin to pass.
    const uint64_t mid = static_cast<uint64_t>(between) * 1000;
    EXPECT_LE(a.picoseconds, mid);
    EXPECT_GE(b.picoseconds, mid);
}

namespace {

// Runs f on a fresh thread so that class changes never leak into the test
// runner's own thread.
template <typename F>
void onThread(F f)
{
    std::thread t(f);
    // Joining before returning keeps the lambda's expectations inside the current test.
    t.join();
}

int policyOf(uint64_t tid)
{
    // On Linux a thread ID passed where a pid is expected addresses that single thread.
    return sched_getscheduler(static_cast<pid_t>(tid));
}

}  // namespace

TEST(ThreadPriority, FourClassesAndRefusal)
{
    onThread([] {
        const uint64_t tid = ThreadPriority::getSelfThreadID();
        EXPECT_EQ(tid, static_cast<uint64_t>(gettid()));
        sched_param p{};

        // Only succeeds with root; real-time is expected to map to SCHED_FIFO at priority 99.
        ASSERT_TRUE(ThreadPriority::setPriority(tid, ThreadPriority::PRIORITY_REALTIME)) << "needs root";
        EXPECT_EQ(policyOf(tid), SCHED_FIFO);
        sched_getparam(static_cast<pid_t>(tid), &p);
        EXPECT_EQ(p.sched_priority, 99);

        ASSERT_TRUE(ThreadPriority::setPriority(tid, ThreadPriority::PRIORITY_HIGH));
        EXPECT_EQ(policyOf(tid), SCHED_RR);
        sched_getparam(static_cast<pid_t>(tid), &p);
        EXPECT_EQ(p.sched_priority, 10);

        ASSERT_TRUE(ThreadPriority::setPriority(tid, ThreadPriority::PRIORITY_NORMAL));
        EXPECT_EQ(policyOf(tid), SCHED_OTHER);

        ASSERT_TRUE(ThreadPriority::setPriority(tid, ThreadPriority::PRIORITY_IDLE));
        EXPECT_EQ(policyOf(tid), SCHED_IDLE);

        // 4 is one past the four classes, so it must be refused and leave the class untouched.
        EXPECT_FALSE(ThreadPriority::setPriority(tid, static_cast<ThreadPriority::Priority>(4)));
        EXPECT_EQ(policyOf(tid), SCHED_IDLE);  // unchanged
    });
}

namespace {

// Child exit codes of RealTimeClassesNeedTheRight.
enum RightsChild {
    kChildOk = 0,
    // The later codes count up from here, 11 through 15, so each failing step is told apart by
    // exit status.
    kChildSetupFailed = 10,
    kChildStillPrivileged,
    kChildRealtimeAccepted,
    kChildHighAccepted,
    kChildClassChanged,
    kChildNormalRefused,
};

// Runs in a forked child: drops to nobody with no real-time allowance, then
// asks for each real-time class.
[[noreturn]] void tryRealTimeWithoutRights()
{
    const sched_param normal{};
    const rlimit none{0, 0};
    // Order matters: the policy and the RLIMIT_RTPRIO limit are set while still privileged, and
    // groups and gid go before uid, because after setuid they can no longer be changed.
    if (sched_setscheduler(0, SCHED_OTHER, &normal) != 0 || setrlimit(RLIMIT_RTPRIO, &none) != 0
        || setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(kChildSetupFailed);
    }
    // Regaining uid 0 would mean the drop did not take.
    if (setuid(0) == 0) {
        _exit(kChildStillPrivileged);
    }
    const uint64_t tid = ThreadPriority::getSelfThreadID();
    if (ThreadPriority::setPriority(tid, ThreadPriority::PRIORITY_REALTIME)) {
        _exit(kChildRealtimeAccepted);
    }
    if (ThreadPriority::setPriority(tid, ThreadPriority::PRIORITY_HIGH)) {
        _exit(kChildHighAccepted);
    }
    // A refused request must leave the policy at SCHED_OTHER.
    if (policyOf(tid) != SCHED_OTHER) {
        _exit(kChildClassChanged);
    }
    if (!ThreadPriority::setPriority(tid, ThreadPriority::PRIORITY_NORMAL)) {
        _exit(kChildNormalRefused);
    }
    _exit(kChildOk);
}

}  // namespace

TEST(ThreadPriority, RealTimeClassesNeedTheRight)
{
    // Forking confines the privilege drop to the child; the child leaves through _exit, so it
    // never returns into the test framework.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tryRealTimeWithoutRights();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kChildOk) << "see RightsChild for the code";
}

namespace {

std::vector<unsigned> cpusOf(const std::list<ThreadPriority::Cpus>& ranges)
{
    cpu_set_t set;
    // Prefilling every bit checks that buildCpuSet clears the set rather than only adding to it.
    std::fill_n(reinterpret_cast<unsigned char*>(&set), sizeof(set), 0xFF);  // stale bits must go
    ThreadPriority::buildCpuSet(ranges, set);
    std::vector<unsigned> cpus;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

}  // namespace

TEST(ThreadPriority, CpuSetOfRanges)
{
    // The cases below assume a 1024-CPU set, with 1023 as the last index.
    static_assert(CPU_SETSIZE == 1024);
    struct Case {
        std::list<ThreadPriority::Cpus> ranges;
        std::vector<unsigned> cpus;
    };
    // Each range is {firstCpu, cpuCount}; a zero count or a first CPU of 1024 or more yields
    // nothing, and ranges running past 1023 are clipped.
    const std::vector<Case> cases = {
        {{{1022, 10}}, {1022, 1023}},  // capped at the last CPU of the set
        {{{1023, 65535}}, {1023}},
        {{{5, 0}}, {}},
        {{{1024, 4}}, {}},
        {{{65535, 65535}}, {}},
        {{{0, 1}}, {0}},
        {{{1, 2}, {0, 0}}, {1, 2}},
        {{{6, 2}, {0, 3}, {2, 2}}, {0, 1, 2, 3, 6, 7}},  // overlaps merge
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& r : c.ranges) {
            label += "{" + std::to_string(r.firstCpu) + "," + std::to_string(r.cpuCount) + "} ";
        }
        EXPECT_EQ(cpusOf(c.ranges), c.cpus) << label;
    }

    // An empty list: every configured CPU.
    std::vector<unsigned> all(std::min(get_nprocs_conf(), 1023));
    // An empty list is expected to give CPUs 0 up to min(configured, 1023) - 1.
    for (unsigned i = 0; i < all.size(); ++i) {
        all[i] = i;
    }
    EXPECT_EQ(cpusOf({}), all);
}

TEST(ThreadPriority, PinningRanges)
{
    onThread([] {
        const uint64_t tid = ThreadPriority::getSelfThreadID();
        const int n = get_nprocs_conf();
        // getCpuCore must report the configured CPU count, not only the online ones.
        ASSERT_EQ(ThreadPriority::getCpuCore(), n);
        cpu_set_t set;

        ASSERT_TRUE(ThreadPriority::setCpuThread(tid, {{0, 1}}));
        ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
        EXPECT_EQ(CPU_COUNT(&set), 1);
        EXPECT_TRUE(CPU_ISSET(0, &set));

        // CPUs 1 and 2 must both exist for this pinning to succeed.
        if (n >= 3) {
            ASSERT_TRUE(ThreadPriority::setCpuThread(tid, {{1, 2}, {0, 0}}));
            sched_getaffinity(0, sizeof(set), &set);
            EXPECT_EQ(CPU_COUNT(&set), 2);
            EXPECT_TRUE(CPU_ISSET(1, &set) && CPU_ISSET(2, &set));
        }

        // A zero-length range adds nothing: an empty set is refused and the
        // thread keeps its CPUs.
        EXPECT_FALSE(ThreadPriority::setCpuThread(tid, {{5, 0}}));
        // 1024 is the first index outside the set, so nothing is added and the call is refused.
        EXPECT_FALSE(ThreadPriority::setCpuThread(tid, {{1024, 4}}));
        sched_getaffinity(0, sizeof(set), &set);
        EXPECT_GE(CPU_COUNT(&set), 1);

        // A range running past the last CPU still pins to the CPUs that exist.
        ASSERT_TRUE(ThreadPriority::setCpuThread(tid, {{0, 1000}}));
        sched_getaffinity(0, sizeof(set), &set);
        // This expects all n CPUs to be set, so it holds only while n is at most 1000.
        EXPECT_EQ(CPU_COUNT(&set), n);

        // An empty list widens the thread back to every configured CPU.
        ASSERT_TRUE(ThreadPriority::setCpuThread(tid, {}));
        sched_getaffinity(0, sizeof(set), &set);
        EXPECT_EQ(CPU_COUNT(&set), n);
    });
}
