// The tests' main: GoogleTest's, with the machine's pauses watched in the
// tests that stream on the clock (the realtime kind) from before their
// first test, and printed with every failed test that saw any; death tests
// in the style that suits a process with threads.
#include <gtest/gtest.h>

#include <cstdio>

#include "TimeRule.h"
#include "testbed/RealtimeGuard.h"

namespace {

class PausesOnFailure : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { started = timerule::now(); }
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        if (!info.result()->Failed() || !timerule::watching()) {
            return;
        }
        const auto seen = timerule::stalls(started, timerule::now(), 10'000'000);
        std::printf("[ stall watch ] pauses of the machine of 10 ms and more during the test: %s\n",
                    timerule::describe(seen, started).c_str());
        std::fflush(stdout);
    }

private:
    timerule::Ns started = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The stall watch's threads run from the start: a death test's child
    // is started afresh rather than forked from a process with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (testbed::realtimeLocked()) {
        timerule::watch();
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new PausesOnFailure);
    return RUN_ALL_TESTS();
}
