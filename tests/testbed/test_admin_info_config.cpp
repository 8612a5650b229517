// The [info] group of a target's settings file.
#include <gtest/gtest.h>

#include <string>

#include "TargetConfigText.h"
#include "testbed/emulator/TargetConfig.h"

namespace {

using testbed_test::parseConfig;
// Text lines are keyed by part and line: text.10.1 given before text.10.0 still yields first,
// second; a bare text.2 is part 2's only line; parts.10 sets the announced count; rebootAnswer
// takes hex, 0x10 giving 16.
TEST(AdminInfoConfig, ReadsTheTextsInPartOrder)
{
    testbed::TargetConfig c;
    std::string error;
    ASSERT_TRUE(
        parseConfig("[info]\n"
                    "firmwareVersion = 1.8.2\n"
                    "firmwareUrl = http://fw/x\n"
                    "text.10.1 = second\n"
                    "text.10.0 = first\n"
                    "text.2 = one\n"
                    "parts.10 = 5\n"
                    "rebootAnswer = 0x10\n",
                    c, error))
        << error;
    const testbed::AdminInfoConfig& info = c.discovery.info;
    EXPECT_EQ(info.firmwareVersion, "1.8.2");
    EXPECT_EQ(info.firmwareUrl, "http://fw/x");
    ASSERT_EQ(info.texts.size(), 2U);
    EXPECT_EQ(info.texts.at(10), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(info.texts.at(2), std::vector<std::string>{"one"});
    EXPECT_EQ(info.announcedParts.at(10), 5);
    EXPECT_EQ(info.rebootAnswer, uint16_t{16});
}

TEST(AdminInfoConfig, RefusesGapsAndUnknownKeys)
{
    for (const char* group : {"[info]\ntext.1.1 = no part 0\n", "[info]\ntext.1 = a\ntext.1.0 = b\n",
                              "[info]\ntext.x = a\n", "[info]\nparts.1 = 70000\n", "[info]\nfirmware = 1\n",
                              "[info]\nrebootAnswer = -1\n"}) {
        testbed::TargetConfig c;
        std::string error;
        EXPECT_FALSE(parseConfig(group, c, error)) << group;
        EXPECT_EQ(error.rfind("[info] ", 0), 0U) << error;
    }
}

}  // namespace
