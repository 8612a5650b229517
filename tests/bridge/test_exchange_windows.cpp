// The windows of the libraries' exchanges: the tests give them more, so
// that no pause of the machine decides a verdict; what the daemon runs
// with are these.
#include <gtest/gtest.h>

#include "control/Control.h"
#include "discovery/Find.h"
#include "stream/Sync.h"

using TIVRA::Clock;

TEST(ExchangeWindows, DefaultsAreTheDesignedOnes)
{
    const QUORVIN::Find::Setting find;
    EXPECT_EQ(find.searchWait.picoseconds, 30 * Clock::MS);
    EXPECT_EQ(find.answerWait.picoseconds, 100 * Clock::MS);
    const QUORVIN::Control::Setting control;
    EXPECT_EQ(control.answerWait.picoseconds, 10 * Clock::MS);
    const QUORVIN::Sync sync;
    EXPECT_EQ(sync.getAnswerWait().picoseconds, 10 * Clock::MS);
}
