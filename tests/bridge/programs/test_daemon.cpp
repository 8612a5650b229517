// The daemon binary end to end across a veth link: the cards its start-up
// makes, named and with the volume of their chain's end.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "DaemonRun.h"

using namespace daemonrun;

namespace {

class Daemon : public DaemonRun {};

// Every listed sink gets a card of the default ring, attached, with the
// target's and the sink's names in its header.
TEST_F(Daemon, EverySinkGetsANamedCard)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    const auto journal = this->journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal[0].request, "INIT");
    EXPECT_EQ(count(journal, "INIT"), 1U);
    std::map<std::string, std::string> names;
    for (const auto& line : journal) {
        if (line.request == "CREATE") {
            EXPECT_EQ(line.arg, kRingBytes);
            ASSERT_GE(line.result, 0);
            const int card = static_cast<int>(line.result);
            EXPECT_EQ(count(journal, "ATTACH", card), 1U) << card;
            const auto header = cardNames(testbed::driverCardFile(standinDir, card));
            ASSERT_TRUE(header) << card;
            names[header->sink] = header->target;
        }
    }
    EXPECT_EQ(count(journal, "CREATE"), 3U);
    const std::map<std::string, std::string> expected{{"Main", "Alpha"}, {"Feed", "Alpha"}, {"Tail", "Beta"}};
    EXPECT_EQ(names, expected);
}

// The volume of the chain's tail is what the chained card shows from its
// start; a card whose sink has no control shows none (0).
TEST_F(Daemon, TheTailsVolumeReachesTheChainedCard)
{
    writeBeta("control.1 = play\ncontrol.2 = volume value=-1500\n");
    ASSERT_NO_FATAL_FAILURE(startAll());
    const std::map<std::string, int32_t> expected{{"Feed", 7501}, {"Main", 10001}, {"Tail", 0}};
    for (const auto& [sink, volume] : expected) {
        const int card = cardOf(sink);
        ASSERT_GE(card, 0) << sink;
        EXPECT_EQ(cardVolume(card), volume) << sink;
    }
}

}  // namespace
