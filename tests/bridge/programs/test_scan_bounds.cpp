// The daemon binary's scan under targets that would hold it: one whose walk
// takes longer than its bound keeps its cards while it is read over several
// scans, targets a scan did not reach go first in the next, and a stop
// signal in the middle of a long scan ends the daemon at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonRun.h"
#include "TimeRule.h"

using namespace daemonrun;
using standin::count;

namespace {

// The walk numbers a target's sinks this far; its sinks stand at the end.
constexpr unsigned kNumbers = 300;

// A target at fe80::(2 + n) whose count says kNumbers, with no bitmap, so
// that every number is asked; its sinks have the last numbers.
std::string slowTarget(unsigned n, const std::vector<std::string>& sinks, const std::string& portBehaviour = {})
{
    std::ostringstream out;
    out << "[target]\nname = Slow" << n << "\naddress = fe80::" << 2 + n << "%" << testnet::Namespaces::kTargetLink
        << "\nsinkCount = " << kNumbers << "\nbitmapBytes = 0\n";
    if (!portBehaviour.empty()) {
        out << "behaviour.PORT_REQ = " << portBehaviour << "\n";
    }
    for (size_t i = 0; i < sinks.size(); ++i) {
        out << "[port." << kNumbers - sinks.size() + 1 + i << "]\nsink = " << i << "\n";
    }
    for (size_t i = 0; i < sinks.size(); ++i) {
        out << "[sink." << i << "]\nname = " << sinks[i] << "\n";
    }
    return out.str();
}

// One request line of the emulator's output, as far as these tests read it.
struct Asked {
    int target = -1;  // K of "[K] ", 0 when it runs one target (no prefix)
    bool find = false;
    bool sinkAsk = false;    // PORT_REQ for a sink number
    bool countAsk = false;   // PORT_REQ count form
    unsigned number = 0;
};

Asked parse(const std::string& line)
{
    Asked a;
    const bool tagged = !line.empty() && line[0] == '[';
    if (line.find(tagged ? "] discovery #" : "discovery #") != (tagged ? line.find(']') : 0)) {
        return a;
    }
    a.target = tagged ? std::atoi(line.c_str() + 1) : 0;
    a.find = line.find(" FIND_REQ(0) ") != std::string::npos;
    const size_t option = line.find(" option 0x");
    if (line.find(" PORT_REQ(2) ") != std::string::npos && option != std::string::npos) {
        a.number = static_cast<unsigned>(std::stoul(line.substr(option + 10, 16), nullptr, 16) & 0xFFFF);
        a.sinkAsk = a.number != 0;
        a.countAsk = a.number == 0;
    }
    return a;
}

// The emulator's requests by scan: a run of search requests opens a scan.
struct Scans {
    struct One {
        std::set<int> counted;     // asked for their count
        std::vector<int> walked;   // sink asks, in order
    };
    std::vector<One> scans;

    explicit Scans(const std::string& output)
    {
        std::istringstream in(output);
        bool lastWasFind = false;
        for (std::string line; std::getline(in, line);) {
            const Asked a = parse(line);
            if (a.target < 0) {
                continue;
            }
            if (a.find && !lastWasFind) {
                scans.emplace_back();
            }
            lastWasFind = a.find;
            if (scans.empty()) {
                continue;
            }
            if (a.countAsk) {
                scans.back().counted.insert(a.target);
            }
            if (a.sinkAsk) {
                scans.back().walked.push_back(a.target);
            }
        }
    }
    // Targets asked for their count but not for a sink in scan s.
    std::set<int> unreached(size_t s) const
    {
        std::set<int> out = scans[s].counted;
        for (const int t : scans[s].walked) {
            out.erase(t);
        }
        return out;
    }
};

class ScanBounds : public DaemonRun {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DaemonRun::SetUp());
        ASSERT_TRUE(net.addTargetAddress(2));
        ASSERT_TRUE(net.addTargetAddress(3));
    }


    // The emulator with these targets, taking commands on the control pipe.
    void startTargets(const std::vector<std::string>& configs)
    {
        std::vector<std::string> argv{testprog::emulator()};
        for (size_t i = 0; i < configs.size(); ++i) {
            const std::string file = dir + "/target" + std::to_string(i) + ".inf";
            std::ofstream(file) << configs[i];
            argv.insert(argv.end(), {"--config", file});
        }
        argv.insert(argv.end(), {"--control", controlPipe()});
        const size_t ready = testfile::occurrences(emulatorOutput(), "ready\n");
        emulator = startLogged(testnet::Namespaces::Target, argv, emulatorFile());
        ASSERT_TRUE(emulator.started());
        ASSERT_TRUE(waitEmulator("ready\n", ready + 1, 10s)) << emulatorOutput();
    }


    size_t sinkAsks() const
    {
        size_t n = 0;
        std::istringstream in(emulatorOutput());
        for (std::string line; std::getline(in, line);) {
            n += parse(line).sinkAsk ? 1 : 0;
        }
        return n;
    }
};

// A target read whole at the first scan turns slow (60 ms an answer, with
// its two sinks at numbers 299 and 300): its walk now takes 18 s, past its
// bound of 10 s. It is cut once, said once, and read on where it stopped in
// the next scan; meanwhile its cards stay as they are, with no scan of
// grace counted against them.
//
// A scan of grace counted all the same can also come of the daemon's fixed
// windows (a search round of 30 ms, an answer wait of 100 ms) that a pause
// of the machine outlasted: that is judged by the pauses recorded while the
// target was slow. A card removed, or the walk not read whole, never is.
TEST_F(ScanBounds, CutWalkKeepsTheCardsAndIsReadOnInTheNextScan)
{
    const std::string target = "fe80::2,19642";
    timerule::Attempts attempts("the cut target's cards kept without a scan of grace");
    while (attempts.next()) {
        const size_t misses = log.count("Scan Mis 3 ") + log.count("Scan Mis 4 ");
        const size_t cuts = log.count("Quorvin Find target holds the scan too long, read on in the next scan: " + target);
        const size_t wholes = log.count("Quorvin Find target read whole over ");
        std::filesystem::remove_all(standinDir);
        std::filesystem::create_directory(standinDir);
        ASSERT_NO_FATAL_FAILURE(startTargets({slowTarget(0, {"Main", "Side"})}));
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_TRUE(waitAttached(2, timerule::scans(1))) << daemonOutput();
        ASSERT_EQ(log.count("Quorvin Find target read whole over "), wholes);
        ASSERT_NO_FATAL_FAILURE(command("discovery 0 PORT_REQ=delay=60ms"));
        const timerule::Ns slow = timerule::now();
        ASSERT_TRUE(timerule::waitFor([&] { return log.count("Quorvin Find target read whole over ") > wholes; },
                                      timerule::scans(4)))
            << daemonOutput();
        const timerule::Ns whole = timerule::now();
        EXPECT_EQ(log.count("Quorvin Find target holds the scan too long, read on in the next scan: " + target),
                  cuts + 1);
        EXPECT_EQ(log.count("lost node:"), 0U);
        EXPECT_EQ(attachedCards(), 2U);
        const auto journal = this->journal();
        EXPECT_EQ(count(journal, "CREATE"), 2U);
        EXPECT_EQ(count(journal, "REMOVE"), 0U);
        const size_t graces = log.count("Scan Mis 3 ") + log.count("Scan Mis 4 ") - misses;
        attempts.deadline(graces == 0, std::to_string(graces) + " scans of grace counted", slow, whole);
        daemon.stop();
        emulator.stop();
    }
}

// Four slow targets (60 ms an answer, 300 numbers each) cannot all be
// walked in one scan: the first two are cut at their bound of 10 s, the
// scan's reading ends at its own bound, and a target it did not reach is
// the first one walked in the next scan.
//
// That scan finds it only when its search and first exchanges (windows of
// 30 and 100 ms) were not outlasted by a pause of the machine: another
// target walked first is judged by the pauses recorded meanwhile.
TEST_F(ScanBounds, TargetsNotReachedGoFirstInTheNextScan)
{
    std::vector<std::string> targets;
    for (unsigned n = 0; n < 4; ++n) {
        targets.push_back(slowTarget(n, {"Out" + std::to_string(n)}, "delay=60ms"));
    }
    timerule::Attempts attempts("the target a scan did not reach walked first in the next");
    while (attempts.next()) {
        const size_t before = Scans(emulatorOutput()).scans.size();
        const size_t saidLeft = log.count("Quorvin Find scan time is up, left for the next scan: ");
        std::filesystem::remove_all(standinDir);
        std::filesystem::create_directory(standinDir);
        ASSERT_NO_FATAL_FAILURE(startTargets(targets));
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        const timerule::Ns started = timerule::now();
        // A scan that left targets unreached, and a sink ask of the scan after it.
        size_t left = 0;
        std::set<int> unreached;
        int first = -1;
        const bool seen = timerule::waitFor(
            [&] {
                const Scans s(emulatorOutput());
                for (size_t i = before; i + 1 < s.scans.size(); ++i) {
                    if (!s.unreached(i).empty() && !s.scans[i + 1].walked.empty()) {
                        left = i - before;
                        unreached = s.unreached(i);
                        first = s.scans[i + 1].walked.front();
                        return true;
                    }
                }
                return false;
            },
            timerule::scans(3));
        ASSERT_TRUE(seen) << "no scan left a target unreached and was followed by another\n" << daemonOutput();
        EXPECT_GT(log.count("Quorvin Find scan time is up, left for the next scan: "), saidLeft);
        attempts.deadline(first == *unreached.begin(),
                          "scan " + std::to_string(left + 2) + " began with target " + std::to_string(first)
                              + ", not " + std::to_string(*unreached.begin()),
                          started, timerule::now());
        daemon.stop();
        emulator.stop();
    }
}

// SIGINT or SIGHUP in the middle of a scan whose walk takes seconds (a
// target answering every sink ask in 45 ms, 300 numbers) ends the daemon
// with status 0 within 2 s. What can explain a miss is a pause of the
// machine of a second or more, far longer than any seen here; a shorter one
// does not excuse it.
TEST_F(ScanBounds, StopSignalInALongScanEndsTheDaemonWithinTwoSeconds)
{
    ASSERT_NO_FATAL_FAILURE(startTargets({slowTarget(0, {"Main"}, "delay=45ms")}));
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        timerule::Attempts attempts(std::string("the daemon ends within 2 s of ") + strsignal(signal));
        while (attempts.next()) {
            std::filesystem::remove_all(standinDir);
            std::filesystem::create_directory(standinDir);
            const size_t before = sinkAsks();
            ASSERT_NO_FATAL_FAILURE(startDaemon());
            // Well into the walk, which has seconds to go.
            ASSERT_TRUE(timerule::waitFor([&] { return sinkAsks() >= before + 10; }, timerule::scans(1)))
                << daemonOutput();
            ASSERT_EQ(::kill(daemon.pid(), signal), 0);
            const timerule::Ns sent = timerule::now();
            const auto status = daemon.wait(30s);
            const timerule::Ns ended = timerule::now();
            ASSERT_TRUE(status) << daemonOutput();
            EXPECT_EQ(*status, 0);
            EXPECT_LT(sinkAsks(), before + kNumbers) << "the walk went to its end";
            attempts.deadline(ended - sent < 2'000'000'000,
                              "the daemon ended " + std::to_string(timerule::ms(ended - sent)) + " ms after the signal",
                              sent, ended, std::chrono::milliseconds(1000));
            const auto journal = this->journal();
            ASSERT_FALSE(journal.empty());
            EXPECT_EQ(journal.back().request, "REMOVE");
            EXPECT_EQ(journal.back().card, 0);
        }
    }
}

}  // namespace
