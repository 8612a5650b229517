// The node table's and the card link's guards under the driver stand-in,
// each inside half in a network of its own, against emulated targets on ::1
// at the well-known port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "LogCapture.h"
#include "ScanFixture.h"
#include "StandinCard.h"
#include "StandinRun.h"
#include "TimeRule.h"
#include "bridge/BridgeIoctl.h"
#include "bridge/QuorvinVideRododa.h"
#include "testbed/driver/DriverStandin.h"

using namespace QUORVIN;
using namespace standin;
using namespace std::chrono_literals;
using timerule::waitFor;

using Scan = standin::Outside;
using CardLink = standin::Outside;

namespace {

// The stand-in's directory, as seen from inside: where its nodes point.
std::string standinDirectory()
{
    std::error_code ignored;
    return std::filesystem::read_symlink(BRIDGE_CONTROL_NODE, ignored).parent_path().string();
}

// ---- the scan's set-ups (inside halves)

class ScanMendsInside : public ScanFixture {
protected:
    ScanMendsInside() : ScanFixture(1) {}
    void TearDown() override
    {
        bridge.reset();
        for (int fd : ports) {
            ::close(fd);
        }
    }
    // The network's whole ephemeral range is one port, which this test
    // holds: no socket that asks for any port can bind.
    void takeEveryPort()
    {
        ASSERT_TRUE(testfile::write(kPortRange, "61000 61000"));
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ports.push_back(fd);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(61000);
        a.sin6_addr = in6addr_any;
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    }
    void giveThePortsBack()
    {
        for (int fd : ports) {
            ::close(fd);
        }
        ports.clear();
        ASSERT_TRUE(testfile::write(kPortRange, "32768 60999"));
    }

    static constexpr const char* kPortRange = "/proc/sys/net/ipv4/ip_local_port_range";
    std::vector<int> ports;
};

// A node whose sink has no entry in the table (the state a rebuild in the
// scan that found it lost can leave): the next scan takes the sink for a new
// one, and must not set up a second stream, card and notify thread over the
// node that is there.
TEST_F(ScanMendsInside, NodeIsNeverSetUpOverItself)
{
    startBridge();
    ASSERT_TRUE(bridge->scan());
    ASSERT_EQ(bridge->aliveNodes.size(), 1U);
    const QuorvinVideRododa::AliveNodeSt* node = bridge->aliveNodes.begin()->second.get();
    const int card = node->getMemNo();
    bridge->targets.clear();
    ASSERT_TRUE(bridge->scan());
    ASSERT_EQ(bridge->aliveNodes.size(), 1U);
    EXPECT_EQ(bridge->aliveNodes.begin()->second.get(), node);
    EXPECT_EQ(node->getMemNo(), card);
    EXPECT_EQ(testlog::startingWith("add node:").size(), 1U);
    EXPECT_EQ(testlog::startingWith("Add Bridge").size(), 1U);
}

// A stream that cannot be opened ends the scan's set-ups: that sink and the
// ones after it wait, and the next scan, which finds them new, builds them.
TEST_F(ScanMendsInside, StreamOpenFailureLeavesTheSinksToTheNextScan)
{
    config = testbed::TargetConfig::withSinks(2);
    config.discovery.port = TARGET_PORT;
    startBridge();
    ASSERT_NO_FATAL_FAILURE(takeEveryPort());
    ASSERT_TRUE(bridge->scan());
    EXPECT_TRUE(bridge->aliveNodes.empty());
    EXPECT_EQ(testlog::count("Socket Err"), 1U);
    EXPECT_EQ(testlog::startingWith("TargetName : ").size(), 1U);  // the second was not tried
    ASSERT_NO_FATAL_FAILURE(giveThePortsBack());
    ASSERT_TRUE(bridge->scan());
    EXPECT_EQ(bridge->aliveNodes.size(), 2U);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(bridge->aliveNodes.count(emulator.sinkAddress(i)), 1U) << i;
    }
}

// A card whose node cannot be opened is given back to the driver, and the
// next scan builds the sink again, on the same card number.
TEST_F(ScanMendsInside, UnopenableCardIsRemovedAndTheSinkBuiltAgain)
{
    startBridge();
    ASSERT_TRUE(bridge->scan());
    EXPECT_TRUE(bridge->aliveNodes.empty());
    EXPECT_EQ(testlog::count("Add Bridge  0"), 1U);
    ASSERT_TRUE(bridge->scan());
    ASSERT_EQ(bridge->aliveNodes.size(), 1U);
    EXPECT_EQ(bridge->aliveNodes.begin()->second->getMemNo(), 0);
    EXPECT_EQ(testlog::count("add node:" + address(0) + " 0"), 1U);
}

// ---- the notify thread (inside half)

class CardLinkMendsInside : public StandinCard {
protected:
    CardLinkMendsInside() : StandinCard(false) {}
};

// While the driver takes its time over a notify request, the next notify
// (the buffer worker's, after its next copy) does not wait for it: it is
// recorded and sent once the driver has answered.
TEST_F(CardLinkMendsInside, NotifyDoesNotWaitForTheDriversAnswer)
{
    NotifyNode node;
    ASSERT_TRUE(node.openMem(memNo, "Target", "Sink", -1, 0));
    const std::string held = standinDirectory() + "/" + testbed::kDriverNotifyHoldFile;
    node.notify();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(held); }));
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        node.notify();
        returned = true;
    });
    const bool prompt = waitFor([&] { return returned.load(); }, 5s);
    const bool stillHeld = std::filesystem::exists(held);
    std::filesystem::remove(held);
    worker.join();
    EXPECT_TRUE(prompt);
    EXPECT_TRUE(stillHeld);
    ASSERT_TRUE(waitFor([&] { return !node.pending(); }));
    node.close();
}

// ---- outside halves

TEST_F(Scan, NodeIsNeverSetUpOverItself)
{
    ASSERT_NO_FATAL_FAILURE(runForJournal("ScanMendsInside.NodeIsNeverSetUpOverItself"));
    EXPECT_EQ(count(journal, "CREATE"), 1U);
    EXPECT_EQ(count(journal, "ATTACH"), 1U);
    // The bridge's end: the card's removal and the final request.
    EXPECT_EQ(count(journal, "REMOVE"), 2U);
}

TEST_F(Scan, StreamOpenFailureLeavesTheSinksToTheNextScan)
{
    ASSERT_NO_FATAL_FAILURE(runForJournal("ScanMendsInside.StreamOpenFailureLeavesTheSinksToTheNextScan"));
    EXPECT_EQ(count(journal, "CREATE"), 2U);
    EXPECT_EQ(count(journal, "ATTACH"), 2U);
}

TEST_F(Scan, UnopenableCardIsRemovedAndTheSinkBuiltAgain)
{
    ASSERT_NO_FATAL_FAILURE(
        runForJournal("ScanMendsInside.UnopenableCardIsRemovedAndTheSinkBuiltAgain", {"--no-card-node", "1"}));
    ASSERT_GE(journal.size(), 4U);
    EXPECT_EQ(journal[1].request, "CREATE");
    EXPECT_EQ(journal[1].result, 0);
    // Removed before the next scan's CREATE.
    EXPECT_EQ(journal[2].request, "REMOVE");
    EXPECT_EQ(journal[2].card, 0);
    EXPECT_EQ(journal[3].request, "CREATE");
    EXPECT_EQ(journal[3].result, 0);
    EXPECT_EQ(count(journal, "ATTACH", 0), 1U);
}

TEST_F(CardLink, NotifyDoesNotWaitForTheDriversAnswer)
{
    ASSERT_NO_FATAL_FAILURE(
        runForJournal("CardLinkMendsInside.NotifyDoesNotWaitForTheDriversAnswer", {"--hold-notify"}));
    EXPECT_EQ(count(journal, "NOTIFY", 0), 2U);
}

}  // namespace
