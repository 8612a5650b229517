// With "Debug = stdout" the daemon's console copy of its log is complete
// even when it ends at once: a start-up that fails prints every line it
// logged, the reason last, before the process is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "FreshNetwork.h"
#include "Programs.h"
#include "StandinRun.h"
#include "foundation/Socket.h"

namespace {

struct FailedStart {
    const char* name;
    bool underStandin;
    std::vector<std::string> standinOptions;
    std::string interfaces;
    std::vector<std::string> last;  // the lines the console must end with
};

void PrintTo(const FailedStart& c, std::ostream* os)
{
    *os << c.name;
}

class DaemonConsole : public ::testing::TestWithParam<FailedStart> {};

// The message part of a syslog datagram ("<PRI>" and 26 characters of stamp
// and host field before it).
std::string messageOf(const std::string& datagram)
{
    const size_t close = datagram.find('>');
    return close == std::string::npos || datagram.size() < close + 27 ? std::string() : datagram.substr(close + 27);
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_P(DaemonConsole, FailedStartPrintsEveryLineItLogged)
{
    const FailedStart& c = GetParam();
    testfile::Scratch dir("quorvin-console");
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(testfile::write(dir / "setting.inf", "[global]\nDebug = stdout\nInterface = " + c.interfaces + "\n"));
    std::filesystem::create_directory(dir / "driver");
    const std::vector<std::string> argv =
        standin::daemonArgv(dir / "setting.inf", c.underStandin, dir / "driver", c.standinOptions);

    std::string console;
    std::vector<std::string> logged;
    int status = -1;
    // A network of its own, where the test takes the daemon's syslog
    // datagrams: what it logged, to hold its console against.
    std::thread([&] {
        ASSERT_TRUE(testnet::enterFreshNetwork());
        TIVRA::Socket log;
        TIVRA::IPAddress at;
        at.addr[15] = 1;
        at.setPort(19640);
        ASSERT_TRUE(log.open(TIVRA::Socket::UDP_V6) && log.bindV6(at));
        status = testprog::run(argv, &console);
        TIVRA::Buffer datagram;
        TIVRA::IPAddress from;
        while (log.wait() == TIVRA::Socket::WaitReady && log.receiveFromV6(datagram, from)) {
            logged.push_back(messageOf(std::string(reinterpret_cast<const char*>(datagram.data()), datagram.size())));
        }
    }).join();
    ASSERT_FALSE(HasFatalFailure());
    // What the daemon showed, for every failure below.
    std::string seen = "---- console\n" + console + "---- syslog datagrams\n";
    for (const std::string& line : logged) {
        seen += line + "\n";
    }
    EXPECT_EQ(status, 1) << seen;

    // Every line logged is on the console, in the order logged; only the
    // stand-in's own lines may come between.
    const std::vector<std::string> printed = linesOf(console);
    size_t at = 0;
    for (const std::string& line : logged) {
        while (at < printed.size() && printed[at] != line) {
            ++at;
        }
        ASSERT_LT(at, printed.size()) << "not on the console: " << line << "\n" << seen;
        ++at;
    }
    ASSERT_GE(logged.size(), c.last.size()) << seen;
    EXPECT_EQ(std::vector<std::string>(logged.end() - static_cast<long>(c.last.size()), logged.end()), c.last) << seen;
    EXPECT_EQ(logged.front(), "debug : stdout") << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, DaemonConsole,
    ::testing::Values(FailedStart{"NoControlNode", false, {}, "", {"meme open error Err", "bridge.Initial Err"}},
                      FailedStart{"InitRefused", true, {"--fail-init"}, "", {"bridge.Initial Err"}},
                      FailedStart{"UnknownInterface",
                                  true,
                                  {},
                                  "qnowhere0",
                                  {"not much interface qnowhere0", "Socket Err", "bridge.Start Err"}}),
    [](const ::testing::TestParamInfo<FailedStart>& info) { return std::string(info.param.name); });

}  // namespace
