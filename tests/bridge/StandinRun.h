// Running a test's inside half under the driver stand-in: the test program
// runs itself again under driver-standin with a filter that picks the half;
// the outside half reads the stand-in's journal and files afterwards. The
// halves live in one test program (one folder), since the outside half
// starts its own program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "Files.h"
#include "Programs.h"
#include "testbed/driver/DriverStandin.h"

namespace standin {

inline constexpr const char* kInside = "QUORVIN_CARD_LINK_INSIDE";

inline bool inside()
{
    return std::getenv(kInside) != nullptr;
}

inline size_t count(const std::vector<testbed::JournalLine>& journal, const std::string& request, int card = -2)
{
    size_t n = 0;
    for (const auto& l : journal) {
        n += l.request == request && (card == -2 || l.card == card) ? 1 : 0;
    }
    return n;
}

// The daemon's command line on `settings` for the sink name "Room", under
// the stand-in in `driverDir` when `underStandin` (with its `options`).
inline std::vector<std::string> daemonArgv(const std::string& settings, bool underStandin,
                                           const std::string& driverDir, const std::vector<std::string>& options)
{
    std::vector<std::string> argv;
    if (underStandin) {
        argv = {testprog::standin(), "--dir", driverDir};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
    }
    argv.insert(argv.end(), {testprog::daemon(), settings, "Room"});
    return argv;
}

// The outside half: runs an inside half under the stand-in in a directory
// of its own, and prints on failure what the half printed and the journal.
class Outside : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure() && ran) {
            std::cout << "---- the inside half's output\n" << output << "---- the driver stand-in's journal\n"
                      << journalText << std::flush;
        }
    }

    // Runs the inside half `test` under the stand-in with `options`, and
    // reads the stand-in's journal into `journal`; a fatal failure unless
    // the half ran and passed.
    void runForJournal(const std::string& test, const std::vector<std::string>& options = {})
    {
        ASSERT_TRUE(dir.ok());
        std::vector<std::string> argv{"env", std::string(kInside) + "=1", testprog::standin(), "--dir", dir.path()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--", testprog::self(), "--gtest_filter=" + test});
        ran = true;
        const int status = testprog::run(argv, &output);
        journal = testbed::readJournal(dir.path());
        journalText = testfile::read(dir.path() + "/" + testbed::kDriverJournalFile);
        ASSERT_EQ(status, 0) << test << " under the stand-in";
    }

    testfile::Scratch dir{"quorvin-standin"};
    std::vector<testbed::JournalLine> journal;

private:
    bool ran = false;
    std::string output;
    std::string journalText;
};

}  // namespace standin
