// The daemon binary end to end with its link down for a scan.
#include <gtest/gtest.h>

#include "DaemonRun.h"
#include "TimeRule.h"

using namespace daemonrun;

namespace {

class DaemonFaults : public DaemonRun {};

// The link down for less than the grace: the scans miss the targets, then
// find them again, and the cards stay and play.
TEST_F(DaemonFaults, LinkDownAndUpKeepsTheCards)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_TRUE(net.linkDown());
    // The next scan misses every target.
    ASSERT_TRUE(waitDaemon("Scan Mis 3 2 ", 3, timerule::scans(1)));
    ASSERT_TRUE(net.linkUp());
    // The first scan that finds them again (one whose search a pause made
    // miss passes it on to the next).
    ASSERT_TRUE(waitDaemon("Scan Rec  ", 3, timerule::scans(2)));
    EXPECT_EQ(count(journal(), "REMOVE"), 0U);
    EXPECT_EQ(attachedCards(), 3U);
    ASSERT_NO_FATAL_FAILURE(playsClean("Feed"));
}

}  // namespace
