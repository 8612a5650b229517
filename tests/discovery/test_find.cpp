// The discovery exchanges against scripted targets on ::1: the request
// exchange and its results, the sink and status queries, the announcement,
// and the rules that keep a late, foreign, flooding or silent peer from
// steering or holding the scan.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Crowd.h"
#include "FakeTarget.h"
#include "Files.h"
#include "FreshNetwork.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "TimeRule.h"
#include "Windows.h"
#include "discovery/Answers.h"
#include "discovery/AnswerCost.h"
#include "discovery/Find.h"

using namespace QUORVIN;
using fake::message;
using fake::Reply;
using fake::Seen;
using TIVRA::IPAddress;

namespace {

// Windows no pause of the machine outlasts: the tests that expect an answer.
Find::Setting defaults()
{
    return windows::patientHost("bridge");
}

// The library's own windows (a 100 ms answer wait): for the tests of a
// time-out or a silent peer, and of the give-up rules, whose arithmetic
// they are.
Find::Setting timed()
{
    Find::Setting s;
    s.acceptId = 0;
    s.hostName = "bridge";
    return s;
}

// A wait of `ms` milliseconds for each answer.
Find::Setting waiting(int64_t ms)
{
    Find::Setting s = timed();
    s.answerWait = TIVRA::Clock(ms * TIVRA::Clock::MS);
    return s;
}

std::vector<Reply> none()
{
    return {};
}

std::vector<Reply> one(std::vector<uint8_t> bytes, int from = -1)
{
    return {Reply{std::move(bytes), from}};
}

// Mode the scan uses, and the one that asks no node information.
const Find::MODE kScanMode = static_cast<Find::MODE>(Find::MODE_PORT1 | Find::MODE_OPTION0);
const Find::MODE kNoNodeInfo = static_cast<Find::MODE>(Find::MODE_PORT1 | Find::MODE_PORT4 | Find::MODE_OPTION0);

bool isCountForm(const Receive& r)
{
    return r.getMessage() == PORT_REQ && r.getOption0() == 0 && r.getOption1() == 0;
}

// ---- the request exchange

struct AckCase {
    const char* name;
    // What the target sends for the request.
    std::function<std::vector<Reply>(const Seen&)> reply;
    int result;
    bool answerKept;
};

class SendAck : public ::testing::TestWithParam<AckCase> {};

TEST_P(SendAck, ResultFollowsWhatCameFromWhere)
{
    const AckCase& c = GetParam();
    fake::Target target;
    ASSERT_TRUE(target.ok);
    target.setHandler(c.reply);
    // An exchange that a datagram ends has a window no pause outlasts; one
    // that ends in a time-out has the library's, which is its point.
    Find find(c.result == 2 ? timed() : defaults());
    ASSERT_TRUE(find.open());
    Receive answer;
    const int r = find.sendAck(target.address(), Send(PORT_REQ, 0, 0, 0, 0, 1), PORT_ANS, answer, true);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(static_cast<bool>(answer), c.answerKept);
}

const std::vector<uint8_t> kOk = message(PORT_ANS, STATUS_OK, 3, 0, 0, 1);
const std::vector<uint8_t> kRefused = message(PORT_ANS, 0, 3, 0, 0, 1, "no");

std::vector<Reply> echo(const Seen& s, int from = -1)
{
    return one(std::vector<uint8_t>(s.request.begin(), s.request.end()), from);
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, SendAck,
    ::testing::Values(
        AckCase{"Accepted", [](const Seen&) { return one(kOk); }, 0, true},
        AckCase{"Refused", [](const Seen&) { return one(kRefused); }, 3, true},
        AckCase{"Echo", [](const Seen& s) { return echo(s); }, 4, false},
        AckCase{"Silent", [](const Seen&) { return none(); }, 2, false},
        AckCase{"AcceptedFromAnotherPort", [](const Seen&) { return one(kOk, fake::Target::kOther); }, 2, false},
        AckCase{"RefusedFromAnotherPort", [](const Seen&) { return one(kRefused, fake::Target::kOther); }, 2,
                false},
        AckCase{"EchoFromAnotherPort", [](const Seen& s) { return echo(s, fake::Target::kOther); }, 2, false},
        AckCase{"InvalidAndOtherIdentifierBeforeTheAnswer",
                [](const Seen&) {
                    std::vector<uint8_t> shortOne(kOk.begin(), kOk.begin() + 15);
                    return std::vector<Reply>{{shortOne, -1}, {message(SINKOUT_ANS, STATUS_OK), -1}, {kOk, -1}};
                },
                0, true}),
    [](const ::testing::TestParamInfo<AckCase>& info) { return std::string(info.param.name); });

// An answer that comes twice (or late) stays queued after its exchange; it
// must not answer the next one, which asks something else.
TEST(Discovery, AnAnswerLeftQueuedDoesNotAnswerTheNextRequest)
{
    fake::Target target;
    ASSERT_TRUE(target.ok);
    target.setHandler([](const Seen& s) {
        const auto port = static_cast<uint16_t>(1000 + s.request.getOption0());
        const auto bytes = message(PORT_ANS, STATUS_OK, 0, 0, port, 1, "sink");
        return std::vector<Reply>{{bytes, -1}, {bytes, -1}};
    });
    Find find(defaults());
    ASSERT_TRUE(find.open());
    for (unsigned short n = 1; n <= 3; ++n) {
        IPAddress sink;
        unsigned short version = 0;
        std::string name;
        Find::SynchroNodeInfo info;
        ASSERT_TRUE(find.getPort(target.address(), kNoNodeInfo, n, sink, version, name, info));
        EXPECT_EQ(sink.getPort(), 1000 + n) << "sink " << n;
        // The second copy is queued before the next request leaves.
        ASSERT_TRUE(timerule::waitFor([&] { return target.sent == 2U * n; }));
    }
}

// A peer that keeps sending strays does not stretch the 100 ms budget.
TEST(Discovery, AFloodOfStraysDoesNotHoldTheExchange)
{
    fake::Target target;
    ASSERT_TRUE(target.ok);
    std::atomic<bool> asked{false};
    IPAddress host;
    target.setHandler([&](const Seen& s) {
        host = s.from;
        asked = true;
        return none();
    });
    std::atomic<bool> stopFlood{false};
    std::atomic<bool> floodOver{false};
    // Several senders, and the debug lines on, so the strays come faster
    // than the exchange reads them.
    testlog::start(7);
    std::atomic<int> flooding{0};
    std::vector<std::thread> flooders;
    for (int i = 0; i < 3; ++i) {
        flooders.emplace_back([&] {
            ++flooding;
            const auto stray = message(SINKOUT_ANS, STATUS_OK, 0, 0, 0, 0, "stray");
            const timerule::Ns end = timerule::now() + 20'000'000'000;
            while (!stopFlood && timerule::now() < end) {
                if (asked) {
                    target.send(0, stray, host);
                }
            }
            if (--flooding == 0) {
                floodOver = true;
            }
        });
    }
    Find find(timed());
    ASSERT_TRUE(find.open());
    Receive answer;
    const int r = find.sendAck(target.address(), Send(PORT_REQ, 0, 0, 0, 0, 1), PORT_ANS, answer, true);
    const bool ended = !floodOver;
    stopFlood = true;
    for (auto& t : flooders) {
        t.join();
    }
    EXPECT_EQ(r, 2);
    EXPECT_TRUE(ended) << "the exchange lasted as long as the flood";
}

// A destination that cannot be reached is a target that does not answer;
// only a socket that is gone is a local failure.
TEST(Discovery, UnreachableDestinationIsNoAnswerAndAClosedSocketAFailure)
{
    std::thread([] {
        ASSERT_TRUE(testnet::enterFreshNetwork());
        Find find(defaults());
        ASSERT_TRUE(find.open());
        IPAddress nowhere;
        ASSERT_TRUE(nowhere.set_V6_str("2001:db8::7"));
        nowhere.setPort(TARGET_PORT);
        Receive answer;
        EXPECT_EQ(find.sendAck(nowhere, Send(FIND_REQ, 0), FIND_ANS, answer, true), 2);
        std::map<IPAddress, Find::FindTargetSt> targets{{nowhere, {}}};
        std::map<IPAddress, Find::TargetConnectInfo> sinks;
        EXPECT_TRUE(find.findTarget(targets, sinks, kScanMode));
        EXPECT_TRUE(sinks.empty());
        find.close();
        EXPECT_EQ(find.sendAck(testnet::loopback(TARGET_PORT), Send(FIND_REQ, 0), FIND_ANS, answer, true), 1);
        EXPECT_FALSE(find.findTarget(targets, sinks, kScanMode));
    }).join();
}

// ---- the sink map

// A target with three sink sockets: counts 3 (or `count`), bitmap payload
// when given, a description, ports for sinks 1 and 3, node information.
struct SinkScript {
    uint16_t count = 3;
    std::string bitmap;  // payload of the count answer
    std::string description = "Living room [myaddress] and [myaddress]";
    uint16_t version = 1;
};

void serveSinks(fake::Target& target, SinkScript script)
{
    const uint16_t ports[4] = {0, target.sinkPort(0), 0, target.sinkPort(2)};
    target.setHandler([=](const Seen& s) -> std::vector<Reply> {
        const Receive& r = s.request;
        if (s.socket != 0) {
            if (r.getMessage() == NODEINFO_REQ) {
                return one(message(NODEINFO_ANS, STATUS_OK, static_cast<uint16_t>(10 * s.socket), 2, 3, 4));
            }
            return none();
        }
        switch (r.getMessage()) {
        case NOTISNAME_REQ:
            return one(message(NOTISNAME_ANS, STATUS_OK));
        case SINKOUT_REQ:
            return one(message(SINKOUT_ANS, STATUS_OK, 0, 0, 0, 0, script.description));
        case PORT_REQ:
            if (isCountForm(r)) {
                return one(message(PORT_ANS, STATUS_OK, script.count, 7, 0, 1, script.bitmap));
            } else {
                const uint16_t n = r.getOption0();
                const uint16_t port = n < 4 ? ports[n] : 0;
                return one(message(PORT_ANS, STATUS_OK, 0, 0, port, script.version, "out" + std::to_string(n)));
            }
        default:
            return none();
        }
    });
}

TEST(Discovery, SinkMapListsEverySinkWithAPortAndItsNodeInformation)
{
    testlog::start(7);
    fake::Target target(3);
    ASSERT_TRUE(target.ok);
    serveSinks(target, {});
    Find find(defaults());
    ASSERT_TRUE(find.open());
    const std::map<IPAddress, Find::FindTargetSt> targets{{target.address(), {0x1234, "Target A"}}};
    std::map<IPAddress, Find::TargetConnectInfo> sinks;
    ASSERT_TRUE(find.findTarget(targets, sinks, kScanMode));
    ASSERT_EQ(sinks.size(), 2U);
    const auto& first = sinks.at(target.sinkAddress(0));
    const auto& third = sinks.at(target.sinkAddress(2));
    EXPECT_EQ(first.sinkNumber, 1);
    EXPECT_EQ(third.sinkNumber, 3);
    EXPECT_EQ(first.sinkName, "out1");
    EXPECT_EQ(first.productId, 0x1234U);
    EXPECT_EQ(first.targetName, "Target A");
    EXPECT_EQ(first.target, target.address());
    EXPECT_EQ(first.description, "Living room [::1] and [myaddress]");
    EXPECT_EQ(first.nodeInfo.option0, 10);
    EXPECT_EQ(third.nodeInfo.option0, 30);
    EXPECT_TRUE(first.multiport);
    EXPECT_TRUE(third.multiport);
    EXPECT_TRUE(Find::is_multiport(sinks, target.sinkAddress(0)));
    EXPECT_EQ(target.count(NOTISNAME_REQ), 1U);
    EXPECT_EQ(testlog::count("Quorvin Find Sink Out: Target A 1 1 [0]"), 1U);
}

TEST(Discovery, BitmapDecidesWhichSinksAreAskedBelow4096)
{
    struct Case {
        uint16_t count;
        bool bitmap;
        size_t asked;
    };
    // Bitmap with only sink 3 present (bit 3 of byte 0).
    std::string bitmap(1024, '\0');
    bitmap[0] = 0x08;
    for (const Case c : {Case{3, true, 1}, Case{3, false, 3}, Case{4096, true, 4096}}) {
        fake::Target target(3);
        ASSERT_TRUE(target.ok);
        SinkScript script;
        script.count = c.count;
        script.bitmap = c.bitmap ? bitmap : std::string(1000, '\xff');
        serveSinks(target, script);
        Find find(defaults());
        ASSERT_TRUE(find.open());
        std::map<IPAddress, Find::TargetConnectInfo> sinks;
        ASSERT_TRUE(find.findTarget({{target.address(), {}}}, sinks, kNoNodeInfo));
        size_t asked = 0;
        for (const Seen& s : target.seen()) {
            asked += s.request.getMessage() == PORT_REQ && !isCountForm(s.request) ? 1 : 0;
        }
        EXPECT_EQ(asked, c.asked) << "count " << c.count << " bitmap " << c.bitmap;
    }
}

TEST(Discovery, SinkAboveOurProtocolVersionIsLeftOut)
{
    testlog::start(6);
    fake::Target target(3);
    ASSERT_TRUE(target.ok);
    SinkScript script;
    script.version = 2;
    serveSinks(target, script);
    Find find(defaults());
    ASSERT_TRUE(find.open());
    std::map<IPAddress, Find::TargetConnectInfo> sinks;
    ASSERT_TRUE(find.findTarget({{target.address(), {}}}, sinks, kScanMode));
    EXPECT_TRUE(sinks.empty());
    EXPECT_EQ(testlog::count("Quorvin Find protocol version not much : 1<2"), 2U);
    EXPECT_EQ(target.count(NODEINFO_REQ), 0U);
}

// The count answer names another port kind: asked again with ours.
TEST(Discovery, CountAnswerOfAnotherKindIsAskedAgain)
{
    fake::Target target;
    ASSERT_TRUE(target.ok);
    target.setHandler([](const Seen& s) {
        const uint16_t kind = s.request.getOption2();
        return one(message(PORT_ANS, STATUS_OK, static_cast<uint16_t>(5 + kind), 9, kind == 0 ? 2 : kind, 1));
    });
    Find find(defaults());
    ASSERT_TRUE(find.open());
    unsigned short c0 = 0;
    unsigned short c1 = 0;
    ASSERT_TRUE(find.getPort(target.address(), kScanMode, c0, c1, nullptr, nullptr));
    EXPECT_EQ(c0, 6);  // from the second answer, option 2 = 1
    EXPECT_EQ(c1, 0);  // MODE_OPTION1 not asked for
    const auto seen = target.seen();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[1].request.getOption2(), 1);
}

// The probe before a query: accepted goes on, anything short of a local
// failure gives nothing listed without failing the scan.
TEST(Discovery, ProbeAcceptedGoesOnAndUnansweredListsNothing)
{
    for (const bool accepted : {true, false}) {
        fake::Target target(3);
        ASSERT_TRUE(target.ok);
        auto inner = [accepted](const Seen&) {
            return accepted ? one(message(SUPPORT_ANS, STATUS_OK)) : one(message(SUPPORT_ANS, 0));
        };
        Find::Setting setting = defaults();
        setting.probeFirst = true;
        Find find(setting);
        ASSERT_TRUE(find.open());
        const uint16_t p1 = target.sinkPort(0);
        const uint16_t p3 = target.sinkPort(2);
        target.setHandler([=](const Seen& s) -> std::vector<Reply> {
            const Receive& r = s.request;
            if (r.getMessage() == PROBE_REQ) {
                return inner(s);
            }
            if (s.socket != 0) {
                return one(message(NODEINFO_ANS, STATUS_OK));
            }
            if (r.getMessage() == PORT_REQ && isCountForm(r)) {
                return one(message(PORT_ANS, STATUS_OK, 3, 0, 0, 1));
            }
            if (r.getMessage() == PORT_REQ) {
                const uint16_t n = r.getOption0();
                return one(message(PORT_ANS, STATUS_OK, 0, 0, n == 1 ? p1 : n == 3 ? p3 : 0, 1));
            }
            return one(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK));
        });
        std::map<IPAddress, Find::TargetConnectInfo> sinks;
        ASSERT_TRUE(find.findTarget({{target.address(), {}}}, sinks, kScanMode));
        EXPECT_EQ(sinks.size(), accepted ? 2U : 0U) << "probe accepted " << accepted;
        EXPECT_EQ(target.count(PORT_REQ), accepted ? 4U : 0U) << "probe accepted " << accepted;
    }
}

// A probe that fails on our side (here its wait, cut by a signal) fails the
// query at once: the query itself is not sent.
TEST(Discovery, ProbeFailingLocallyFailsTheQueryUnsent)
{
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);
    const pthread_t asker = pthread_self();
    const std::string syscallFile = "/proc/self/task/" + std::to_string(gettid()) + "/syscall";
    // 0 until the target has acted on the probe; then 1 when it signalled the asker, 2 when not.
    std::atomic<int> acted{0};
    fake::Target target;
    ASSERT_TRUE(target.ok);
    target.setHandler([&](const Seen& s) -> std::vector<Reply> {
        const Receive& r = s.request;
        if (r.getMessage() != PROBE_REQ) {
            return one(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK, 3, 0, 0, 1));
        }
        // The probe has left: the asker's next wait on the socket is the
        // probe's. Interrupt it there, not before.
        const bool waiting = timerule::waitFor(
            [&] {
                const std::string text = testfile::read(syscallFile);
                const long number = text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
                return number == SYS_select || number == SYS_pselect6 || number == SYS_poll || number == SYS_ppoll;
            },
            std::chrono::seconds(2));
        acted = waiting && pthread_kill(asker, SIGUSR1) == 0 ? 1 : 2;
        return none();
    });
    Find::Setting setting = defaults();
    setting.probeFirst = true;
    Find find(setting);
    ASSERT_TRUE(find.open());
    unsigned short c0 = 7;
    unsigned short c1 = 7;
    const bool done = find.getPort(target.address(), kScanMode, c0, c1, nullptr, nullptr);
    // The signal wakes the asker before the target may have noted sending it.
    ASSERT_TRUE(timerule::waitFor([&] { return acted != 0; }));
    sigaction(SIGUSR1, &before, nullptr);
    ASSERT_EQ(acted, 1) << "the asker was not seen waiting for the probe's answer";
    EXPECT_FALSE(done);
    EXPECT_EQ(c0, 0);
    EXPECT_EQ(target.count(PROBE_REQ), 1U);
    EXPECT_EQ(target.count(PORT_REQ), 0U);
}

// A sink whose node information does not come leaves only itself out.
TEST(Discovery, SinkWithoutNodeInformationIsLeftOutAlone)
{
    fake::Target target(3);
    ASSERT_TRUE(target.ok);
    const uint16_t p1 = target.sinkPort(0);
    const uint16_t p3 = target.sinkPort(2);
    target.setHandler([=](const Seen& s) -> std::vector<Reply> {
        const Receive& r = s.request;
        if (s.socket == 1) {
            return none();
        }
        if (s.socket != 0) {
            return one(message(NODEINFO_ANS, STATUS_OK, 1, 2, 3, 4));
        }
        if (r.getMessage() == PORT_REQ && isCountForm(r)) {
            return one(message(PORT_ANS, STATUS_OK, 3, 0, 0, 1));
        }
        if (r.getMessage() == PORT_REQ) {
            const uint16_t n = r.getOption0();
            return one(message(PORT_ANS, STATUS_OK, 0, 0, n == 1 ? p1 : n == 3 ? p3 : 0, 1));
        }
        return one(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK));
    });
    Find find(defaults());
    ASSERT_TRUE(find.open());
    std::map<IPAddress, Find::TargetConnectInfo> sinks;
    ASSERT_TRUE(find.findTarget({{target.address(), {}}}, sinks, kScanMode));
    ASSERT_EQ(sinks.size(), 1U);
    EXPECT_EQ(sinks.begin()->first, target.sinkAddress(2));
    EXPECT_EQ(sinks.begin()->second.nodeInfo.option3, 4);
}

// ---- giving up a target, and full counts from one that answers

// A target that goes quiet after announcing 65535 sinks is left after three
// unanswered requests; the next target is still asked.
//
// The library's 100 ms wait: three of them in a row stay under the second
// a walk may spend on one target, so the silent rule, not the budget, ends
// the quiet one. The good target's answers then have 100 ms, which a pause
// of the machine can outlast; a sink of it missing is judged by the pauses
// recorded while it was asked.
TEST(Discovery, SilentTargetIsGivenUpAndTheNextOneIsAsked)
{
    testlog::start(4);
    struct Case {
        const char* name;
        bool refuse;
    };
    for (const Case c : {Case{"silent", false}, Case{"refusing", true}}) {
        SCOPED_TRACE(c.name);
        timerule::Attempts attempts(std::string("the target after a ") + c.name + " one listed");
        while (attempts.next()) {
            testlog::clear();
            fake::Target quiet;
            fake::Target good(3);
            ASSERT_TRUE(quiet.ok && good.ok);
            quiet.setHandler([&](const Seen& s) -> std::vector<Reply> {
                const Receive& r = s.request;
                if (r.getMessage() == PORT_REQ && isCountForm(r)) {
                    return one(message(PORT_ANS, STATUS_OK, 65535, 0, 0, 1));
                }
                if (c.refuse) {
                    return one(message(static_cast<MessageID>(r.getMessage() + 1), 0));
                }
                return none();
            });
            serveSinks(good, {});
            Find find(timed());
            ASSERT_TRUE(find.open());
            std::map<IPAddress, Find::FindTargetSt> targets{{quiet.address(), {}}, {good.address(), {}}};
            std::map<IPAddress, Find::TargetConnectInfo> sinks;
            ASSERT_TRUE(find.findTarget(targets, sinks, kNoNodeInfo));
            const timerule::Ns walked = timerule::now();
            EXPECT_LE(quiet.count(PORT_REQ), 4U);  // the count, then at most three sinks
            // Its sinks are walked once the count's answer was taken in time.
            timerule::Ns counted = walked;
            for (const Seen& s : quiet.seen()) {
                if (s.request.getMessage() == PORT_REQ && isCountForm(s.request)) {
                    counted = std::min(counted, s.at);
                }
            }
            const bool walkedQuiet = quiet.count(PORT_REQ) > 1;
            attempts.deadline(walkedQuiet, "the quiet target's count answered after the wait", counted, walked);
            std::string text;
            quiet.address().get_str(text);
            if (walkedQuiet) {
                EXPECT_EQ(testlog::count("Quorvin Find target gives no answer, left for this scan: " + text), 1U);
            }
            const std::vector<Seen> asked = good.seen();
            ASSERT_FALSE(asked.empty()) << "the next target was not asked";
            for (const auto& [address, info] : sinks) {
                EXPECT_EQ(info.target, good.address());
            }
            attempts.deadline(sinks.size() == 2U,
                              "the next target's sinks listed: " + std::to_string(sinks.size()) + " of 2",
                              asked.front().at, walked);
        }
    }
}

// A target that answers some requests and not others, or answers slowly,
// is never three times in a row without an answer, yet would hold the scan
// for each of the 65535 sinks or entries it claims. Every exchange costs the
// target what it took (a time-out its whole wait); it is left once its
// exchanges reach its bound, here one second; the next target is still asked.
//
// The answer waits are chosen so that a pause of the machine cannot move a
// verdict: every answer meant to count has hundreds of milliseconds to
// spare, and a pause only makes a costly target costlier (fewer asks, never
// more).
enum class Costly { NodeInfoSilent, OneInThree, Slow };

struct BoundCase {
    const char* name;
    Costly how;
    bool statusWalk;
    int64_t waitMs;  // the host's answer wait
    int64_t slowMs;  // how long the slow target takes for each sink ask
    size_t maxAsks;  // sink or entry asks the second allows
};

constexpr int64_t kBoundMs = 1000;
// Beyond this many asks the costly target falls silent, so that a walk
// without the bound still ends (three in a row).
constexpr size_t kSafetyNet = 12;

std::vector<Reply> costlyTarget(const fake::Target& self, const BoundCase& c, std::atomic<size_t>& asks, const Seen& s)
{
    const Receive& r = s.request;
    if (s.socket != 0) {
        return c.how == Costly::NodeInfoSilent ? none() : one(message(NODEINFO_ANS, STATUS_OK));
    }
    const bool count =
        (r.getMessage() == PORT_REQ && isCountForm(r)) || (r.getMessage() == STATUS_REQ && r.getOption0() == 0);
    if (count) {
        return one(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK, 65535, 0, 0, 1));
    }
    if (r.getMessage() != PORT_REQ && r.getMessage() != STATUS_REQ) {
        return one(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK));
    }
    const size_t k = ++asks;
    if (k > kSafetyNet || (c.how == Costly::OneInThree && k % 3 != 0)) {
        return none();
    }
    if (c.how == Costly::Slow) {
        timerule::sleepFor(std::chrono::milliseconds(c.slowMs));
    }
    if (r.getMessage() == STATUS_REQ) {
        // Above our protocol version: answered, and nothing listed.
        return one(message(STATUS_ANS, STATUS_OK, r.getOption0(), 0, 0, 2));
    }
    const uint16_t port = c.how == Costly::NodeInfoSilent ? self.sinkPort(0) : 0;
    return one(message(PORT_ANS, STATUS_OK, r.getOption0(), 0, port, 1, "out"));
}

// Two sinks (ports of sockets 1 and 3) and their two status entries.
std::vector<Reply> healthyTarget(const fake::Target& self, const Seen& s)
{
    const Receive& r = s.request;
    if (s.socket != 0) {
        return one(message(NODEINFO_ANS, STATUS_OK, 1, 2, 3, 4));
    }
    const uint16_t ports[3] = {0, self.sinkPort(0), self.sinkPort(2)};
    const uint16_t n = r.getOption0();
    switch (r.getMessage()) {
    case PORT_REQ:
        if (isCountForm(r)) {
            return one(message(PORT_ANS, STATUS_OK, 2, 0, 0, 1));
        }
        return one(message(PORT_ANS, STATUS_OK, n, 0, n < 3 ? ports[n] : 0, 1, "out"));
    case STATUS_REQ:
        return one(message(STATUS_ANS, STATUS_OK, n == 0 ? 2 : n, 1, n < 3 ? ports[n] : 0, 1));
    default:
        return one(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK));
    }
}

void PrintTo(const BoundCase& c, std::ostream* os)
{
    *os << c.name;
}

class TargetBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(TargetBound, CostlyTargetIsLeftAtItsBoundAndTheNextOneIsAsked)
{
    const BoundCase& c = GetParam();
    testlog::start(5);
    fake::Target first(3);
    fake::Target second(3);
    ASSERT_TRUE(first.ok && second.ok);
    // The costly one comes first in the walk.
    const bool firstIsLower = first.address() < second.address();
    fake::Target& costly = firstIsLower ? first : second;
    fake::Target& healthy = firstIsLower ? second : first;
    std::atomic<size_t> asks{0};
    costly.setHandler([&](const Seen& s) { return costlyTarget(costly, c, asks, s); });
    healthy.setHandler([&](const Seen& s) { return healthyTarget(healthy, s); });
    Find::Setting setting = waiting(c.waitMs);
    setting.targetBound = TIVRA::Clock(kBoundMs * TIVRA::Clock::MS);
    Find find(setting);
    ASSERT_TRUE(find.open());
    const std::map<IPAddress, Find::FindTargetSt> targets{{costly.address(), {}}, {healthy.address(), {}}};
    size_t listed = 0;
    if (c.statusWalk) {
        std::map<IPAddress, Find::TargetStatusInfo> statuses;
        ASSERT_TRUE(find.findTarget(targets, statuses));
        for (const size_t sink : {0, 2}) {
            IPAddress a = healthy.address();
            a.setPort(healthy.sinkPort(sink));
            listed += statuses.count(a);
        }
        EXPECT_EQ(statuses.size(), 2U);
    } else {
        std::map<IPAddress, Find::TargetConnectInfo> sinks;
        ASSERT_TRUE(find.findTarget(targets, sinks, kScanMode));
        listed = sinks.count(healthy.sinkAddress(0)) + sinks.count(healthy.sinkAddress(2));
        EXPECT_EQ(sinks.size(), 2U);
    }
    EXPECT_EQ(listed, 2U);
    EXPECT_GE(asks.load(), 1U);
    EXPECT_LE(asks.load(), c.maxAsks);
    std::string text;
    costly.address().get_str(text);
    EXPECT_EQ(testlog::count("Quorvin Find target holds the scan too long, left for this scan: " + text), 1U);
    EXPECT_EQ(testlog::count("Quorvin Find target gives no answer, left for this scan: " + text), 0U);
}

// Three time-outs of 450 ms fill the second; of one ask in three answered,
// the two silent ones before the answered third and one after it. An
// answer within the wait costs its time too: 1.5 s of a 2 s wait fills the
// second alone, and four of 300 ms (not half the wait) do.
INSTANTIATE_TEST_SUITE_P(
    Discovery, TargetBound,
    ::testing::Values(BoundCase{"NodeInfoNeverAnswered", Costly::NodeInfoSilent, false, 450, 0, 3},
                      BoundCase{"OneSinkAskInThreeAnswered", Costly::OneInThree, false, 450, 0, 4},
                      BoundCase{"OneStatusAskInThreeAnswered", Costly::OneInThree, true, 450, 0, 4},
                      BoundCase{"EverySinkAskAnsweredLate", Costly::Slow, false, 2000, 1500, 1},
                      BoundCase{"EverySinkAskAnsweredSlowly", Costly::Slow, false, 2000, 300, 4}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// A slow but sure target (Wi-Fi power save answers late) that answers every
// request within the wait is read whole when its walks fit its bound: each
// sink and status ask is answered after 600 ms of a 1 s wait, later than
// half of it (and earlier by more than any pause of the machine), and the
// host lists every sink and entry.
TEST(Discovery, SlowButSureTargetIsReadWholeWithinItsBound)
{
    constexpr uint16_t kSinks = 4;
    constexpr auto kSlow = std::chrono::milliseconds(600);
    testlog::start(5);
    fake::Target target(kSinks);
    ASSERT_TRUE(target.ok);
    target.setHandler([&](const Seen& s) -> std::vector<Reply> {
        const Receive& r = s.request;
        if (s.socket != 0) {
            return one(message(NODEINFO_ANS, STATUS_OK, 1, 2, 3, 4));
        }
        const uint16_t n = r.getOption0();
        const uint16_t port = n >= 1 && n <= kSinks ? target.sinkPort(n - 1U) : 0;
        switch (r.getMessage()) {
        case PORT_REQ:
            if (isCountForm(r)) {
                return one(message(PORT_ANS, STATUS_OK, kSinks, 0, 0, 1));
            }
            timerule::sleepFor(kSlow);
            return one(message(PORT_ANS, STATUS_OK, n, 0, port, 1, "out"));
        case STATUS_REQ:
            if (n != 0) {
                timerule::sleepFor(kSlow);
            }
            return one(message(STATUS_ANS, STATUS_OK, n == 0 ? kSinks : n, 1, port, 1));
        default:
            return one(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK));
        }
    });
    Find::Setting setting = defaults();
    setting.answerWait = TIVRA::Clock(1000 * TIVRA::Clock::MS);
    Find find(setting);
    ASSERT_TRUE(find.open());
    const std::map<IPAddress, Find::FindTargetSt> targets{{target.address(), {}}};
    std::map<IPAddress, Find::TargetConnectInfo> sinks;
    ASSERT_TRUE(find.findTarget(targets, sinks, kScanMode));
    std::map<IPAddress, Find::TargetStatusInfo> statuses;
    ASSERT_TRUE(find.findTarget(targets, statuses));
    EXPECT_EQ(sinks.size(), size_t{kSinks});
    EXPECT_EQ(statuses.size(), size_t{kSinks});
    for (uint16_t i = 0; i < kSinks; ++i) {
        EXPECT_EQ(sinks.count(target.sinkAddress(i)), 1U) << "sink " << i + 1;
        EXPECT_EQ(statuses.count(target.sinkAddress(i)), 1U) << "entry " << i + 1;
    }
    EXPECT_TRUE(testlog::startingWith("Quorvin Find target holds the scan too long").empty());
}

// ---- a busy host

// A host too busy to run its loop thread promptly reads a prompt answer
// late. That delay is the host's, not the target's: an answer costs the
// time until it reached the socket. (That a datagram read late keeps its
// arrival stamp is the socket's, tested with it.)
TEST(AnswerCost, IsTheTimeUntilTheAnswerReachedTheSocket)
{
    constexpr uint64_t ms = TIVRA::Clock::MS;
    struct Case {
        const char* what;
        uint64_t sent;
        uint64_t arrived;  // 0: no stamp
        uint64_t read;
        uint64_t cost;
    };
    const Case cases[] = {
        {"prompt, read at once", 1000, 1002, 1002, 2},
        {"prompt, read 300 ms late", 1000, 1002, 1302, 2},
        {"slow, read at once", 1000, 1060, 1060, 60},
        {"slow, read late", 1000, 1060, 1400, 60},
        {"no stamp: the read", 1000, 0, 1300, 300},
        {"a stamp after the read cannot be: the read", 1000, 1500, 1300, 300},
        {"a stamp before the send: nothing", 1000, 990, 1300, 0},
        {"read before the send: nothing", 1000, 0, 990, 0},
    };
    for (const Case& c : cases) {
        const TIVRA::Clock cost =
            QUORVIN::answerCost(TIVRA::Clock(c.sent * ms), TIVRA::Clock(c.arrived * ms), TIVRA::Clock(c.read * ms));
        EXPECT_EQ(cost.picoseconds, c.cost * ms) << c.what;
    }
}

// While answers keep coming the whole announced range is read, each entry
// asked once, and the walk ends at 65535: in one scan's reading when the
// target's answers fit its bound, else over several, each going on where
// the one before stopped.
TEST(ExhaustiveDiscovery, FullStatusCountIsAskedToTheEnd)
{
    fake::Target target;
    ASSERT_TRUE(target.ok);
    std::vector<std::atomic<uint8_t>> asked(65536);
    std::atomic<size_t> counts{0};
    target.setHandler([&](const Seen& s) -> std::vector<Reply> {
        const Receive& r = s.request;
        if (r.getMessage() == STATUS_REQ && r.getOption0() == 0) {
            ++counts;
            return one(message(STATUS_ANS, STATUS_OK, 65535, 0, 0, 1));
        }
        if (r.getMessage() == STATUS_REQ) {
            ++asked[r.getOption0()];
            // Only the last entry names a port.
            return one(message(STATUS_ANS, STATUS_OK, 0, 2, r.getOption0() == 65535 ? 4000 : 0, 1));
        }
        return one(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK));
    });
    Find find(defaults());
    ASSERT_TRUE(find.open());
    IPAddress last = target.address();
    last.setPort(4000);
    std::map<IPAddress, Find::TargetConnectInfo> sinks;
    std::map<IPAddress, Find::TargetStatusInfo> statuses;
    size_t scans = 0;
    while (statuses.count(last) == 0 && scans < 100) {
        ++scans;
        const TIVRA::Clock until = timerule::clockNow() + TIVRA::Clock(60 * TIVRA::Clock::SEC);
        ASSERT_EQ(find.readTargets({{target.address(), {}}}, kScanMode, until, {}, sinks, statuses),
                  Find::ScanRead::Done);
    }
    EXPECT_EQ(counts.load(), scans);
    size_t once = 0;
    for (uint32_t n = 1; n <= 65535; ++n) {
        once += asked[n] == 1 ? 1 : 0;
    }
    EXPECT_EQ(once, 65535U);
    EXPECT_EQ(asked[0], 0U);
    // Every entry has the target's address, so port 0 entries are kept too.
    ASSERT_EQ(statuses.size(), 2U);
    EXPECT_EQ(statuses.at(last).sinkNumber, 65535);
    EXPECT_EQ(statuses.at(last).state, 2);
}

// ---- the status map

TEST(Discovery, StatusMapReadsPeersAndTakesNamesByLength)
{
    testlog::start(7);
    fake::Target target;
    ASSERT_TRUE(target.ok);
    IPAddress peer;
    ASSERT_TRUE(peer.set_V6_str("fe80::2"));
    std::string peerBytes(reinterpret_cast<const char*>(peer.addr), 16);
    peerBytes += std::string("\x00\x02", 2);
    const std::string name("Kitchen\n\x01 B\0x", 13);
    target.setHandler([=](const Seen& s) -> std::vector<Reply> {
        const Receive& r = s.request;
        if (r.getMessage() != STATUS_REQ) {
            return one(message(static_cast<MessageID>(r.getMessage() + 1), STATUS_OK));
        }
        switch (r.getOption0()) {
        case 0:
            return one(message(STATUS_ANS, STATUS_OK, 3, 0, 0, 1));
        case 1:
            return one(message(STATUS_ANS, STATUS_OK, 0, 1, 5001, 1, peerBytes + name));
        case 2:
            return one(message(STATUS_ANS, STATUS_OK, 0, 2, 5002, 1, peerBytes.substr(0, 17)));
        default:
            return one(message(STATUS_ANS, STATUS_OK, 0, 0, 5003, 3));
        }
    });
    Find find(defaults());
    ASSERT_TRUE(find.open());
    std::map<IPAddress, Find::TargetStatusInfo> statuses;
    ASSERT_TRUE(find.findTarget({{target.address(), {7, "T"}}}, statuses));
    ASSERT_EQ(statuses.size(), 2U);  // entry 3 is above our protocol version
    IPAddress a1 = target.address();
    a1.setPort(5001);
    IPAddress a2 = target.address();
    a2.setPort(5002);
    const auto& e1 = statuses.at(a1);
    EXPECT_EQ(e1.state, 1);
    EXPECT_EQ(e1.peerName, name);
    EXPECT_EQ(std::memcmp(e1.peer.addr, peer.addr, 16), 0);
    EXPECT_EQ(e1.peer.getPort(), 2);
    EXPECT_EQ(e1.productId, 7U);
    const auto& e2 = statuses.at(a2);
    EXPECT_EQ(e2.peer, IPAddress{});
    EXPECT_TRUE(e2.peerName.empty());
    EXPECT_EQ(testlog::count("Quorvin Find Status: Kitchen\\x0a\\x01 B\\x00x 1 1 [0]1"), 1U);
}

// ---- the single-target probes

// Whatever ends the discovery request short of an answer, the target is
// still told our name and the call succeeds with the rejected identifier;
// the name stays as the caller had it, also when a refusal carries a text.
TEST(Discovery, GetTargetWithoutAnAnswerGivesTheRejectedIdentifier)
{
    struct Case {
        const char* name;
        std::function<std::vector<Reply>(const Seen&)> reply;
        unsigned long productId;
        const char* targetName;
    };
    const std::vector<Case> cases{
        {"answered", [](const Seen&) { return one(fake::message64(FIND_ANS, STATUS_OK, 0x55, "Den")); }, 0x55, "Den"},
        {"silent", [](const Seen&) { return none(); }, ~0UL, "before"},
        {"refused", [](const Seen&) { return one(fake::message64(FIND_ANS, 0, 0x55, "Den")); }, ~0UL, "before"},
        {"echoed", [](const Seen& s) { return echo(s); }, ~0UL, "before"},
    };
    for (const Case& c : cases) {
        fake::Target target;
        ASSERT_TRUE(target.ok);
        target.setHandler([&](const Seen& s) {
            return s.request.getMessage() == FIND_REQ ? c.reply(s) : one(message(NOTISNAME_ANS, STATUS_OK));
        });
        Find find(defaults());
        ASSERT_TRUE(find.open());
        unsigned long productId = 1;
        std::string name = "before";
        EXPECT_TRUE(find.getTarget(target.address(), productId, name)) << c.name;
        EXPECT_EQ(productId, c.productId) << c.name;
        EXPECT_EQ(name, c.targetName) << c.name;
        EXPECT_EQ(target.count(NOTISNAME_REQ), 1U) << c.name;
    }
}

// ---- announcement and search

TEST(Discovery, OverlongHostNameIsNotSentAndTheSearchGoesOn)
{
    testlog::start(3);
    fake::Target target(3);
    ASSERT_TRUE(target.ok);
    serveSinks(target, {});
    Find::Setting setting = defaults();
    setting.hostName.assign(MAX_PAYLOAD + 1, 'n');
    Find find(setting);
    ASSERT_TRUE(find.open());
    EXPECT_TRUE(find.NotisName(target.address()));
    std::map<IPAddress, Find::TargetConnectInfo> sinks;
    ASSERT_TRUE(find.findTarget({{target.address(), {}}}, sinks, kScanMode));
    EXPECT_EQ(sinks.size(), 2U);
    EXPECT_EQ(target.count(NOTISNAME_REQ), 0U);
    EXPECT_EQ(testlog::startingWith("host name too long to announce: ").size(), 1U);
}

TEST(Discovery, NameAnnouncementCarriesHostNameAndId)
{
    fake::Target target;
    ASSERT_TRUE(target.ok);
    target.setHandler([](const Seen&) { return none(); });
    Find::Setting setting = timed();
    setting.hostId = 0x0102030405060708ULL;
    Find find(setting);
    ASSERT_TRUE(find.open());
    EXPECT_TRUE(find.NotisName(target.address()));  // a time-out counts as announced
    const auto seen = target.seen();
    ASSERT_EQ(seen.size(), 1U);
    std::string text;
    seen[0].request.get_str(text);
    EXPECT_EQ(text, "bridge");
    EXPECT_EQ(seen[0].request.getOption(), 0x0102030405060708ULL);
    EXPECT_EQ(seen[0].request.getStatus(), STATUS_OK);
}

// The search runs on ::1 at the fixed port, so it has a network of its own.
TEST(Discovery, SearchOnLoopbackAsksThreeTimesAnnouncesAndFilters)
{
    struct Case {
        uint64_t acceptId;
        std::vector<uint64_t> list;
        bool listed;
    };
    for (const Case& c : {Case{0, {}, true}, Case{0x55, {}, true}, Case{0x66, {0x55}, true}, Case{0x66, {}, false}}) {
        std::thread([&] {
            ASSERT_TRUE(testnet::enterFreshNetwork());
            fake::Target target(0, TARGET_PORT);
            ASSERT_TRUE(target.ok);
            target.setHandler([](const Seen& s) -> std::vector<Reply> {
                if (s.request.getMessage() == FIND_REQ) {
                    return one(fake::message64(FIND_ANS, STATUS_OK, 0x55, "Target A"));
                }
                return one(message(NOTISNAME_ANS, STATUS_OK));
            });
            Find::Setting setting = defaults();
            setting.acceptId = c.acceptId;
            setting.acceptIdList = c.list;
            setting.useLoopback = true;
            Find find(setting);
            ASSERT_TRUE(find.open());
            const auto list = find.getIfList();
            ASSERT_EQ(list.size(), 1U);
            EXPECT_EQ(list.front().ifindex, 0U);
            std::map<IPAddress, Find::FindTargetSt> targets;
            ASSERT_TRUE(find.findTarget(targets));
            EXPECT_EQ(target.count(FIND_REQ), 3U);
            EXPECT_EQ(target.count(NOTISNAME_REQ), 1U);  // also when filtered out
            ASSERT_EQ(targets.size(), c.listed ? 1U : 0U) << "accept " << c.acceptId;
            if (c.listed) {
                EXPECT_EQ(targets.begin()->first, target.address());
                EXPECT_EQ(targets.begin()->second.productId, 0x55U);
                EXPECT_EQ(targets.begin()->second.targetName, "Target A");
            }
        }).join();
    }
}

// Answers come from anyone on the link. One host that answers the search
// from hundreds of ports, ahead of the real targets, keeps its first few and
// no more, each at its own size, and the real targets are still found: one
// that answers every round, and one that answers only the last, after more
// flood answers than the search keeps in all. Each round's flood is a
// hundred answers, which the socket's receive queue holds however late the
// search reads them, so no real answer is lost to the kernel.
TEST(Discovery, HostAnsweringFromManyPortsKeepsTheSearchBounded)
{
    constexpr size_t kPortsPerRound = 100;
    constexpr int kRounds = 3;
    constexpr size_t kPortsKept = 16;
    testlog::start(4);
    std::thread([&] {
        ASSERT_TRUE(testnet::enterFreshNetwork());
        ASSERT_TRUE(crowd::addLoopbackAddress("fd00::2"));
        ASSERT_TRUE(crowd::addLoopbackAddress("fd00::3"));
        IPAddress flooder;
        ASSERT_TRUE(flooder.set_V6_str("fd00::2"));
        std::vector<TIVRA::Socket> ports(kPortsPerRound * kRounds);
        for (TIVRA::Socket& port : ports) {
            ASSERT_TRUE(port.open(TIVRA::Socket::UDP_V6));
            ASSERT_TRUE(timerule::waitFor([&] {
                IPAddress local = flooder;
                return port.bindV6(local);
            }));
        }
        IPAddress lateAddress;
        ASSERT_TRUE(lateAddress.set_V6_str("fd00::3"));
        TIVRA::Socket late;
        ASSERT_TRUE(late.open(TIVRA::Socket::UDP_V6));
        ASSERT_TRUE(timerule::waitFor([&] {
            IPAddress local = lateAddress;
            return late.bindV6(local);
        }));
        const std::vector<uint8_t> flood = fake::message64(FIND_ANS, STATUS_OK, 0x77, "flood");
        const std::vector<uint8_t> lateAnswer = fake::message64(FIND_ANS, STATUS_OK, 0x66, "Target B");
        fake::Target target(0, TARGET_PORT);
        ASSERT_TRUE(target.ok);
        size_t round = 0;
        target.setHandler([&](const Seen& s) -> std::vector<Reply> {
            if (s.request.getMessage() != FIND_REQ) {
                return none();
            }
            for (size_t i = 0; i < kPortsPerRound; ++i) {
                TIVRA::Socket& port = ports[round * kPortsPerRound + i];
                (void)port.sendToV6(TIVRA::BufferCS_const{flood.data(), flood.size()}, s.from, false);
            }
            if (++round == kRounds) {
                (void)late.sendToV6(TIVRA::BufferCS_const{lateAnswer.data(), lateAnswer.size()}, s.from, false);
            }
            return one(fake::message64(FIND_ANS, STATUS_OK, 0x55, "Target A"));
        });
        Find::Setting setting = defaults();
        setting.useLoopback = true;
        Find find(setting);
        ASSERT_TRUE(find.open());
        std::map<IPAddress, Receive> answers;
        for (int r = 0; r < kRounds; ++r) {
            ASSERT_TRUE(find.sendMulti(Send(FIND_REQ, 0), FIND_ANS, answers));
        }
        EXPECT_EQ(target.count(FIND_REQ), static_cast<size_t>(kRounds));
        size_t fromFlooder = 0;
        size_t held = 0;
        size_t used = 0;
        std::set<std::string> named;
        for (const auto& [source, answer] : answers) {
            held += answer.capacity();
            used += answer.size();
            if (std::memcmp(source.addr, flooder.addr, sizeof flooder.addr) == 0) {
                ++fromFlooder;
                continue;
            }
            uint64_t product = 0;
            std::string name;
            EXPECT_TRUE(parseFindAnswer(answer, product, name));
            named.insert(name);
        }
        EXPECT_EQ(named, (std::set<std::string>{"Target A", "Target B"}));
        EXPECT_EQ(held, used);  // each at its own size, not the receive buffer's
        EXPECT_EQ(fromFlooder, kPortsKept);
        EXPECT_EQ(answers.size(), kPortsKept + 2);
        EXPECT_EQ(
            testlog::count("Quorvin Find host answers from too many ports, the rest left for this search: fd00::2 ifno:0"),
            1U);
    }).join();
}

TEST(Discovery, AllOnesProductIsNeverListed)
{
    Find find(defaults());
    EXPECT_EQ(find.muchID(~0UL), ~uint64_t{0});
    EXPECT_EQ(find.muchID(0), 0U);
    EXPECT_EQ(find.muchID(42), 42U);
}

TEST(Discovery, OpenDropsUnscopedEntriesAndUnknownNamesFail)
{
    testlog::start(6);
    Find find(defaults());
    IPAddress unscoped;
    ASSERT_TRUE(unscoped.set_V6_str("fe80::9"));
    ASSERT_TRUE(find.open(std::list<IPAddress>{unscoped}));
    EXPECT_EQ(testlog::count("Find::open 0"), 1U);
    EXPECT_EQ(testlog::count("Quorvin Find Library ReleaseNo : 142"), 1U);
    EXPECT_FALSE(find.open(std::list<std::string>{"no-such-if0"}));
    EXPECT_EQ(testlog::count("not much interface no-such-if0"), 1U);
    // The socket of the earlier open is still there.
    fake::Target target;
    ASSERT_TRUE(target.ok);
    target.setHandler([](const Seen&) { return one(fake::message64(FIND_ANS, STATUS_OK, 1, "x")); });
    EXPECT_TRUE(find.pingTarget(target.address()));
}

}  // namespace
