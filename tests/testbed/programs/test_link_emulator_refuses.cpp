// The link-emulator program refuses what it cannot run with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Programs.h"

namespace {

struct RefusalCase {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* says;
};

class EmulatorRefuses : public ::testing::TestWithParam<RefusalCase> {};

// Refused before any socket is opened, or at an interface that is not there:
// nothing is sent anywhere.
TEST_P(EmulatorRefuses, WithItsStatusAndWhy)
{
    std::vector<std::string> argv{testprog::linkEmulator()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    std::string output;
    EXPECT_EQ(testprog::run(argv, &output), GetParam().status);
    EXPECT_NE(output.find(GetParam().says), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmulatorRefuses,
    ::testing::Values(RefusalCase{"no_interfaces", {"loss=1"}, 2, "usage"},
                      RefusalCase{"one_interface", {"--a", "x0"}, 2, "usage"},
                      RefusalCase{"bad_rule", {"--a", "x0", "--b", "x1", "loss=200"}, 2, "loss wants a percentage"},
                      RefusalCase{"no_such_interface", {"--a", "tivra-none0", "--b", "tivra-none1"}, 1,
                                  "no interface tivra-none0"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

}  // namespace
