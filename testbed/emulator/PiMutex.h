// A mutex with priority inheritance. The emulator's answering threads run in
// a real-time class and share their state with the test's threads of normal
// priority: a normal thread preempted while it holds the state would hold
// the answerers off for as long as a busy machine keeps it off the CPU.
// While a real-time thread waits, the holder runs at its priority.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>

namespace testbed {

class PiMutex {
public:
    PiMutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~PiMutex() { pthread_mutex_destroy(&mutex_); }
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// Wakes the threads that wait, under a PiMutex, for the state it guards to
// change. A condition variable will not do: its notify takes a lock of its
// own (a plain one, or the internal lock of the system's condition
// variable) that a waiting thread of normal priority holds for a moment on
// its way in and out, so a real-time notifier could be held off by it. Here
// the notifier takes no lock: it counts the change, and only when someone
// sleeps asks the kernel to wake the sleepers.
class PiChange {
public:
    PiChange() = default;
    PiChange(const PiChange&) = delete;
    PiChange& operator=(const PiChange&) = delete;

    // After a change made under the mutex; with the mutex held or not.
    void notifyAll()
    {
        generation_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) {
            futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
        }
    }

    // With `lock` holding the mutex: until `until` (called under the mutex)
    // holds, or the time is up; what `until` says last.
    //
    // No change is missed: the generation is read under the mutex after
    // `until` said no, so a change made later (under the mutex, after this
    // thread let it go) is counted after that read, and the kernel's wait
    // returns at once when the count moved; and a notifier that counts after
    // this thread's sleeper count was raised (which the mutex orders before
    // the change) sees it and wakes the sleep.
    template <class Until>
    bool waitFor(std::unique_lock<PiMutex>& lock, std::chrono::nanoseconds timeout, Until until)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (until()) {
                return true;
            }
            const uint32_t seen = generation_.load(std::memory_order_seq_cst);
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
            timespec ts{};
            ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            lock.unlock();
            futexWait(seen, ts);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            lock.lock();
        }
    }

private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
                  "the generation is the kernel's wait word");

    long futex(int op, uint32_t value, const timespec* timeout)
    {
        return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&generation_), op, value, timeout, nullptr, 0);
    }
    // Returns on a wake-up, a moved count, the time-out or a signal; the
    // caller looks at the state again in every case.
    void futexWait(uint32_t seen, const timespec& timeout) { futex(FUTEX_WAIT_PRIVATE, seen, &timeout); }

    std::atomic<uint32_t> generation_{0};
    std::atomic<uint32_t> sleepers_{0};
};

}  // namespace testbed
