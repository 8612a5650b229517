// The bridge scan when a link lists more sinks than the driver has card
// numbers (each inside half under the driver stand-in, in a network of its
// own, against an emulated target on ::1 at the well-known port).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "ScanFixture.h"
#include "StandinRun.h"
#include "TimeRule.h"

using namespace QUORVIN;
using namespace standin;

namespace {

constexpr size_t kSinks = 260;
constexpr size_t kCards = 256;

class ScanCardsInside : public ScanFixture {
protected:
    ScanCardsInside() : ScanFixture(kSinks) {}
};

// Every sink is listed and gets a card while the driver's 256 numbers
// last; each of the four left over is said once, not at every scan, and
// asks the driver for nothing.
TEST_F(ScanCardsInside, CardsUpToTheDriversNumbersAndEachSinkLeftOverSaidOnce)
{
    ASSERT_NO_FATAL_FAILURE(startBridge());
    // Notice: without the info level's pause after each sink set-up.
    testlog::start(5);
    // Small rings: 256 cards of the default ring would be 300 MB.
    bridge->periodMax = 4;
    bridge->periodSizeMax = 4096;
    // A sink whose set-up a pause of the machine failed is built in a later
    // scan; the cards never pass the driver's numbers.
    for (int scan = 0; scan < 3; ++scan) {
        ASSERT_TRUE(bridge->scan()) << scan;
        EXPECT_LE(bridge->aliveNodes.size(), kCards) << scan;
    }
    EXPECT_EQ(bridge->aliveNodes.size(), kCards);
    EXPECT_EQ(testlog::startingWith("sink left without a card, the driver's 256 are in use: ").size(), kSinks - kCards);
    EXPECT_EQ(testlog::startingWith("card number not usable").size(), 0U);
    EXPECT_EQ(bridge->cardless.size(), kSinks - kCards);
}

// ---- outside halves

using ScanCards = standin::Outside;

TEST_F(ScanCards, CardsUpToTheDriversNumbersAndEachSinkLeftOverSaidOnce)
{
    ASSERT_NO_FATAL_FAILURE(runForJournal("ScanCardsInside.CardsUpToTheDriversNumbersAndEachSinkLeftOverSaidOnce"));
    EXPECT_EQ(count(journal, "CREATE"), kCards);
    EXPECT_EQ(count(journal, "ATTACH"), kCards);
}

}  // namespace
