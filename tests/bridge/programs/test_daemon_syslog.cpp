// The daemon's start-up lines at a real syslog receiver: rsyslog listening
// on [::1]:19640 in the host namespace of a test's own while the daemon
// starts under the driver stand-in and is stopped again.
#include <gtest/gtest.h>

#include <string>

#include "DaemonSyslog.h"
#include "Files.h"

using namespace daemonsyslog;

namespace {

TEST_F(DaemonSyslog, StartUpLinesReachARealReceiver)
{
    testfile::write(dir / "setting.inf", "[global]\nDebug = enable\nInterface = " + std::string(Namespaces::kHostLink)
                                             + "\nperiodMax = 16\n");
    ASSERT_NO_FATAL_FAILURE(startReceiver());
    ASSERT_NO_FATAL_FAILURE(startDaemon({"Room"}));
    ASSERT_NO_FATAL_FAILURE(stopAfter("Find::open 1"));

    const auto received = entries(testfile::read(log));
    size_t fromDaemon = 0;
    for (const Entry& e : received) {
        if (e.text.find("probe") != std::string::npos || e.text.find("rsyslogd") != std::string::npos) {
            continue;
        }
        ++fromDaemon;
        EXPECT_EQ(e.facility, 16) << e.text;
        EXPECT_GE(e.severity, 3) << e.text;
        EXPECT_LE(e.severity, 6) << e.text;  // "enable": info and above
    }
    EXPECT_GT(fromDaemon, 10U);
    EXPECT_TRUE(has(received, 6, "Load Setting : " + dir / "setting.inf"));
    EXPECT_TRUE(has(received, 5, "Setting: periodMax      : 16"));
    EXPECT_TRUE(has(received, 5, "Setting: InfCycleTime              : 1000"));
    EXPECT_TRUE(has(received, 6,
                    "much interface " + std::string(Namespaces::kHostLink) + " fe80::1 ifno:"
                        + std::to_string(net.linkIndex(Namespaces::Host))));
    EXPECT_TRUE(has(received, 6, "SCAN Target interval"));
}

}  // namespace
