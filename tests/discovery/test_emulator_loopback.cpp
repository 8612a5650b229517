// The sink and status scan against the target emulator on ::1, one
// misbehaviour of the target at a time: what the host lists, and that the
// scan itself never fails for what a target does.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "FreshNetwork.h"
#include "Judged.h"
#include "LogCapture.h"
#include "TimeRule.h"
#include "Windows.h"
#include "discovery/Find.h"
#include "testbed/emulator/RuntimeControl.h"
#include "testbed/emulator/TargetEmulator.h"

using namespace QUORVIN;
using TIVRA::IPAddress;
using testbed::Behaviour;

namespace {

const Find::MODE kScanMode = static_cast<Find::MODE>(Find::MODE_PORT1 | Find::MODE_OPTION0);

struct ScanCase {
    const char* name;
    MessageID request;
    std::optional<uint16_t> number;  // a sink or status entry; none: every request of the kind
    Behaviour behaviour;
    size_t sinks;
    size_t statuses;
    std::string description = "Den [::1]";
};

Behaviour mode(Behaviour::Mode m)
{
    Behaviour b;
    b.mode = m;
    return b;
}

// Past the host's wait (one no pause outlasts) by as much again, so that
// the answer is late however the machine holds either side.
Behaviour late()
{
    Behaviour b;
    b.delayUs = 2 * static_cast<uint64_t>(timerule::kPatient.count()) * 1000;
    return b;
}

Behaviour flood(Behaviour::Stray stray)
{
    Behaviour b;
    b.flood = 64;
    b.stray = stray;
    return b;
}

Behaviour malformed(Behaviour::Before form)
{
    Behaviour b;
    b.mode = Behaviour::MALFORMED;
    b.malformed = form;
    return b;
}

Behaviour copies()
{
    Behaviour b;
    b.copies = 3;
    return b;
}

class ScanAgainstTheEmulator : public ::testing::TestWithParam<ScanCase> {};

// An answer that goes out in copies: the host takes the first, and the
// next exchange clears the rest before its request, when they have come.
// The target sends them back to back, so they have, unless a pause of the
// machine held it between two: what is listed is then judged by the pauses
// recorded during the scan.
TEST_P(ScanAgainstTheEmulator, ListsWhatTheTargetGaveAndNeverFails)
{
    const ScanCase& c = GetParam();
    testbed::TargetConfig config = testbed::TargetConfig::withSinks(3);
    config.name = "Den";
    config.discovery.port = 0;
    config.discovery.productId = 9;
    config.discovery.description = "Den [myaddress]";
    const std::string copies =
        c.behaviour.copies > 1 ? "the copies of an answer may have come after the next request" : "";
    timerule::Attempts attempts(std::string("the scan, ") + c.name);
    while (attempts.next()) {
        testbed::TargetEmulator target;
        ASSERT_TRUE(target.start(config));
        if (c.number) {
            target.setDiscoveryBehaviour(c.request, *c.number, c.behaviour);
        } else {
            target.setDiscoveryBehaviour(c.request, c.behaviour);
        }
        const IPAddress discovery = *target.discoveryAddress();

        Find::Setting setting = windows::patientHost("bridge");
        setting.useLoopback = true;
        Find find(setting);
        ASSERT_TRUE(find.open());
        const std::map<IPAddress, Find::FindTargetSt> targets{{discovery, {9, "Den"}}};
        const timerule::Ns from = timerule::now();
        std::map<IPAddress, Find::TargetConnectInfo> sinks;
        ASSERT_TRUE(find.findTarget(targets, sinks, kScanMode));
        std::map<IPAddress, Find::TargetStatusInfo> statuses;
        ASSERT_TRUE(find.findTarget(targets, statuses));
        if (c.request != NOTISNAME_REQ) {
            EXPECT_EQ(target.discoveryState().hostName, "bridge");
        }
        judged::claims(
            attempts, copies, from, timerule::now(),
            [&] {
                EXPECT_EQ(sinks.size(), c.sinks);
                EXPECT_EQ(statuses.size(), c.statuses);
                // What is listed is right: each sink under its own port and number.
                for (const auto& [address, info] : sinks) {
                    ASSERT_GE(info.sinkNumber, 1);
                    EXPECT_EQ(address, target.sinkAddress(info.sinkNumber - 1u)) << "sink " << info.sinkNumber;
                    EXPECT_EQ(info.sinkName, "Output " + std::to_string(info.sinkNumber - 1u));
                    EXPECT_EQ(info.description, c.description);
                }
                for (const auto& [address, info] : statuses) {
                    EXPECT_EQ(address, target.sinkAddress(info.sinkNumber - 1u)) << "entry " << info.sinkNumber;
                }
            },
            std::chrono::milliseconds(4));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, ScanAgainstTheEmulator,
    ::testing::Values(
        ScanCase{"AsConfigured", PORT_REQ, std::nullopt, Behaviour{}, 3, 3},
        ScanCase{"CountSilent", PORT_REQ, uint16_t{0}, mode(Behaviour::SILENT), 0, 3},
        ScanCase{"CountRefused", PORT_REQ, uint16_t{0}, mode(Behaviour::REFUSE), 0, 3},
        ScanCase{"CountEchoed", PORT_REQ, uint16_t{0}, mode(Behaviour::ECHO), 0, 3},
        ScanCase{"CountFromAnotherPort", PORT_REQ, uint16_t{0}, mode(Behaviour::OTHER_PORT), 0, 3},
        ScanCase{"CountLate", PORT_REQ, uint16_t{0}, late(), 0, 3},
        ScanCase{"CountShort", PORT_REQ, uint16_t{0}, malformed(Behaviour::SHORT), 0, 3},
        ScanCase{"CountBadLength", PORT_REQ, uint16_t{0}, malformed(Behaviour::BAD_LENGTH), 0, 3},
        // Well-formed with seven pad bytes: the bitmaps are no longer 1024 bytes, so every sink is asked.
        ScanCase{"CountBadPad", PORT_REQ, uint16_t{0}, malformed(Behaviour::BAD_PAD), 3, 3},
        ScanCase{"CountAfterAFloodOfOtherIds", PORT_REQ, uint16_t{0}, flood(Behaviour::STRAY_OTHER_ID), 3, 3},
        ScanCase{"SinkTwoSilent", PORT_REQ, uint16_t{2}, mode(Behaviour::SILENT), 2, 3},
        ScanCase{"SinkTwoRefused", PORT_REQ, uint16_t{2}, mode(Behaviour::REFUSE), 2, 3},
        ScanCase{"SinkTwoWrongEcho", PORT_REQ, uint16_t{2}, mode(Behaviour::WRONG_ECHO), 3, 3},
        ScanCase{"SinkTwoTwice", PORT_REQ, uint16_t{2}, copies(), 3, 3},
        ScanCase{"SinkTwoLate", PORT_REQ, uint16_t{2}, late(), 2, 3},
        ScanCase{"EverySinkSilent", PORT_REQ, std::nullopt, mode(Behaviour::SILENT), 0, 3},
        ScanCase{"NameSilent", NOTISNAME_REQ, std::nullopt, mode(Behaviour::SILENT), 3, 3},
        ScanCase{"DescriptionSilent", SINKOUT_REQ, std::nullopt, mode(Behaviour::SILENT), 3, 3, ""},
        ScanCase{"StatusCountRefused", STATUS_REQ, uint16_t{0}, mode(Behaviour::REFUSE), 3, 0},
        ScanCase{"StatusEntryTwoEchoed", STATUS_REQ, uint16_t{2}, mode(Behaviour::ECHO), 3, 2},
        ScanCase{"StatusEntryTwoTwice", STATUS_REQ, uint16_t{2}, copies(), 3, 3}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// A sink whose node information does not come is left out alone.
TEST(DiscoveryEmulator, SinkWithoutNodeInformationIsLeftOut)
{
    testbed::TargetConfig config = testbed::TargetConfig::withSinks(3);
    config.discovery.port = 0;
    testbed::TargetEmulator target;
    ASSERT_TRUE(target.start(config));
    target.setBehaviour(1, NODEINFO_REQ, mode(Behaviour::SILENT));
    Find find(windows::patientHost());
    ASSERT_TRUE(find.open());
    std::map<IPAddress, Find::TargetConnectInfo> sinks;
    ASSERT_TRUE(find.findTarget({{*target.discoveryAddress(), {}}}, sinks, kScanMode));
    EXPECT_EQ(sinks.size(), 2U);
    EXPECT_EQ(sinks.count(target.sinkAddress(1)), 0U);
}

// A target that announces 65535 sinks and then goes quiet holds the scan for
// three unanswered requests, not for 65535 of them.
//
// The library's 100 ms wait: three in a row stay under the second a walk may
// spend on one target, so the silent rule ends the quiet one. The good
// target's answers then have 100 ms, which a pause of the machine can
// outlast: a sink or entry of it missing is judged by the pauses recorded
// while it was asked.
TEST(DiscoveryEmulator, QuietTargetWithAFullCountIsGivenUp)
{
    testbed::TargetConfig config = testbed::TargetConfig::withSinks(1);
    config.discovery.port = 0;
    config.discovery.sinkCount = 65535;
    config.discovery.bitmapBytes = 0;
    config.discovery.statusCount = 65535;
    testbed::TargetConfig other = testbed::TargetConfig::withSinks(2);
    other.discovery.port = 0;
    timerule::Attempts attempts("the target after a quiet one listed");
    while (attempts.next()) {
        testlog::start(4);
        testbed::TargetEmulator quiet;
        ASSERT_TRUE(quiet.start(config));
        Behaviour silent = mode(Behaviour::SILENT);
        for (uint16_t n = 1; n <= 8; ++n) {
            quiet.setDiscoveryBehaviour(PORT_REQ, n, silent);
            quiet.setDiscoveryBehaviour(STATUS_REQ, n, silent);
        }
        testbed::TargetEmulator good;
        ASSERT_TRUE(good.start(other));

        Find::Setting setting;
        setting.acceptId = 0;
        Find find(setting);
        ASSERT_TRUE(find.open());
        const std::map<IPAddress, Find::FindTargetSt> targets{{*quiet.discoveryAddress(), {}},
                                                             {*good.discoveryAddress(), {}}};
        std::map<IPAddress, Find::TargetConnectInfo> sinks;
        ASSERT_TRUE(find.findTarget(targets, sinks, kScanMode));
        std::map<IPAddress, Find::TargetStatusInfo> statuses;
        ASSERT_TRUE(find.findTarget(targets, statuses));
        const timerule::Ns walked = timerule::now();
        size_t asked = 0;
        bool sinksWalked = false;
        bool entriesWalked = false;
        const std::vector<testbed::Request> quietSeen = quiet.discoveryRequests();
        for (const auto& r : quietSeen) {
            asked += r.message == PORT_REQ || r.message == STATUS_REQ ? 1 : 0;
            sinksWalked = sinksWalked || (r.message == PORT_REQ && r.option0 != 0);
            entriesWalked = entriesWalked || (r.message == STATUS_REQ && r.option0 != 0);
        }
        EXPECT_LE(asked, 8U);  // a count and three entries per map
        // Each walk over the quiet target begins once its count's answer was taken in time.
        ASSERT_FALSE(quietSeen.empty());
        attempts.deadline(sinksWalked && entriesWalked, "the quiet target's counts answered after the wait",
                          static_cast<timerule::Ns>(quietSeen.front().time.picoseconds / 1000), walked);
        if (sinksWalked && entriesWalked) {
            EXPECT_EQ(testlog::startingWith("Quorvin Find target gives no answer, left for this scan: ").size(), 2U);
        }
        for (const auto& [address, info] : sinks) {
            EXPECT_EQ(info.target, *good.discoveryAddress());
        }
        for (const auto& [address, info] : statuses) {
            EXPECT_TRUE(address == good.sinkAddress(0) || address == good.sinkAddress(1)) << "entry " << info.sinkNumber;
        }
        const std::vector<testbed::Request> seen = good.discoveryRequests();
        ASSERT_FALSE(seen.empty()) << "the next target was not asked";
        attempts.deadline(sinks.size() == 2U && statuses.size() == 2U,
                          "the next target listed " + std::to_string(sinks.size()) + " sinks and " +
                              std::to_string(statuses.size()) + " entries of 2",
                          static_cast<timerule::Ns>(seen.front().time.picoseconds / 1000), walked);
    }
}

// The emulator program's control command for the discovery port sets the
// behaviour the option --discovery would have set, for every request of the
// kind or for one number, while the target runs; a malformed one changes
// nothing.
TEST(DiscoveryEmulator, ControlCommandSetsADiscoveryBehaviour)
{
    testbed::TargetConfig config = testbed::TargetConfig::withSinks(1);
    config.discovery.port = 0;
    testbed::TargetEmulator target;
    ASSERT_TRUE(target.start(config));
    const std::vector<testbed::ControlTarget> targets{{"Den", &target}};
    struct Case {
        std::string line;
        std::string answer;
    };
    const Case cases[] = {
        {"discovery 0 PORT_REQ=delay=60ms", "control: discovery 0 PORT_REQ=delay=60ms done"},
        {"discovery Den STATUS_REQ#3=silent", "control: discovery Den STATUS_REQ#3=silent done"},
        {"discovery 0 PORT_REQ", "control: discovery 0 PORT_REQ refused: bad behaviour PORT_REQ"},
        {"discovery 0 PORT_REQ=louder", "control: discovery 0 PORT_REQ=louder refused: bad behaviour PORT_REQ=louder"},
        {"discovery 1 PORT_REQ=silent", "control: discovery 1 PORT_REQ=silent refused: no target 1"},
        {"discovery 0", "control: discovery 0 refused: usage: discovery TARGET NAME=ACTION"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testbed::runControlCommand(c.line, targets), c.answer);
    }
    const testbed::DiscoveryConfig d = target.discoveryConfig();
    ASSERT_EQ(d.behaviours.size(), 1U);
    EXPECT_EQ(d.behaviours.at(PORT_REQ).delayUs, 60000U);
    ASSERT_EQ(d.numberedBehaviours.size(), 1U);
    EXPECT_EQ(d.numberedBehaviours.begin()->first, (std::pair<MessageID, uint16_t>{STATUS_REQ, 3}));
    EXPECT_EQ(d.numberedBehaviours.begin()->second.mode, Behaviour::SILENT);
}

// The search itself asks ::1 at the fixed port, in a network of its own.
TEST(DiscoveryEmulator, LoopbackSearchFindsTheEmulator)
{
    std::thread([] {
        ASSERT_TRUE(testnet::enterFreshNetwork());
        testbed::TargetConfig config = testbed::TargetConfig::withSinks(1);
        config.name = "Den";
        config.discovery.port = TARGET_PORT;
        config.discovery.productId = 0x77;
        testbed::TargetEmulator target;
        ASSERT_TRUE(target.start(config));
        Find::Setting setting = windows::patientHost("bridge");
        setting.acceptId = 0x77;
        setting.useLoopback = true;
        Find find(setting);
        ASSERT_TRUE(find.open());
        std::map<IPAddress, Find::FindTargetSt> targets;
        ASSERT_TRUE(find.findTarget(targets));
        ASSERT_EQ(targets.size(), 1U);
        EXPECT_EQ(targets.begin()->first, *target.discoveryAddress());
        EXPECT_EQ(targets.begin()->second.targetName, "Den");
        EXPECT_EQ(target.discoveryState().hostName, "bridge");
        unsigned long product = 0;
        std::string name;
        ASSERT_TRUE(find.getTarget(targets.begin()->first, product, name));
        EXPECT_EQ(product, 0x77UL);
        EXPECT_TRUE(find.pingTarget(targets.begin()->first));
    }).join();
}

}  // namespace
