// The daemon binary end to end with its settings file: card limits, a
// profile group, the interface list and the loop thread's CPU, and a stream
// on the profile.
#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "DaemonRun.h"
#include "Files.h"
#include "TimeRule.h"

using namespace daemonrun;

namespace {

class DaemonSettings : public DaemonRun {};

// A CPU this process may run on (the daemon inherits the set).
int allowedCpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                return cpu;
            }
        }
    }
    return 0;
}

TEST_F(DaemonSettings, LimitsProfileInterfaceAndCpuAreUsed)
{
    const std::string cpu = std::to_string(allowedCpu());
    writeSettings(std::string("[global]\nDebug = enable\nInterface = ") + testnet::Namespaces::kHostLink +
                  "\nperiodMax = 16\nperiodSizeMax = 19200\nCpuOther = " + cpu + "\n[Alpha:Feed]\nCycleTime = 2000\n");
    ASSERT_NO_FATAL_FAILURE(startEmulator());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // The loop thread, in the idle class, shares its processor with what
    // runs beside the test: its searches may miss more often than not.
    ASSERT_TRUE(waitAttached(3));
    constexpr uint64_t kRing = 16 * 19200;
    ringBytes = kRing;
    int feed = -1;
    for (const auto& line : journal()) {
        if (line.request == "CREATE") {
            EXPECT_EQ(line.arg, kRing);
            const auto names = cardNames(testbed::driverCardFile(standinDir, static_cast<int>(line.result)), kRing);
            ASSERT_TRUE(names);
            feed = names->sink == "Feed" ? static_cast<int>(line.result) : feed;
        }
    }
    ASSERT_GE(feed, 0);
    // The profile each set-up of a sink took (one too late for the daemon's
    // windows is made again by a later scan, with the same profile).
    std::map<std::string, std::set<std::string>> profiles;
    std::string naming;
    for (const std::string& line : log.lines()) {
        if (line.rfind("TargetName : ", 0) == 0) {
            naming = line.substr(13);
        } else if (line.rfind("detect profie : ", 0) == 0 || line == "default profie") {
            profiles[naming].insert(line);
        }
    }
    const std::map<std::string, std::set<std::string>> expected{{"Alpha:Feed", {"detect profie : Alpha:Feed"}},
                                                                {"Alpha:Main", {"default profie"}},
                                                                {"Beta:Tail", {"default profie"}}};
    EXPECT_EQ(profiles, expected);
    EXPECT_EQ(log.count("Loop Thread CPU set " + cpu + ","), 1U);
    // Not on standard output: "enable" logs to the syslog port only.
    EXPECT_EQ(testfile::occurrences(daemonOutput(), "default profie"), 0U);
    timerule::Attempts attempts("a stream on Feed's profile");
    while (attempts.next()) {
        const size_t started = log.count("start cycle=2000usec");
        std::string output;
        const auto status =
            playAttempt("Feed", {"--rate", "48000", "--format", "pcm16", "--frames", "24000"}, output, attempts);
        if (!status) {
            continue;
        }
        ASSERT_EQ(*status, 0) << output;
        EXPECT_EQ(log.count("start cycle=2000usec"), started + 1);
    }
}

}  // namespace
