// The daemon's start-up failures, run as the real program: each ends it at
// once with exit status 1 and its log lines, and leaves nothing with the
// driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "FreshNetwork.h"
#include "Loopback.h"
#include "Programs.h"
#include "StandinRun.h"
#include "foundation/Socket.h"

namespace {

struct StartCase {
    const char* name;
    bool underStandin;
    std::vector<std::string> standinOptions;
    std::string interfaces;
    std::vector<std::string> lines;  // in the daemon's output, in this order
};

class DaemonStartUp : public ::testing::TestWithParam<StartCase> {};

TEST_P(DaemonStartUp, FailsWithStatusOne)
{
    const StartCase& c = GetParam();
    testfile::Scratch dir("quorvin-startup");
    ASSERT_TRUE(dir.ok());
    testfile::write(dir / "setting.inf", "[global]\nDebug = enable\nInterface = " + c.interfaces + "\n");
    std::filesystem::create_directory(dir / "driver");
    const std::vector<std::string> argv =
        standin::daemonArgv(dir / "setting.inf", c.underStandin, dir / "driver", c.standinOptions);
    std::string output;
    std::string console;
    int status = -1;
    // A network of its own (no interface the test does not make), where the
    // test takes the daemon's syslog datagrams: its console copy is not
    // flushed at exit, the datagrams go out with each line.
    std::thread([&] {
        ASSERT_TRUE(testnet::enterFreshNetwork());
        TIVRA::Socket log;
        TIVRA::IPAddress at = testnet::loopback(19640);
        ASSERT_TRUE(log.open(TIVRA::Socket::UDP_V6) && log.bindV6(at));
        status = testprog::run(argv, &console);
        TIVRA::Buffer datagram;
        TIVRA::IPAddress from;
        while (log.wait() == TIVRA::Socket::WaitReady && log.receiveFromV6(datagram, from)) {
            if (datagram.size() > 31) {
                output.append(reinterpret_cast<const char*>(datagram.data()) + 31, datagram.size() - 31);
                output += "\n";
            }
        }
    }).join();
    // What the daemon logged, and its console and the stand-in's, on failure.
    SCOPED_TRACE("the daemon's syslog datagrams:\n" + output + "its console and the stand-in's:\n" + console);
    EXPECT_EQ(status, 1);
    size_t at = 0;
    for (const std::string& line : c.lines) {
        const size_t found = output.find(line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found + line.size();
    }
    if (c.underStandin) {
        const auto journal = testbed::readJournal(dir / "driver");
        EXPECT_EQ(standin::count(journal, "CREATE"), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, DaemonStartUp,
    ::testing::Values(StartCase{"NoControlNode", false, {}, "", {"meme open error Err", "bridge.Initial Err"}},
                      StartCase{"InitRefused", true, {"--fail-init"}, "", {"bridge.Initial Err"}},
                      StartCase{"UnknownInterface", true, {}, "qnowhere0",
                                {"not much interface qnowhere0", "Socket Err", "bridge.Start Err"}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
