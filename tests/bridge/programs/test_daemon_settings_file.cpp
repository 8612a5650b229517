// A settings file the daemon cannot load (missing, a directory, an option
// given as the path by mistake): it says so once, on standard error and as
// one syslog warning naming the path and the reason, and otherwise runs as
// before on the defaults: silent, it finds the targets, makes their cards
// and stops cleanly on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "DaemonRun.h"
#include "Files.h"
#include "TimeRule.h"

using namespace daemonrun;

namespace {

struct Unloadable {
    const char* name;
    std::string path;  // "<dir>" stands for the fixture's directory
    const char* reason;
};

void PrintTo(const Unloadable& c, std::ostream* os)
{
    *os << c.name;
}

class DaemonSettingsFile : public DaemonRun, public ::testing::WithParamInterface<Unloadable> {
protected:
    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "---- daemon's standard error\n"
                      << testfile::read(errorFile()) << "---- syslog datagrams: " << log.size() << "\n";
        }
        DaemonRun::TearDown();
    }

    std::string errorFile() const { return dir + "/daemon.err"; }

    // The daemon under the stand-in, its standard error to a file of its own.
    void startWithSettings(const std::string& path)
    {
        daemon = startLogged(Side::Host,
                             {testprog::standin(), "--dir", standinDir, "--", "sh", "-c",
                              "exec \"$0\" \"$1\" 2>" + errorFile(), testprog::daemon(), path},
                             daemonFile());
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(events.open(standinDir, 10s));
    }
};

TEST_P(DaemonSettingsFile, WarnsOnceAndRunsOnTheDefaults)
{
    const Unloadable& c = GetParam();
    std::string path = c.path;
    if (path.rfind("<dir>", 0) == 0) {
        path = dir + path.substr(5);
    }
    const std::string warning = "Load Setting failed, running on the defaults : " + path + " : " + c.reason;
    ASSERT_NO_FATAL_FAILURE(startEmulator());
    ASSERT_NO_FATAL_FAILURE(startWithSettings(path));
    // A search the machine made miss is repeated at the next scan.
    ASSERT_TRUE(waitAttached(3, timerule::scans(1)));
    for (const auto& line : journal()) {
        if (line.request == "CREATE") {
            EXPECT_EQ(line.arg, kRingBytes);  // the default card limits
        }
    }
    EXPECT_EQ(testfile::read(errorFile()), warning + "\n");
    EXPECT_EQ(log.count(warning), 1U);
    EXPECT_EQ(log.size(), 1U);

    ASSERT_EQ(::kill(daemon.pid(), SIGINT), 0);
    const auto status = daemon.wait(timerule::scans(1));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const auto journal = this->journal();
    EXPECT_EQ(standin::count(journal, "CREATE"), 3U);
    for (const auto& line : journal) {
        if (line.request == "CREATE") {
            size_t removed = 0;
            for (const auto& l : journal) {
                removed += l.request == "REMOVE" && l.card == static_cast<int>(line.result) && l.hostStatus ? 1 : 0;
            }
            EXPECT_EQ(removed, 1U) << "card " << line.result;
        }
    }
    // Nothing else, on either way out.
    EXPECT_EQ(log.size(), 1U);
    EXPECT_EQ(daemonOutput(), "");
    EXPECT_EQ(testfile::read(errorFile()), warning + "\n");
}

INSTANTIATE_TEST_SUITE_P(Bridge, DaemonSettingsFile,
                         ::testing::Values(Unloadable{"Missing", "<dir>/none.inf", "No such file or directory"},
                                           Unloadable{"HelpGivenAsPath", "--help", "No such file or directory"},
                                           Unloadable{"Directory", "<dir>", "Is a directory"}),
                         [](const ::testing::TestParamInfo<Unloadable>& info) { return std::string(info.param.name); });

}  // namespace
