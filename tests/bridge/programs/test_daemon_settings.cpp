// The daemon binary end to end with its settings file: a missing file, an
// interface that does not exist.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "DaemonRun.h"
#include "TimeRule.h"

using namespace daemonrun;

namespace {

class DaemonSettings : public DaemonRun {};

// Without a settings file the daemon runs on the defaults and logs nothing
// but the one warning that says so.
TEST_F(DaemonSettings, MissingFileRunsSilentlyOnTheDefaults)
{
    ASSERT_NO_FATAL_FAILURE(startEmulator());
    ASSERT_NO_FATAL_FAILURE(startDaemonWith(dir + "/none.inf"));
    ASSERT_TRUE(waitAttached(3));
    for (const auto& line : journal()) {
        if (line.request == "CREATE") {
            EXPECT_EQ(line.arg, kRingBytes);
        }
    }
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    const auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string warning =
        "Load Setting failed, running on the defaults : " + dir + "/none.inf : No such file or directory";
    EXPECT_EQ(log.size(), 1U);
    EXPECT_EQ(log.count(warning), 1U);
    EXPECT_EQ(daemonOutput(), warning + "\n");  // its standard error
}

// An interface that does not exist fails the start with status 1 and its
// lines, after INIT and with the final request.
TEST_F(DaemonSettings, UnknownInterfaceFailsTheStart)
{
    writeSettings("[global]\nDebug = enable\nInterface = nosuch0\n");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(timerule::waitFor([&] { return log.count("bridge.Start Err") == 1; }, 5s));
    EXPECT_EQ(log.count("Socket Err"), 1U);
    ASSERT_NO_FATAL_FAILURE(expectOnlyInitAndTheFinalRequest(false));
}

}  // namespace
