// Binding a node to its sink in a test. The stream's negotiation gets a
// window no pause of the machine outlasts; the control channel's windows
// are the node's own (three sends, 10 ms each: the node builds its control
// channel with them) and cannot be widened, so a control connect that they
// let go unanswered is a deadline the caller's attempt judges by the
// machine's pauses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "LogCapture.h"
#include "TimeRule.h"
#include "bridge/SyncMem.h"

namespace nodebinding {

// The text the node logs when its control channel's connect failed; the
// log capture must take errors.
inline constexpr const char* kControlMissed = "control connect error";

// setSink with the chain; true when bound. False after a test failure, or
// after a control connect that went unanswered, reported to `attempts` as
// a missed deadline (the caller then ends this attempt).
inline bool bind(SyncMem& node, const TIVRA::IPAddress& sink, const QUORVIN::Find::StatusSort& chain,
                 timerule::Attempts& attempts)
{
    using namespace std::chrono_literals;
    node.setAnswerWait(timerule::patient());
    const size_t missed = testlog::count(kControlMissed);
    const timerule::Ns from = timerule::now();
    const bool bound = node.setSink(sink, chain, TIVRA::Clock(200 * TIVRA::Clock::MS), false);
    const timerule::Ns to = timerule::now();
    // Only a connect that spent the three windows can have waited in vain.
    const bool waited = to - from >= std::chrono::nanoseconds(30ms).count();
    if (!bound && !chain.empty() && waited && testlog::count(kControlMissed) > missed) {
        // A late answer to one send answers the next, so only a sink held
        // off for most of the three windows explains it.
        attempts.deadline(false, "the sink left the control channel's connect unanswered in its 3 x 10 ms", from,
                          to, 20ms);
        return false;
    }
    EXPECT_TRUE(bound) << "the node did not bind to its sink";
    return bound;
}

}  // namespace nodebinding
