// The times this machine ran none of our threads on a processor.
//
// One watcher thread per processor this process may use, pinned to it,
// wakes every millisecond on the monotonic clock at the real-time priority
// just above the stand-ins' and below the daemon's own real-time threads: a
// stand-in busy on a processor (an emulated target, a card player) is not a
// pause of the machine, and the watcher holds off nothing of the code under
// test. A wake-up late by at least the least pause means that the processor
// was taken away for that long (on a virtual machine, whose processors the
// host takes away at times for a tenth of a second and more, that is most
// pauses), or ran the kernel's or the daemon's real-time work all along.
//
// The watchers take no lock and make no allocation while they watch: each
// writes its pauses into room reserved before it starts and publishes them
// by an atomic count, so a reader sees every pause recorded so far.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace testbed {

// A pause on the monotonic clock, in nanoseconds.
struct Pause {
    int64_t fromNs = 0;
    int64_t toNs = 0;
    int cpu = 0;
    int64_t lengthNs() const { return toNs - fromNs; }
};

int64_t monotonicNs();
// Wall-clock time less monotonic time, from the closest of a few pairs of
// readings, for the programs that write their spans in wall-clock time.
int64_t wallOffsetNs();

class StallWatch {
public:
    // Pauses of minNs and more are kept, at most `room` per processor.
    explicit StallWatch(int64_t minNs, size_t room = size_t{1} << 16);
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // Starts the watchers and returns once each has tried to take its
    // processor and class and is watching; false when one could not (no
    // right to the real-time class, a processor not allowed).
    bool start();
    void stop();

    size_t processors() const { return watchers.size(); }
    size_t unplaced() const;
    // Pauses beyond the room kept.
    uint64_t lost() const;
    // The pauses recorded so far, ordered by their start.
    std::vector<Pause> pauses() const;

private:
    struct Watcher {
        int cpu = 0;
        std::vector<Pause> room;
        std::atomic<size_t> count{0};
        std::atomic<uint64_t> lost{0};
        std::atomic<bool> placed{false};
    };
    void run(Watcher& w);
    void seen(Watcher& w, int64_t ran, int64_t now) const;

    int64_t minNs;
    size_t roomPerCpu;
    std::vector<std::unique_ptr<Watcher>> watchers;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> started{0};
};

}  // namespace testbed
