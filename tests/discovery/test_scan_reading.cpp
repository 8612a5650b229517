// The scan's reading of the found targets: the first exchanges sent to every
// target at once, a target's walks bounded and gone on with in the next
// reading, the targets a reading did not reach first in the next, a stop
// between exchanges, and crowds of targets that answer the search.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Crowd.h"
#include "FakeTarget.h"
#include "FreshNetwork.h"
#include "LogCapture.h"
#include "TimeRule.h"
#include "Windows.h"
#include "discovery/Answers.h"
#include "discovery/Find.h"

using namespace QUORVIN;
using fake::message;
using fake::Reply;
using fake::Seen;
using TIVRA::IPAddress;

namespace {

const Find::MODE kScanMode = static_cast<Find::MODE>(Find::MODE_PORT1 | Find::MODE_OPTION0);

std::vector<Reply> one(std::vector<uint8_t> bytes, int from = -1)
{
    return {Reply{std::move(bytes), from}};
}

TIVRA::Clock inSeconds(int64_t seconds)
{
    return timerule::clockNow() + TIVRA::Clock(seconds * TIVRA::Clock::SEC);
}

std::string text(const IPAddress& a)
{
    std::string s;
    a.get_str(s);
    return s;
}

bool isSinkAsk(const Receive& r)
{
    return r.getMessage() == PORT_REQ && (r.getOption0() != 0 || r.getOption1() != 0);
}

// A target with `sinks` sinks (its sink sockets), each named by its number,
// fed by the host; its sink asks answered after `slow`.
void serveTarget(fake::Target& target, uint16_t sinks, std::chrono::milliseconds slow = {},
                 std::function<void(uint16_t)> onSinkAsk = {})
{
    target.setHandler([&target, sinks, slow, onSinkAsk](const Seen& s) -> std::vector<Reply> {
        const Receive& r = s.request;
        if (s.socket != 0) {
            return one(message(NODEINFO_ANS, STATUS_OK, 1, 2, 3, 4));
        }
        const uint16_t n = r.getOption0();
        const uint16_t port = n >= 1 && n <= sinks ? target.sinkPort(n - 1U) : 0;
        switch (r.getMessage()) {
        case PORT_REQ:
            if (n == 0) {
                return one(message(PORT_ANS, STATUS_OK, sinks, 0, 0, 1));
            }
            if (onSinkAsk) {
                onSinkAsk(n);
            }
            if (slow.count() != 0) {
                timerule::sleepFor(slow);
            }
            return one(message(PORT_ANS, STATUS_OK, n, 0, port, 1, "out" + std::to_string(n)));
        case STATUS_REQ:
            return one(message(STATUS_ANS, STATUS_OK, n == 0 ? sinks : n, 1, port, 1));
        default:
            return one(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK));
        }
    });
}

// ---- the burst

// One request to each of several targets: every answer is taken by its
// source and identifier as sendAck would take it, and an answer from an
// address the request did not go to (another port of the same host)
// counts for nobody.
TEST(ScanReading, BurstTakesEachAnswerByItsSource)
{
    enum Does { Answers, Refuses, Echoes, AnswersFromAnotherPort, KeepsQuiet };
    struct Case {
        Does does;
        int result;
    };
    const std::vector<Case> cases{{Answers, 0}, {Refuses, 3}, {Echoes, 4}, {AnswersFromAnotherPort, 2}, {KeepsQuiet, 2}};
    std::vector<std::unique_ptr<fake::Target>> targets;
    std::vector<IPAddress> to;
    for (const Case& c : cases) {
        targets.push_back(std::make_unique<fake::Target>());
        ASSERT_TRUE(targets.back()->ok);
        to.push_back(targets.back()->address());
        targets.back()->setHandler([does = c.does](const Seen& s) -> std::vector<Reply> {
            switch (does) {
            case Answers:
                return one(message(PORT_ANS, STATUS_OK, 7));
            case Refuses:
                return one(message(PORT_ANS, 0, 7));
            case Echoes:
                return one(fake::bytesOf(s.request));
            case AnswersFromAnotherPort:
                return one(message(PORT_ANS, STATUS_OK, 7), fake::Target::kOther);
            case KeepsQuiet:
                return {};
            }
            return {};
        });
    }
    const Find::Setting setting = windows::patientHost("bridge");
    Find find(setting);
    ASSERT_TRUE(find.open());
    std::map<IPAddress, Find::Outcome> outcomes;
    ASSERT_TRUE(find.sendAckAll(to, Send(PORT_REQ, 0, 0, 0, 0, 1), PORT_ANS, outcomes));
    ASSERT_EQ(outcomes.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Find::Outcome& o = outcomes.at(to[i]);
        EXPECT_EQ(o.result, cases[i].result);
        EXPECT_EQ(targets[i]->count(PORT_REQ), 1U);
        if (o.result == 0 || o.result == 3) {
            EXPECT_EQ(o.answer.getOption0(), 7);
            EXPECT_LT(o.took.Comp(setting.answerWait), 0);
        }
        if (cases[i].does == KeepsQuiet) {
            EXPECT_EQ(o.took.picoseconds, setting.answerWait.picoseconds);
        }
    }
}

// ---- bounds and what goes on in the next reading

// A target whose walks take longer than its bound (twelve sinks, each ask
// answered after 150 ms, a bound of one second) is cut, said once, and read
// on where it stopped in the next readings: each sink number asked once in
// all, until its picture is whole. A target after it is read in every
// reading. Once it was read whole, a later reading that cuts it again still
// gives its picture.
TEST(ScanReading, CutTargetIsReadOnWhereItStoppedAndKeepsItsPictureMeanwhile)
{
    constexpr uint16_t kSinks = 12;
    testlog::start(6);
    // Alike, so that either may be the big one, which comes first.
    fake::Target first(kSinks);
    fake::Target second(kSinks);
    ASSERT_TRUE(first.ok && second.ok);
    const bool firstIsLower = first.address() < second.address();
    fake::Target& big = firstIsLower ? first : second;
    fake::Target& small = firstIsLower ? second : first;
    std::vector<std::atomic<unsigned>> asked(kSinks + 1);
    serveTarget(big, kSinks, std::chrono::milliseconds(150), [&](uint16_t n) { ++asked[n]; });
    serveTarget(small, 2);
    Find::Setting setting = windows::patientHost("bridge");
    setting.targetBound = TIVRA::Clock(1000 * TIVRA::Clock::MS);
    Find find(setting);
    ASSERT_TRUE(find.open());
    const std::map<IPAddress, Find::FindTargetSt> targets{{big.address(), {1, "Big"}}, {small.address(), {2, "Small"}}};
    const std::string cut = "Quorvin Find target holds the scan too long, read on in the next scan: " + text(big.address());
    const auto bigSinks = [&](const std::map<IPAddress, Find::TargetConnectInfo>& sinks) {
        size_t n = 0;
        for (uint16_t i = 0; i < kSinks; ++i) {
            n += sinks.count(big.sinkAddress(i));
        }
        return n;
    };
    std::map<IPAddress, Find::TargetConnectInfo> sinks;
    std::map<IPAddress, Find::TargetStatusInfo> statuses;
    ASSERT_EQ(find.readTargets(targets, kScanMode, inSeconds(60), {}, sinks, statuses), Find::ScanRead::Done);
    EXPECT_EQ(bigSinks(sinks), 0U);  // nothing whole yet
    EXPECT_EQ(sinks.count(small.sinkAddress(0)) + sinks.count(small.sinkAddress(1)), 2U);
    EXPECT_EQ(testlog::count(cut), 1U);
    size_t readings = 1;
    while (bigSinks(sinks) == 0 && readings < 20) {
        ++readings;
        ASSERT_EQ(find.readTargets(targets, kScanMode, inSeconds(60), {}, sinks, statuses), Find::ScanRead::Done);
        EXPECT_EQ(sinks.count(small.sinkAddress(0)) + sinks.count(small.sinkAddress(1)), 2U) << readings;
    }
    EXPECT_GE(readings, 2U);
    ASSERT_EQ(bigSinks(sinks), size_t{kSinks}) << "after " << readings << " readings";
    for (uint16_t n = 1; n <= kSinks; ++n) {
        EXPECT_EQ(asked[n].load(), 1U) << "sink " << n;
    }
    EXPECT_EQ(sinks.at(big.sinkAddress(kSinks - 1)).sinkName, "out" + std::to_string(kSinks));
    EXPECT_TRUE(sinks.at(big.sinkAddress(0)).multiport);
    for (uint16_t i = 0; i < kSinks; ++i) {
        EXPECT_EQ(statuses.count(big.sinkAddress(i)), 1U) << "entry " << i + 1;
    }
    EXPECT_EQ(testlog::count(cut), 1U);
    EXPECT_EQ(testlog::count("Quorvin Find target read whole over " + std::to_string(readings)
                             + " scans: " + text(big.address())),
              1U);
    // A new reading, cut again: the picture read whole stands meanwhile.
    ASSERT_EQ(find.readTargets(targets, kScanMode, inSeconds(60), {}, sinks, statuses), Find::ScanRead::Done);
    EXPECT_EQ(testlog::count(cut), 2U);
    EXPECT_EQ(bigSinks(sinks), size_t{kSinks});
    EXPECT_EQ(statuses.size(), size_t{kSinks} + 2);
}

// Three slow targets cannot all be walked before the reading's end: the
// first is cut at its bound, the second when the time is up, and the
// third not reached at all (and said so). The next reading walks the
// targets it did not reach first.
TEST(ScanReading, TargetsNotReachedGoFirstInTheNextReading)
{
    constexpr uint16_t kSinks = 20;
    testlog::start(6);
    std::vector<std::unique_ptr<fake::Target>> slow;
    std::map<IPAddress, Find::FindTargetSt> targets;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<fake::Target>(kSinks));
        ASSERT_TRUE(slow.back()->ok);
        serveTarget(*slow.back(), kSinks, std::chrono::milliseconds(200));
        targets[slow.back()->address()] = {};
    }
    Find::Setting setting = windows::patientHost("bridge");
    setting.targetBound = TIVRA::Clock(1000 * TIVRA::Clock::MS);
    Find find(setting);
    ASSERT_TRUE(find.open());
    std::map<IPAddress, Find::TargetConnectInfo> sinks;
    std::map<IPAddress, Find::TargetStatusInfo> statuses;
    // The first target's bound and a little more: every exchange that
    // starts must end by then, each wait being half a second.
    const TIVRA::Clock until = inSeconds(3);
    ASSERT_EQ(find.readTargets(targets, kScanMode, until, {}, sinks, statuses), Find::ScanRead::Done);
    std::vector<IPAddress> unreached;
    for (const auto& [address, found] : targets) {
        if (testlog::count("Quorvin Find target not reached in this scan: " + text(address)) == 1) {
            unreached.push_back(address);
        }
    }
    ASSERT_FALSE(unreached.empty());
    EXPECT_EQ(testlog::count("Quorvin Find scan time is up, left for the next scan: " + std::to_string(unreached.size())
                             + " targets"),
              1U);
    const IPAddress lowest = targets.begin()->first;
    EXPECT_NE(unreached.front(), lowest);  // the first in line was reached
    const timerule::Ns next = timerule::now();
    ASSERT_EQ(find.readTargets(targets, kScanMode, inSeconds(60), {}, sinks, statuses), Find::ScanRead::Done);
    IPAddress firstAsked;
    timerule::Ns firstAt = 0;
    for (const auto& target : slow) {
        for (const Seen& s : target->seen()) {
            if (s.at >= next && isSinkAsk(s.request) && (firstAt == 0 || s.at < firstAt)) {
                firstAt = s.at;
                firstAsked = target->address();
            }
        }
    }
    EXPECT_EQ(firstAsked, unreached.front()) << "the next reading began with " << text(firstAsked);
}

// A stop asked for in the middle of a walk ends the reading before its next
// exchange, with nothing given.
TEST(ScanReading, StopEndsTheReadingBeforeItsNextExchange)
{
    fake::Target target(20);
    ASSERT_TRUE(target.ok);
    std::atomic<unsigned> asks{0};
    serveTarget(target, 20, std::chrono::milliseconds(50), [&](uint16_t) { ++asks; });
    Find find(windows::patientHost("bridge"));
    ASSERT_TRUE(find.open());
    std::map<IPAddress, Find::TargetConnectInfo> sinks;
    std::map<IPAddress, Find::TargetStatusInfo> statuses;
    unsigned seenAtStop = 0;
    const auto stopped = [&] {
        if (asks.load() >= 3 && seenAtStop == 0) {
            seenAtStop = asks.load();
        }
        return seenAtStop != 0;
    };
    EXPECT_EQ(find.readTargets({{target.address(), {}}}, kScanMode, inSeconds(60), stopped, sinks, statuses),
              Find::ScanRead::Stopped);
    EXPECT_EQ(asks.load(), seenAtStop);
    EXPECT_TRUE(sinks.empty());
    EXPECT_TRUE(statuses.empty());
}

// ---- crowds on the link

// The crowd's targets answer the search from fd00::1:N; the search itself
// asks a target on ::1, whose answer is the signal for them.
class Crowds : public ::testing::Test {
protected:
    // Runs f in a network of its own.
    template <typename F>
    void inNetwork(F f)
    {
        std::thread([&] {
            ASSERT_TRUE(testnet::enterFreshNetwork());
            f();
        }).join();
    }
    static Find::Setting setting()
    {
        Find::Setting s = windows::patientHost("bridge");
        s.useLoopback = true;
        return s;
    }
};

// 300 addresses that answer the search and nothing else, and one real
// target among them: the silent ones are asked only in the bursts (the
// search's announcement, then the walks' announcement, sink count and
// second announcement, after which they are given up, so no status count),
// and the real one is read whole.
TEST_F(Crowds, SilentAnswerersAreAskedOnlyInTheBurstsAndTheRealTargetIsRead)
{
    constexpr size_t kSilent = 300;
    inNetwork([&] {
        crowd::Crowd silent(kSilent, TARGET_PORT, [](size_t, const Receive&) {
            return std::vector<std::vector<uint8_t>>{};
        });
        ASSERT_TRUE(silent.ok());
        fake::Target real(2, TARGET_PORT);
        ASSERT_TRUE(real.ok);
        real.setHandler([&](const Seen& s) -> std::vector<Reply> {
            if (s.request.getMessage() == FIND_REQ) {
                silent.answerSearch(fake::message64(FIND_ANS, STATUS_OK, 0x77, "silent"), s.from);
                return one(fake::message64(FIND_ANS, STATUS_OK, 0x55, "real"));
            }
            const Receive& r = s.request;
            if (s.socket != 0) {
                return one(message(NODEINFO_ANS, STATUS_OK, 1, 2, 3, 4));
            }
            const uint16_t n = r.getOption0();
            const uint16_t port = n == 1 || n == 2 ? real.sinkPort(n - 1U) : 0;
            if (r.getMessage() == PORT_REQ) {
                return one(message(PORT_ANS, STATUS_OK, n == 0 ? 2 : n, 0, port, 1, "out"));
            }
            if (r.getMessage() == STATUS_REQ) {
                return one(message(STATUS_ANS, STATUS_OK, n == 0 ? 2 : n, 1, port, 1));
            }
            return one(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK));
        });
        Find find(setting());
        ASSERT_TRUE(find.open());
        std::map<IPAddress, Find::FindTargetSt> targets;
        ASSERT_TRUE(find.findTarget(targets));
        ASSERT_EQ(targets.size(), kSilent + 1);
        std::map<IPAddress, Find::TargetConnectInfo> sinks;
        std::map<IPAddress, Find::TargetStatusInfo> statuses;
        ASSERT_EQ(find.readTargets(targets, kScanMode, inSeconds(60), {}, sinks, statuses), Find::ScanRead::Done);
        EXPECT_EQ(sinks.size(), 2U);
        EXPECT_EQ(statuses.size(), 2U);
        EXPECT_EQ(sinks.count(real.sinkAddress(0)) + sinks.count(real.sinkAddress(1)), 2U);
        const std::map<MessageID, size_t> bursts{{NOTISNAME_REQ, 3}, {PORT_REQ, 1}};
        size_t asExpected = 0;
        for (size_t i = 0; i < kSilent; ++i) {
            asExpected += silent.askedOf(i) == bursts ? 1 : 0;
        }
        EXPECT_EQ(asExpected, kSilent);
        EXPECT_EQ(silent.count(SIZE_MAX, STATUS_REQ), 0U);
        EXPECT_EQ(silent.count(SIZE_MAX, SINKOUT_REQ), 0U);
    });
}

// Every target that answers is walked, also a thousand (a host with two
// interfaces on one link sees each target twice, and a crowd of any
// number must not hide one): each with one sink is listed.
TEST_F(Crowds, EveryTargetThatAnswersIsWalked)
{
    constexpr size_t kTargets = 1000;
    inNetwork([&] {
        crowd::Crowd targets(kTargets, TARGET_PORT, [](size_t, const Receive& r) {
            std::vector<std::vector<uint8_t>> out;
            const uint16_t n = r.getOption0();
            switch (r.getMessage()) {
            case PORT_REQ:
                // The one sink answers at the target's own port.
                out.push_back(message(PORT_ANS, STATUS_OK, 1, 0, n == 0 ? 0 : TARGET_PORT, 1, "out"));
                break;
            case STATUS_REQ:
                out.push_back(message(STATUS_ANS, STATUS_OK, 1, 1, TARGET_PORT, 1));
                break;
            default:
                out.push_back(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK));
            }
            return out;
        });
        ASSERT_TRUE(targets.ok());
        fake::Target signal(0, TARGET_PORT);
        ASSERT_TRUE(signal.ok);
        signal.setHandler([&](const Seen& s) -> std::vector<Reply> {
            if (s.request.getMessage() == FIND_REQ) {
                targets.answerSearch(fake::message64(FIND_ANS, STATUS_OK, 0x77, "one"), s.from);
            }
            return {};
        });
        Find find(setting());
        ASSERT_TRUE(find.open());
        std::map<IPAddress, Find::FindTargetSt> found;
        ASSERT_TRUE(find.findTarget(found));
        ASSERT_EQ(found.size(), kTargets);
        std::map<IPAddress, Find::TargetConnectInfo> sinks;
        std::map<IPAddress, Find::TargetStatusInfo> statuses;
        ASSERT_EQ(find.readTargets(found, kScanMode, inSeconds(120), {}, sinks, statuses), Find::ScanRead::Done);
        EXPECT_EQ(sinks.size(), kTargets);
        EXPECT_EQ(statuses.size(), kTargets);
        for (size_t i = 0; i < kTargets; ++i) {
            if (sinks.count(targets.address(i)) == 0) {
                ADD_FAILURE() << "target " << i << " not listed";
                break;
            }
        }
    });
}

// What the search keeps is bounded by bytes: answers with long names (60 kB
// each) from a hundred addresses fill the 4 MiB, the rest are left, and that
// is said once.
TEST_F(Crowds, SearchKeepsAnswersUpToItsBytes)
{
    constexpr size_t kAnswerers = 100;
    testlog::start(4);
    inNetwork([&] {
        crowd::Crowd big(kAnswerers, TARGET_PORT, [](size_t, const Receive&) {
            return std::vector<std::vector<uint8_t>>{};
        });
        ASSERT_TRUE(big.ok());
        fake::Target signal(0, TARGET_PORT);
        ASSERT_TRUE(signal.ok);
        const std::vector<uint8_t> answer = fake::message64(FIND_ANS, STATUS_OK, 0x77, std::string(60000, 'n'));
        signal.setHandler([&](const Seen& s) -> std::vector<Reply> {
            if (s.request.getMessage() == FIND_REQ) {
                big.answerSearch(answer, s.from);
            }
            return {};
        });
        Find find(setting());
        ASSERT_TRUE(find.open());
        std::map<IPAddress, Receive> answers;
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(find.sendMulti(Send(FIND_REQ, 0), FIND_ANS, answers));
        }
        size_t bytes = 0;
        for (const auto& [source, got] : answers) {
            bytes += got.size();
        }
        EXPECT_LE(bytes, size_t{4} * 1024 * 1024);
        EXPECT_EQ(answers.size(), size_t{4} * 1024 * 1024 / answer.size());
        EXPECT_EQ(testlog::startingWith("Quorvin Find search answers over the limit, the rest left for this search: ").size(),
                  1U);
    });
}

}  // namespace
