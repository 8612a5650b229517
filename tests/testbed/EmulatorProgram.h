// The target-emulator program run by a test: its start-up lines, its request
// log and its end, with everything it wrote printed when the test fails.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "Programs.h"

namespace testbed_test {

class EmulatorChild : public ChildProgram {
public:
    // Every host stream asks [::1]:19642 for the log relay: a program on
    // that port beside the other tests would take their strays. Tests of
    // the well-known port run in a network of their own.
    bool wellKnownPort = false;

    bool start(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{testprog::emulator()};
        all.insert(all.end(), args.begin(), args.end());
        if (!wellKnownPort && std::find(args.begin(), args.end(), "--discovery-port") == args.end()) {
            all.insert(all.end(), {"--discovery-port", "0"});
        }
        return ChildProgram::start(all);
    }
};

// The port at the end of a start-up line.
inline uint16_t portOf(const std::string& line)
{
    return static_cast<uint16_t>(std::stoul(line.substr(line.rfind(' ') + 1)));
}

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(testprog::emulator().c_str(), X_OK), 0) << testprog::emulator() << " is not built";
    }
};

}  // namespace testbed_test
