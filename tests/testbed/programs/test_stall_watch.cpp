// The pause watcher as a program: a process stopped for a while is, to each
// of its watchers, a processor taken away for that while.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "Files.h"
#include "Programs.h"
#include "TimeRule.h"

namespace {

using namespace std::chrono_literals;

// The program writes its pauses in wall-clock milliseconds, which is what
// is checked here.
int64_t wallMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);  // time rule: under test
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// stall-watch with its pauses file; the file too is printed when the test
// has failed.
class Watcher {
public:
    ~Watcher()
    {
        if (::testing::Test::HasFailure() && dir.ok()) {
            std::printf("---- the pauses it wrote:\n%s", testfile::read(pauses()).c_str());
            std::fflush(stdout);
        }
    }

    bool start(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{testprog::stallWatch()};
        all.insert(all.end(), args.begin(), args.end());
        return dir.ok() && program.start(all);
    }
    std::string pauses() const { return dir / "pauses"; }

    testfile::Scratch dir{"stall-watch"};
    testbed_test::ChildProgram program;
};

TEST(StallWatch, AStoppedProcessIsAPauseOnEveryProcessorItWatches)
{
    Watcher watcher;
    ASSERT_TRUE(watcher.start({"--out", watcher.pauses(), "--min-ms", "20"}));
    std::string line;
    ASSERT_TRUE(watcher.program.lineStarting("watching ", line));

    const pid_t pid = watcher.program.pid();
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    const int64_t stopped = wallMs();
    // The pause itself, of the test's making: it has to last.
    timerule::sleepFor(150ms);
    const int64_t resumed = wallMs();
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_EQ(watcher.program.signal(SIGTERM), 0);
    EXPECT_NE(watcher.program.out().find(" pauses written\n"), std::string::npos);

    // Each processor's watcher saw the stop whole; the lines come by start.
    std::map<int, int> covering;
    int64_t previous = 0;
    std::istringstream lines(testfile::read(watcher.pauses()));
    int64_t from = 0;
    int64_t to = 0;
    int cpu = 0;
    while (lines >> from >> to >> cpu) {
        EXPECT_LE(previous, from);
        previous = from;
        EXPECT_GE(to - from, 20);
        if (from <= stopped + 2 && to >= resumed) {  // whole milliseconds, rounded either way
            ++covering[cpu];
        }
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            EXPECT_EQ(covering[c], 1) << "processor " << c << ", stopped at " << stopped << ", resumed at " << resumed;
        }
    }
}

TEST(StallWatch, RefusesWhatItDoesNotKnow)
{
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"--min-ms", "20"},
                                               {"--out", "/tmp/x", "--min-ms", "1"},
                                               {"--out", "/tmp/x", "--min-ms", "2x"},
                                               {"--out", "/tmp/x", "--fast"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        Watcher watcher;
        ASSERT_TRUE(watcher.start(args));
        EXPECT_EQ(watcher.program.wait(), 2);
        EXPECT_NE(watcher.program.err().find("usage: stall-watch"), std::string::npos);
    }
}

}  // namespace
