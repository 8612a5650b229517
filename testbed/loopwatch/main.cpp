// loop-watch: when the daemon's loop thread was held, from outside. Every
// few ms it reads the thread's /proc files (syscall, schedstat, status) and
// writes to --out, as each ends and in wall-clock milliseconds as the soak
// keeps its times:
//   hold FROM TO cpu=MS cpu-wait=MS in=CALL:LOOKS,...   a span of --min-ms or
//       more in which every look found the thread out of its rest (the
//       loop's rt_sigtimedwait between passes): on a processor or waiting
//       for one ("running"), or blocked in another call; cpu and cpu-wait
//       are its time on a processor and runnable without one in the span;
//   gap FROM TO [bridged]   a time of more than 8 ms without a look (a rest
//       is 10 ms, so no longer step can hide one); a hold goes on across it
//       only when the thread was held at both ends and never blocked on its
//       own in between ("bridged"), else it ends at the last look before.
// A hold claims only what was looked at: a watcher that did not run claims
// nothing. Three lookers on three processors take turns on the grid, so a
// processor taken away from one leaves the looks to the others. They run
// at ordinary priority and only read; the daemon's threads outrank them.
// It ends at SIGTERM or SIGINT, or when the thread is gone, printing
// "N holds written, G gaps (B bridged)".
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testbed/loopwatch/LoopHolds.h"
#include "testbed/stallwatch/StallWatch.h"

namespace {

int64_t nanoseconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The processors the lookers take: up to three of those allowed, spread.
std::vector<int> lookerCpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                cpus.push_back(cpu);
            }
        }
    }
    if (cpus.size() <= 3) {
        return cpus.empty() ? std::vector<int>{-1} : cpus;
    }
    return {cpus[0], cpus[cpus.size() / 3], cpus[2 * cpus.size() / 3]};
}

int usage()
{
    std::fputs("usage: loop-watch --pid PID [--tid TID] --out FILE [--every-ms N] [--min-ms N]\n"
               "  (TID: the process's main thread; every 2 ms; holds of 20 ms and more)\n",
               stderr);
    return 2;
}

bool number(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= low && value <= high;
}

// The file's whole text, read again from its start; false when the thread is gone.
bool reread(int fd, std::string& text)
{
    char buffer[4096];
    const ssize_t n = pread(fd, buffer, sizeof(buffer) - 1, 0);
    if (n <= 0) {
        return false;
    }
    text.assign(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    long pid = 0;
    long tid = 0;
    long everyMs = 2;
    long minMs = 20;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const char* value = argv[++i];
        bool ok = true;
        if (arg == "--pid") {
            ok = number(value, 1, 1L << 30, pid);
        } else if (arg == "--tid") {
            ok = number(value, 1, 1L << 30, tid);
        } else if (arg == "--every-ms") {
            ok = number(value, 1, 5, everyMs);
        } else if (arg == "--min-ms") {
            ok = number(value, 0, 60000, minMs);
        } else if (arg == "--out") {
            out = value;
        } else {
            ok = false;
        }
        if (!ok) {
            return usage();
        }
    }
    if (pid == 0 || out.empty()) {
        return usage();
    }
    if (tid == 0) {
        tid = pid;
    }

    // Ordinary priority, whoever started it: the watcher never outranks
    // the threads it watches over.
    const sched_param none{};
    sched_setscheduler(0, SCHED_OTHER, &none);

    const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
    if (access((dir + "syscall").c_str(), R_OK) != 0) {
        std::fprintf(stderr, "loop-watch: cannot read %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    FILE* file = std::fopen(out.c_str(), "w");
    if (file == nullptr) {
        std::perror(("loop-watch: " + out).c_str());
        return 1;
    }

    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigprocmask(SIG_BLOCK, &ending, nullptr);

    const int64_t offset = testbed::wallOffsetNs();
    const int64_t stepNs = everyMs * 1'000'000;
    loopwatch::HoldTracker tracker(SYS_rt_sigtimedwait, 8'000'000);
    std::mutex lock;  // the tracker, the file and the figures
    int64_t lastLookNs = 0;
    unsigned long holds = 0;
    unsigned long gaps = 0;
    unsigned long bridged = 0;
    bool written = true;
    std::atomic<bool> stop{false};
    std::atomic<int> ended{0};  // 1: the thread is gone, 2: a look was unreadable
    std::atomic<bool> announced{false};
    const auto write = [&](const std::string& line) {
        written = std::fprintf(file, "%s\n", line.c_str()) > 0 && std::fflush(file) == 0 && written;
    };
    const auto keep = [&](const std::optional<loopwatch::Hold>& hold) {
        if (hold && hold->lengthNs() >= minMs * 1'000'000) {
            write(loopwatch::holdLine(*hold, offset));
            ++holds;
        }
    };

    const std::vector<int> cpus = lookerCpus();
    const int64_t start = nanoseconds(CLOCK_MONOTONIC) + stepNs;
    const auto looker = [&](size_t index) {
        if (cpus[index] >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpus[index], &one);
            sched_setaffinity(0, sizeof(one), &one);
        }
        const int callFd = open((dir + "syscall").c_str(), O_RDONLY | O_CLOEXEC);
        const int schedFd = open((dir + "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
        const int statusFd = open((dir + "status").c_str(), O_RDONLY | O_CLOEXEC);
        std::string callText;
        std::string schedText;
        std::string statusText;
        // Each looker on the grid at its own phase.
        int64_t next = start + stepNs * static_cast<int64_t>(index) / static_cast<int64_t>(cpus.size());
        while (!stop.load()) {
            const timespec at{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            loopwatch::Look look;
            look.atNs = nanoseconds(CLOCK_MONOTONIC);
            if (callFd < 0 || schedFd < 0 || statusFd < 0 || !reread(callFd, callText) || !reread(schedFd, schedText)
                || !reread(statusFd, statusText) || loopwatch::endedState(statusText)) {
                int none = 0;
                ended.compare_exchange_strong(none, 1);
                break;
            }
            const std::optional<int> call = loopwatch::parseCall(callText);
            const std::optional<uint64_t> voluntary = loopwatch::parseVoluntary(statusText);
            if (!call || !voluntary || !loopwatch::parseSchedstat(schedText, look.cpuNs, look.cpuWaitNs)) {
                std::fprintf(stderr, "loop-watch: unreadable look: %s", callText.c_str());
                int none = 0;
                ended.compare_exchange_strong(none, 2);
                break;
            }
            look.call = *call;
            look.voluntary = *voluntary;
            {
                std::lock_guard<std::mutex> held(lock);
                // Another looker may have gone past it meanwhile: the looks go in in time order.
                if (look.atNs > lastLookNs) {
                    lastLookNs = look.atNs;
                    keep(tracker.add(look));
                    if (const auto& gap = tracker.lastGap()) {
                        write(loopwatch::gapLine(*gap, offset));
                        ++gaps;
                        bridged += gap->bridged ? 1 : 0;
                    }
                }
            }
            if (!announced.exchange(true)) {
                std::printf("watching thread %ld of process %ld every %ld ms from %zu processors\n", tid, pid,
                            everyMs, cpus.size());
                std::fflush(stdout);
            }
            // The next look on the grid; a late looker starts from now.
            next += stepNs;
            const int64_t now = nanoseconds(CLOCK_MONOTONIC);
            if (next <= now) {
                next += (now - next) / stepNs * stepNs + stepNs;
            }
        }
        for (const int fd : {callFd, schedFd, statusFd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    std::vector<std::thread> lookers;
    for (size_t i = 0; i < cpus.size(); ++i) {
        lookers.emplace_back(looker, i);
    }

    const char* why = "stopped";
    for (;;) {
        const timespec slice{0, 100'000'000};
        if (sigtimedwait(&ending, nullptr, &slice) > 0) {
            break;
        }
        if (ended.load() != 0) {
            why = ended.load() == 1 ? "the thread ended" : "a look was unreadable";
            break;
        }
    }
    stop.store(true);
    for (std::thread& t : lookers) {
        t.join();
    }
    keep(tracker.finish());
    written = std::fclose(file) == 0 && written;
    std::printf("%lu holds written, %lu gaps (%lu bridged); %s\n", holds, gaps, bridged, why);
    return written && ended.load() != 2 ? 0 : 1;
}
