// The emulator's wake-up for waiters on its priority-inheritance mutex: no
// change is missed however the notifier and the waiter interleave, and a
// wait without a change ends at its time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "TimeRule.h"
#include "testbed/emulator/PiMutex.h"

using namespace std::chrono_literals;

namespace {

// Two threads hand a counter back and forth, each waiting for its turn and
// notifying after its change, as the emulator's answerers and the test
// threads do. A wake-up lost anywhere leaves one side asleep until its
// time-out, which fails the run.
TEST(PiChange, NoChangeIsMissed)
{
    constexpr int kRounds = 20000;
    testbed::PiMutex mutex;
    testbed::PiChange changed;
    int counter = 0;  // under the mutex
    std::atomic<int> timedOut{0};
    auto side = [&](int parity) {
        for (int i = 0; i < kRounds; ++i) {
            std::unique_lock<testbed::PiMutex> lock(mutex);
            if (!changed.waitFor(lock, 5s, [&] { return counter % 2 == parity; })) {
                timedOut.fetch_add(1);
                return;
            }
            ++counter;
            lock.unlock();
            changed.notifyAll();
        }
    };
    std::thread odd(side, 1);
    side(0);
    odd.join();
    EXPECT_EQ(timedOut.load(), 0);
    EXPECT_EQ(counter, 2 * kRounds);
}

// Several waiters for one change all wake; a wait for what never comes ends
// at its time-out with the condition's last answer.
TEST(PiChange, AllWaitersWakeAndAWaitEndsAtItsTimeOut)
{
    testbed::PiMutex mutex;
    testbed::PiChange changed;
    bool ready = false;  // under the mutex
    std::atomic<int> woken{0};
    std::thread waiters[3];
    for (std::thread& t : waiters) {
        t = std::thread([&] {
            std::unique_lock<testbed::PiMutex> lock(mutex);
            if (changed.waitFor(lock, 10s, [&] { return ready; })) {
                woken.fetch_add(1);
            }
        });
    }
    {
        std::lock_guard<testbed::PiMutex> lock(mutex);
        ready = true;
    }
    changed.notifyAll();
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 3);

    std::unique_lock<testbed::PiMutex> lock(mutex);
    const timerule::Ns start = timerule::now();
    EXPECT_FALSE(changed.waitFor(lock, 20ms, [] { return false; }));
    EXPECT_GE(timerule::now() - start, std::chrono::nanoseconds(20ms).count());
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(changed.waitFor(lock, 0ms, [&] { return ready; }));
}

}  // namespace
