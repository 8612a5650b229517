// The daemon binary end to end while the targets change under it: a sink
// switched off at the device for longer than its grace, and on again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "DaemonRuntime.h"
#include "TimeRule.h"

using namespace daemonrun;

namespace {

// Main switched off at the device, idle: three scans count its grace down
// and the fourth drops its card. Switched on again, it gets a new card
// within one scan, which plays, and which shows the volume the device was
// set to while the daemon ran (read when the card is set up).
TEST_F(DaemonRuntime, SinkSwitchedOffLosesItsCardAfterTheGraceAndComesBackWithTheDevicesVolume)
{
    int main = -1;
    ASSERT_NO_FATAL_FAILURE(startWithMainAtFullVolume(main));
    const std::string at = addressText("Main");

    ASSERT_NO_FATAL_FAILURE(command("volume Alpha Main -1200"));
    ASSERT_NO_FATAL_FAILURE(command("hide Alpha Main"));
    // A scan whose sink list a pause made fail counts nothing down: the
    // next one does.
    for (const int left : {2, 1, 0}) {
        ASSERT_TRUE(waitDaemon("Scan Mis 3 " + std::to_string(left) + " " + at + "\n", 1, timerule::scans(2)));
        EXPECT_EQ(events.removes(main), 0U) << left;
    }
    ASSERT_TRUE(events.waitRemoves(main, 1, timerule::scans(2)));
    EXPECT_TRUE(waitDaemon("lost node:" + std::to_string(main) + " " + at + "\n", 1, 5s));
    EXPECT_EQ(cardOf("Main"), -1);
    EXPECT_EQ(attachedCards(), 2U);

    ASSERT_NO_FATAL_FAILURE(command("show Alpha Main"));
    ASSERT_TRUE(timerule::waitFor([&] { return cardOf("Main") >= 0; }, timerule::scans(2)));
    const int again = cardOf("Main");
    EXPECT_TRUE(waitDaemon("add node:" + at + " " + std::to_string(again) + "\n", 1, 5s));
    EXPECT_EQ(builtAs("Alpha:Main"), 2U);
    // -12 dB from the device: (6000 - 1200) x 10000 / 6000 + 1.
    EXPECT_EQ(cardVolume(again), 8001);
    EXPECT_TRUE(timerule::waitFor([&] { return log.count("Volume Add : -1200 8001") == 1; }, 5s));
    ASSERT_NO_FATAL_FAILURE(playsClean("Main"));

    // (And once more for each stream the daemon could not start.)
    const auto journal = this->journal();
    const size_t refused = refusedStarts.size();
    EXPECT_EQ(count(journal, "CREATE"), 4U + refused);
    EXPECT_EQ(count(journal, "REMOVE"), 1U + refused);
    EXPECT_EQ(count(journal, "REMOVE", main),
              1U + static_cast<size_t>(std::count(refusedStarts.begin(), refusedStarts.end(), main)));
    // The other sinks stayed as they were.
    EXPECT_EQ(attachedCards(), 3U);
}

}  // namespace
