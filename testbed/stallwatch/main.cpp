// stall-watch: the times this machine ran none of our threads on a processor.
//
// One thread per processor this process may use, pinned to it, wakes every
// millisecond on the monotonic clock in the lowest real-time class: above
// every ordinary thread, below every stand-in and the daemon, so it holds
// off nothing it watches. A wake-up late by at least --min-ms means that the
// processor ran nothing below a real-time thread for that long; on a virtual
// machine, whose processors the host takes away at times for a tenth of a
// second and more, that is mostly the machine. At SIGTERM or SIGINT it
// writes one line per such pause, in wall-clock milliseconds as the soak
// keeps its times, ordered by start: "<from-ms> <to-ms> <cpu>".
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Pause {
    int64_t fromMs;
    int64_t toMs;
    int cpu;
};

constexpr size_t kPausesPerCpu = 1 << 16;
constexpr int64_t kStepNs = 1'000'000;

std::atomic<bool> stopping{false};
std::atomic<size_t> started{0};  // watchers on their processor and watching
// Wall-clock time less monotonic time, taken once: the pauses are measured on
// the monotonic clock alone, as a pause between two readings of different
// clocks would move one against the other.
int64_t wallOffsetNs = 0;

int64_t nanoseconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Watcher {
    int cpu = 0;
    int64_t minNs = 0;
    bool placed = false;
    uint64_t lost = 0;  // pauses beyond the room kept
    std::vector<Pause> pauses;

    void run()
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        placed = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0
                 && pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        int64_t ran = nanoseconds(CLOCK_MONOTONIC);
        int64_t due = ran;
        started.fetch_add(1);
        for (;;) {
            due += kStepNs;
            const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            const int64_t now = nanoseconds(CLOCK_MONOTONIC);
            seen(ran, now);
            ran = now;
            if (now - due > kStepNs) {
                due = now;  // no run of catch-up wakes after a pause
            }
            if (stopping.load(std::memory_order_relaxed)) {
                break;
            }
        }
        // A pause that fell after the last look and before the stop was seen.
        seen(ran, nanoseconds(CLOCK_MONOTONIC));
    }

    // From `ran` to `now` this thread did not run: a pause when that is a
    // step and the least pause or more.
    void seen(int64_t ran, int64_t now)
    {
        if (now - ran < kStepNs + minNs) {
            return;
        }
        if (pauses.size() < pauses.capacity()) {
            pauses.push_back({(ran + wallOffsetNs) / 1'000'000, (now + wallOffsetNs) / 1'000'000, cpu});
        } else {
            ++lost;
        }
    }
};

int usage()
{
    std::fputs("usage: stall-watch --out FILE [--min-ms N]   (N: 20 by default)\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string out;
    long minMs = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--min-ms" && i + 1 < argc) {
            char* end = nullptr;
            minMs = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || minMs < 2 || minMs > 60000) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (out.empty()) {
        return usage();
    }

    // The signals come to the main thread's sigwait alone.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    int64_t closest = INT64_MAX;
    for (int i = 0; i < 16; ++i) {
        const int64_t before = nanoseconds(CLOCK_MONOTONIC);
        const int64_t wall = nanoseconds(CLOCK_REALTIME);
        const int64_t after = nanoseconds(CLOCK_MONOTONIC);
        if (after - before < closest) {
            closest = after - before;
            wallOffsetNs = wall - before - (after - before) / 2;
        }
    }

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("stall-watch: sched_getaffinity");
        return 1;
    }
    std::vector<Watcher> watchers;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            Watcher w;
            w.cpu = cpu;
            w.minNs = minMs * 1'000'000;
            w.pauses.reserve(kPausesPerCpu);  // before the watching: none on the real-time thread
            watchers.push_back(std::move(w));
        }
    }
    std::vector<std::thread> threads;
    threads.reserve(watchers.size());
    for (Watcher& w : watchers) {
        threads.emplace_back([&w] { w.run(); });
    }
    // Said once every watcher watches: a pause before that would go unseen.
    while (started.load() < watchers.size()) {
        const timespec nap{0, 1'000'000};
        nanosleep(&nap, nullptr);
    }
    std::printf("watching %zu processors for pauses of %ld ms and more\n", watchers.size(), minMs);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&ending, &signal);
    stopping = true;
    for (std::thread& t : threads) {
        t.join();
    }

    std::vector<Pause> all;
    uint64_t lost = 0;
    size_t unplaced = 0;
    for (const Watcher& w : watchers) {
        all.insert(all.end(), w.pauses.begin(), w.pauses.end());
        lost += w.lost;
        unplaced += w.placed ? 0 : 1;
    }
    std::sort(all.begin(), all.end(), [](const Pause& a, const Pause& b) { return a.fromMs < b.fromMs; });
    FILE* file = std::fopen(out.c_str(), "w");
    if (file == nullptr) {
        std::perror(("stall-watch: " + out).c_str());
        return 1;
    }
    for (const Pause& p : all) {
        std::fprintf(file, "%lld %lld %d\n", static_cast<long long>(p.fromMs), static_cast<long long>(p.toMs), p.cpu);
    }
    const bool written = std::fclose(file) == 0;
    std::printf("%zu pauses written", all.size());
    if (lost != 0) {
        std::printf(", %llu more not kept", static_cast<unsigned long long>(lost));
    }
    if (unplaced != 0) {
        std::printf("; %zu watchers could not take their processor or the real-time class", unplaced);
    }
    std::printf("\n");
    return written && lost == 0 && unplaced == 0 ? 0 : 1;
}
