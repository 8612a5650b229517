// The pause watcher as a program: a process stopped for a while is, to each
// of its watchers, a processor taken away for that while.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TimeRule.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Takes the test binary's own path from /proc/self/exe, cuts it after the last slash and climbs
// into testbed/stall-watch beside it; for example /b/tests/t gives
// /b/tests/../testbed/stall-watch. An unreadable link gives an empty path, on which the spawn then
// fails.
std::string watcherPath()
{
    char self[4096];
    // readlink does not end the text with a zero, so the string is built from the returned length
    // n; the minus one leaves that byte spare.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return {};
    }
    const std::string exe(self, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/')) + "/../testbed/stall-watch";
}

// Reads the whole file as it stands now, so it can be polled while the watcher is still writing to
// it.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Whole milliseconds on the realtime clock, the numbers the pause lines are compared against
// below.
int64_t wallMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// Temporary files, removed at the end.
struct Scratch {
    std::vector<std::string> paths;
    std::string make(const char* stem)
    {
        // mkstemp fills in the XXXXXX inside name's own buffer and creates the file. It is closed
        // at once because only the name is needed; Watcher::start opens it without O_CREAT, so it
        // has to exist already.
        std::string name = std::string("/tmp/") + stem + "-XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            return {};
        }
        close(fd);
        paths.push_back(name);
        return name;
    }
    ~Scratch()
    {
        for (const std::string& p : paths) {
            unlink(p.c_str());
        }
    }
};

struct Watcher {
    // -1 means there is no child to kill or reap.
    pid_t pid = -1;
    ~Watcher()
    {
        if (pid > 0) {
            // SIGKILL then SIGCONT, so a watcher left stopped by a failed assertion still dies and
            // can be reaped instead of staying a zombie.
            kill(pid, SIGKILL);
            kill(pid, SIGCONT);
            waitpid(pid, nullptr, 0);
        }
    }
    bool start(const std::vector<std::string>& args, const std::string& output)
    {
        // The pointers point into args, which must outlive the posix_spawn call.
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output goes to the existing output file, cut to empty on each start; the dup2
        // sends standard error to the same place.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_TRUNC, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return r == 0;
    }
    // The exit status, or -1.
    int finish()
    {
        int status = 0;
        // Blocks until the child ends, then clears pid so the destructor leaves it alone. A child
        // killed by a signal gives -1 and not an exit code.
        const pid_t got = waitpid(pid, &status, 0);
        pid = -1;
        return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(StallWatch, AStoppedProcessIsAPauseOnEveryProcessorItWatches)
{
    Scratch scratch;
    const std::string pauses = scratch.make("stall-watch-pauses");
    const std::string output = scratch.make("stall-watch-out");
    ASSERT_FALSE(pauses.empty());
    ASSERT_FALSE(output.empty());
    Watcher watcher;
    ASSERT_TRUE(watcher.start({watcherPath(), "--out", pauses, "--min-ms", "20"}, output));
    // Stopping before the watcher prints "watching " could fall before it measures anything, so
    // the test waits for that line first.
    ASSERT_TRUE(timerule::waitFor([&] { return slurp(output).find("watching ") != std::string::npos; }))
        << slurp(output);

    ASSERT_EQ(kill(watcher.pid, SIGSTOP), 0);
    int status = 0;
    // WUNTRACED makes waitpid report the stop, so stopped is only read once the process is really
    // halted.
    ASSERT_EQ(waitpid(watcher.pid, &status, WUNTRACED), watcher.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    // stopped is read after the stop is confirmed and resumed before SIGCONT, so the real pause
    // spans at least [stopped, resumed].
    const int64_t stopped = wallMs();
    // The pause itself: it has to last.
    const auto until = std::chrono::steady_clock::now() + 150ms;
    // The loop checks the steady clock itself, so the pause lasts at least 150 ms even if a sleep
    // returns early.
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    const int64_t resumed = wallMs();
    ASSERT_EQ(kill(watcher.pid, SIGCONT), 0);
    ASSERT_EQ(kill(watcher.pid, SIGTERM), 0);
    EXPECT_EQ(watcher.finish(), 0) << slurp(output);
    // The exit code of 0 and this line show that the watcher handled SIGTERM by writing its pauses
    // file.
    EXPECT_NE(slurp(output).find(" pauses written\n"), std::string::npos) << slurp(output);

    // Each processor's watcher saw the stop whole; the lines come by start.
    std::map<int, int> covering;
    int64_t previous = 0;
    std::istringstream lines(slurp(pauses));
    int64_t from = 0;
    int64_t to = 0;
    int cpu = 0;
    // Each line holds from, to and cpu. A line counts as covering when it starts no more than 2 ms
    // after stopped and ends no earlier than resumed. For example, with stopped 1000 and resumed
    // 1150, the line "1001 1152 3" counts for processor 3.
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
    // Each processor this process may run on must show exactly one covering pause. A missing
    // processor reads 0 through map's operator[], and 2 would mean the stop was seen twice.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            EXPECT_EQ(covering[c], 1) << "processor " << c << "\n" << slurp(pauses);
        }
    }
}

TEST(StallWatch, RefusesWhatItDoesNotKnow)
{
    Scratch scratch;
    const std::string output = scratch.make("stall-watch-out");
    // Each set misses --out or --min-ms, gives a value the program refuses, or adds an unknown
    // flag. Each must end with exit code 2 and a usage text.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--min-ms", "20"}, {"--out", "/tmp/x", "--min-ms", "1"}, {"--out", "/tmp/x", "--min-ms", "2x"},
             {"--out", "/tmp/x", "--fast"}}) {
        std::vector<std::string> all{watcherPath()};
        all.insert(all.end(), args.begin(), args.end());
        Watcher watcher;
        // The output file is reused; O_TRUNC on each start means the usage check only sees this
        // run.
        ASSERT_TRUE(watcher.start(all, output));
        EXPECT_EQ(watcher.finish(), 2) << testing::PrintToString(args);
        EXPECT_NE(slurp(output).find("usage: stall-watch"), std::string::npos) << slurp(output);
    }
}

}  // namespace
