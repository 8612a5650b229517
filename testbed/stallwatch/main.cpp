// stall-watch: the times this machine ran none of our threads on a
// processor, as a program (the watchers: StallWatch.h). At SIGTERM or
// SIGINT it writes one line per pause of --min-ms or more, in wall-clock
// milliseconds as the soak keeps its times, ordered by start:
// "<from-ms> <to-ms> <cpu>".
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testbed/stallwatch/StallWatch.h"

namespace {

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

    const int64_t offset = testbed::wallOffsetNs();
    testbed::StallWatch watch(int64_t{minMs} * 1'000'000);
    watch.start();
    std::printf("watching %zu processors for pauses of %ld ms and more\n", watch.processors(), minMs);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&ending, &signal);
    watch.stop();

    const std::vector<testbed::Pause> all = watch.pauses();
    FILE* file = std::fopen(out.c_str(), "w");
    if (file == nullptr) {
        std::perror(("stall-watch: " + out).c_str());
        return 1;
    }
    for (const testbed::Pause& p : all) {
        std::fprintf(file, "%lld %lld %d\n", static_cast<long long>((p.fromNs + offset) / 1'000'000),
                     static_cast<long long>((p.toNs + offset) / 1'000'000), p.cpu);
    }
    const bool written = std::fclose(file) == 0;
    std::printf("%zu pauses written", all.size());
    if (watch.lost() != 0) {
        std::printf(", %llu more not kept", static_cast<unsigned long long>(watch.lost()));
    }
    if (watch.unplaced() != 0) {
        std::printf("; %zu watchers could not take their processor or the real-time class", watch.unplaced());
    }
    std::printf("\n");
    return written && watch.lost() == 0 && watch.unplaced() == 0 ? 0 : 1;
}
