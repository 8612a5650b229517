// Claims whose truth hangs on a deadline that the test does not control:
// a pause of the machine can break them with no fault in the code under
// test. They are run with their failures held back: when nothing of the
// kind can have happened they stand as they are; otherwise a failure is a
// deadline missed in this attempt, judged by the pauses recorded meanwhile.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "TimeRule.h"

namespace judged {

// Runs `claims`. `deadline` says what may have gone otherwise than the
// claims assume, in the span [from, to]; empty when nothing did.
template <typename Claims>
void claims(timerule::Attempts& attempts, const std::string& deadline, timerule::Ns from, timerule::Ns to,
            Claims claims, std::chrono::milliseconds leastStall = timerule::Attempts::kLeastStall)
{
    ::testing::TestPartResultArray failed;
    {
        ::testing::ScopedFakeTestPartResultReporter capture(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failed);
        claims();
    }
    std::string what;
    for (int i = 0; i < failed.size(); ++i) {
        const ::testing::TestPartResult& r = failed.GetTestPartResult(i);
        if (deadline.empty()) {
            ADD_FAILURE_AT(r.file_name() != nullptr ? r.file_name() : "?", r.line_number()) << r.message();
        }
        what += std::string("\n") + r.message();
    }
    if (!deadline.empty() && failed.size() > 0) {
        attempts.deadline(false, deadline + "; then:" + what, from, to, leastStall);
    }
}

}  // namespace judged
