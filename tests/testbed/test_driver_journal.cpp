// The driver stand-in's journal lines: written and read back.
#include <gtest/gtest.h>

#include <string>

#include "testbed/driver/DriverStandin.h"

namespace {

using testbed::JournalLine;

// Formats one JournalLine, checks the exact text, and parses it back to the same fields. It then
// checks that dash placeholders parse to an absent value and that malformed lines are rejected.
TEST(DriverJournal, LinesReadBackAsWritten)
{
    JournalLine line;
    line.time = 1.5;
    line.request = "NOTIFY";
    line.card = 7;
    line.arg = 4;
    line.result = -1;
    line.hostStatus = 0x80000007;
    line.hostReadPos = 43008;
    const std::string text = testbed::formatJournalLine(line);
    // The time is printed with six decimals and hostStatus in 0x-prefixed hex, so this text must
    // match character for character.
    EXPECT_EQ(text, "1.500000 NOTIFY card=7 arg=4 result=-1 hostStatus=0x80000007 hostReadPos=43008");
    const auto back = testbed::parseJournalLine(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->request, "NOTIFY");
    EXPECT_EQ(back->card, 7);
    EXPECT_EQ(back->result, -1);
    EXPECT_EQ(back->hostStatus, 0x80000007u);
    EXPECT_EQ(back->hostReadPos, 43008u);

    // A dash marks an absent value: card parses to -1 and hostStatus to empty.
    const auto none = testbed::parseJournalLine("0.1 INIT card=- arg=0 result=0 hostStatus=- hostReadPos=-");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->card, -1);
    EXPECT_FALSE(none->hostStatus);
    // Rejected in turn: empty text, a missing hostReadPos, a non-numeric card, a bare hostStatus
    // of 3, a negative arg, and a trailing extra token.
    for (const char* bad : {"", "0.1 INIT card=- arg=0 result=0 hostStatus=- ",
                            "0.1 INIT card=x arg=0 result=0 hostStatus=- hostReadPos=-",
                            "0.1 INIT card=- arg=0 result=0 hostStatus=3 hostReadPos=-",
                            "0.1 INIT card=- arg=-1 result=0 hostStatus=- hostReadPos=-",
                            "0.1 INIT card=- arg=0 result=0 hostStatus=- hostReadPos=- more"}) {
        EXPECT_FALSE(testbed::parseJournalLine(bad)) << bad;
    }
}

}  // namespace
