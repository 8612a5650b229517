// The card link under the driver stand-in: each case runs this test program
// again, under driver-standin, with a filter that picks the case's inside
// half (real device nodes, ioctls and a shared mapping); the outside half
// reads the stand-in's journal and files afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "StandinCard.h"
#include "StandinRun.h"
#include "TimeRule.h"
#include "bridge/BridgeIoctl.h"
#include "bridge/SyncMemDrv.h"
#include "testbed/driver/DriverStandin.h"

using namespace QUORVIN;
using namespace standin;

using CardLink = standin::Outside;

namespace {

// This process's descriptors of the file behind the node, also once the
// file is gone.
size_t descriptorsOf(const std::string& node)
{
    std::error_code error;
    const std::string file = std::filesystem::read_symlink(node, error).string();
    size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        n += !file.empty() && (target == file || target == file + " (deleted)") ? 1 : 0;
    }
    return n;
}

// ---- the inside halves (run only under the stand-in)

class CardLinkInside : public StandinCard {
protected:
    CardLinkInside() : StandinCard(true) {}
};

TEST_F(CardLinkInside, OpenNotifyClose)
{
    NotifyNode node;
    ASSERT_TRUE(node.openMem(memNo, std::string(100, 'T'), "Sink", -1, 0));
    EXPECT_EQ(node.getMemNo(), 0);
    // The header sits after the default ring, as a second mapping of the node shows.
    const int fd = ::open(bridgeCardNode(0).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* m = ::mmap(nullptr, bridgeMappingBytes(32, 38400), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    const auto* header = reinterpret_cast<const BridgeMemHeader*>(static_cast<uint8_t*>(m) + 1228800);
    EXPECT_EQ(std::string(header->name1), std::string(63, 'T'));
    EXPECT_EQ(loadField(header->hostStatus), QUORVIN_BR_STATUS_OPEN);
    for (int i = 0; i < 10; ++i) {
        node.notify();
    }
    // Taken by the notify thread (its request then goes out before close ends it).
    ASSERT_TRUE(timerule::waitFor([&] { return !node.pending(); }));
    node.close();
    EXPECT_EQ(loadField(header->hostStatus), QUORVIN_BR_STATUS_CLOSED);
    node.close();  // nothing the second time
    ::munmap(m, bridgeMappingBytes(32, 38400));
    ::close(fd);
}

TEST_F(CardLinkInside, RefusedNotifyFailsTheNode)
{
    testlog::start(3);
    NotifyNode node;
    ASSERT_TRUE(node.openMem(memNo, "Target", "Sink", -1, 0));
    EXPECT_TRUE(node.work());
    node.notify();
    ASSERT_TRUE(timerule::waitFor([&] { return node.linkFailed(); }));
    EXPECT_FALSE(node.work());
    node.notify();  // nothing more is sent
    EXPECT_EQ(testlog::startingWith("Error QUORVIN_BR_NOTIFY").size(), 1U);
    node.close();
}

TEST_F(CardLinkInside, MissingCardNodeFailsTheOpen)
{
    NotifyNode node;
    EXPECT_FALSE(node.openMem(7, "Target", "Sink", -1, 0));
    node.close();
}

// A card whose node opens but cannot be mapped fails the open, and the
// node's descriptor goes with it: the scan gives the card back and builds
// the sink anew, so one left open would stay for the daemon's lifetime.
TEST_F(CardLinkInside, UnmappableCardFailsTheOpenAndKeepsNoDescriptor)
{
    testlog::start(3);
    NotifyNode node;
    EXPECT_FALSE(node.openMem(memNo, "Target", "Sink", -1, 0));
    // The open got as far as the mapping.
    EXPECT_EQ(testlog::startingWith("MAP_FAILED").size(), 1U);
    EXPECT_EQ(descriptorsOf(bridgeCardNode(memNo)), 0U);
    node.close();
}

// ---- the outside halves

TEST_F(CardLink, OpenAttachWakeAndNotifyReachTheDriver)
{
    ASSERT_NO_FATAL_FAILURE(runForJournal("CardLinkInside.OpenNotifyClose"));
    ASSERT_GE(journal.size(), 5U);
    EXPECT_EQ(journal[0].request, "INIT");
    EXPECT_EQ(journal[1].request, "CREATE");
    EXPECT_EQ(journal[1].arg, 1228800U);
    EXPECT_EQ(journal[1].result, 0);
    // The first wake-up, showing OPEN, comes before the attach.
    EXPECT_EQ(journal[2].request, "WAKEUP");
    EXPECT_EQ(journal[2].hostStatus, QUORVIN_BR_STATUS_OPEN);
    EXPECT_EQ(journal[3].request, "ATTACH");
    EXPECT_EQ(journal[3].arg, 1U);
    const size_t notifies = count(journal, "NOTIFY", 0);
    EXPECT_GE(notifies, 1U);
    EXPECT_LE(notifies, 10U);
    // Closing shows CLOSED with a last wake-up, then the card goes.
    ASSERT_GE(journal.size(), 2U);
    const auto& last = journal[journal.size() - 2];
    EXPECT_EQ(last.request, "WAKEUP");
    EXPECT_EQ(last.hostStatus, QUORVIN_BR_STATUS_CLOSED);
    EXPECT_EQ(journal.back().request, "REMOVE");
    EXPECT_EQ(count(journal, "WAKEUP", 0), 2U);
}

TEST_F(CardLink, RefusedNotifyIsLoggedOnceAndFailsTheNextTurn)
{
    ASSERT_NO_FATAL_FAILURE(runForJournal("CardLinkInside.RefusedNotifyFailsTheNode", {"--notify-fail-after", "0"}));
    EXPECT_EQ(count(journal, "NOTIFY", 0), 1U);
}

TEST_F(CardLink, MissingCardNodeIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(runForJournal("CardLinkInside.MissingCardNodeFailsTheOpen"));
}

TEST_F(CardLink, UnmappableCardIsRefusedWithItsNodeClosed)
{
    ASSERT_NO_FATAL_FAILURE(
        runForJournal("CardLinkInside.UnmappableCardFailsTheOpenAndKeepsNoDescriptor", {"--unmappable-card", "1"}));
    EXPECT_EQ(count(journal, "ATTACH"), 0U);
}

}  // namespace
