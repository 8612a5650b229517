// The daemon binary end to end under faults of the driver at start-up and
// in its scan.
#include <gtest/gtest.h>

#include <string>

#include "DaemonRun.h"
#include "TimeRule.h"

using namespace daemonrun;

namespace {

class DaemonFaults : public DaemonRun {};

// A refused INIT ends the start-up with status 1, before any card.
TEST_F(DaemonFaults, RefusedInitExitsOneWithoutCards)
{
    ASSERT_NO_FATAL_FAILURE(startEmulator());
    ASSERT_NO_FATAL_FAILURE(startDaemon({"--fail-init"}));
    const auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(timerule::waitFor([&] { return log.count("bridge.Initial Err") == 1; }, 5s));
    EXPECT_EQ(log.count("Find::open 0"), 0U);
    // Only the final request follows, from the bridge's end.
    ASSERT_NO_FATAL_FAILURE(expectOnlyInitAndTheFinalRequest(true));
}

// A card number no request can carry (256) gets no request at all; the
// sinks left over get their cards at the next scan, 20 s on.
TEST_F(DaemonFaults, UnusableCardNumberGetsNoRequestAndTheNextScanBuildsIt)
{
    ASSERT_NO_FATAL_FAILURE(startEmulator());
    ASSERT_NO_FATAL_FAILURE(startDaemon({"--create-result", "256@1"}));
    ASSERT_TRUE(waitDaemon("card number not usable: 256\n", 1, timerule::scans(3)));
    ASSERT_TRUE(waitAttached(3));
    const auto journal = this->journal();
    ASSERT_GE(journal.size(), 3U);
    EXPECT_EQ(journal[1].request, "CREATE");
    EXPECT_EQ(journal[1].result, 256);
    // Nothing went to the driver for it: the next request is the next create.
    EXPECT_EQ(journal[2].request, "CREATE");
    EXPECT_EQ(count(journal, "CREATE"), 4U);
    EXPECT_EQ(count(journal, "REMOVE"), 0U);
    EXPECT_EQ(count(journal, "ATTACH"), 3U);
}

}  // namespace
