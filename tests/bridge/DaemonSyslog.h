// The daemon's log arriving at a real syslog receiver: rsyslog listening on
// [::1]:19640 in the host namespace of a test's own, while the daemon runs
// under the driver stand-in. A failed test prints what the receiver wrote,
// the daemon's console, the emulator's output and the stand-in's journal.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Files.h"
#include "Loopback.h"
#include "Namespaces.h"
#include "Programs.h"
#include "TimeRule.h"
#include "foundation/Socket.h"
#include "testbed/driver/DriverStandin.h"

namespace daemonsyslog {

using namespace std::chrono_literals;
using testnet::Namespaces;

struct Entry {
    int facility = -1;
    int severity = -1;
    std::string text;
};

// "<facility> <severity> <datagram>" per line, as the receiver's template
// writes it; the datagram's 31-character header (priority, time, host) is
// cut off, so the text is the daemon's line as it logged it.
inline std::vector<Entry> entries(const std::string& log)
{
    std::vector<Entry> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        Entry e;
        std::istringstream l(line);
        l >> e.facility >> e.severity;
        std::getline(l, e.text);
        if (!e.text.empty() && e.text[0] == ' ') {
            e.text.erase(0, 1);
        }
        e.text = e.text.size() > 31 && e.text[0] == '<' ? e.text.substr(31) : e.text;
        out.push_back(e);
    }
    return out;
}

inline bool has(const std::vector<Entry>& log, int severity, const std::string& text)
{
    for (const Entry& e : log) {
        if (e.severity == severity && e.text == text) {
            return true;
        }
    }
    return false;
}

// rsyslog needs the package; each test has its namespaces and directory.
class DaemonSyslog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/sbin/rsyslogd", X_OK) != 0) {
            GTEST_SKIP() << "rsyslog is not installed";
        }
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_TRUE(dir.ok());
        log = dir / "received";
        driver = dir / "driver";
        std::filesystem::create_directory(driver);
    }
    void TearDown() override
    {
        daemon.stop();
        emulator.stop();
        receiver.stop();
        if (HasFailure()) {
            std::cout << "---- what rsyslog received\n" << testfile::read(log) << "---- the daemon's console\n"
                      << testfile::read(consoleFile()) << "---- the driver stand-in's journal\n"
                      << testfile::read(driver + "/" + testbed::kDriverJournalFile) << "---- the emulator's output\n"
                      << testfile::read(emulatorFile()) << std::flush;
        }
    }

    std::string consoleFile() const { return dir / "daemon.out"; }
    std::string emulatorFile() const { return dir / "emulator.out"; }

    // rsyslog on [::1]:19640 in the host namespace, writing each message as
    // "<facility> <severity> <datagram>" to `log`; control bytes arrive
    // escaped as "#ooo" (its default), so every message stays on one line.
    void startReceiver()
    {
        testfile::write(dir / "rsyslog.conf",
                        "global(workDirectory=\"" + dir.path() + "\")\nmodule(load=\"imudp\")\n"
                            + "input(type=\"imudp\" address=\"::1\" port=\"19640\")\n"
                            + "template(name=\"plain\" type=\"string\" "
                              "string=\"%syslogfacility% %syslogseverity% %rawmsg%\\n\")\n"
                            + "*.* action(type=\"omfile\" file=\"" + log + "\" template=\"plain\")\n");
        receiver = net.start(Namespaces::Host,
                             {"/usr/sbin/rsyslogd", "-n", "-f", dir / "rsyslog.conf", "-i", dir / "pid"});
        ASSERT_TRUE(receiver.started());
        // Until the receiver takes datagrams: a probe of our own, sent until it is written.
        const bool ready = net.inHost([&] {
            TIVRA::Socket probe;
            const std::string text = "<134>probe: ready";
            if (!probe.open(TIVRA::Socket::UDP_V6)) {
                return false;
            }
            return timerule::waitFor([&] {
                probe.sendToV6(TIVRA::BufferCS_const{reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                               testnet::loopback(19640), false);
                return testfile::read(log).find("ready") != std::string::npos;
            });
        });
        ASSERT_TRUE(ready) << "rsyslog took no datagram";
    }

    // The daemon under the stand-in, its console to a file.
    void startDaemon(const std::vector<std::string>& daemonArguments)
    {
        std::vector<std::string> argv{testprog::standin(), "--dir", driver, "--", testprog::daemon(),
                                      dir / "setting.inf"};
        argv.insert(argv.end(), daemonArguments.begin(), daemonArguments.end());
        daemon = net.start(Namespaces::Host, argv, consoleFile());
        ASSERT_TRUE(daemon.started());
    }

    // Once the receiver has the line, SIGTERM, and the daemon exits with 0.
    void stopAfter(const std::string& line)
    {
        ASSERT_TRUE(timerule::waitFor([&] { return testfile::read(log).find(line) != std::string::npos; }, 20s));
        ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
        const auto status = daemon.wait(20s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
    }

    Namespaces net;
    testfile::Scratch dir{"quorvin-syslog"};
    std::string log;
    std::string driver;
    // Last, so that they stop before the namespaces and the files go.
    testprog::Program receiver;
    testprog::Program emulator;
    testprog::Program daemon;
};

}  // namespace daemonsyslog
