// The daemon binary end to end while a card plays: a volume set on the card
// that the sink holds in its range comes back to the card.
#include <gtest/gtest.h>

#include <string>

#include "DaemonRuntime.h"
#include "TimeRule.h"

using namespace daemonrun;

namespace {

// A volume set on the card that the sink holds in its range (no lower than
// -20 dB): the card takes back what the sink answered.
TEST_F(DaemonRuntime, ACardVolumeTheSinkHoldsInItsRangeComesBackToTheCard)
{
    writeAlpha("control.1 = play\ncontrol.2 = volume min=-2000\n");
    int main = -1;
    ASSERT_NO_FATAL_FAILURE(startWithMainAtFullVolume(main));

    // -30 dB asked, as 0.01 dB above the item's number with its write bit.
    const std::string minus30 = "CONTROLVALUE_REQ(62) status 0x0000 option 0xfffffffff4488002";
    const std::string update = "Volume Update : -2000 6667";
    // What the sink is asked is asserted as always; its answer comes back
    // to the card only within the daemon's own windows (three sends of
    // 10 ms), a deadline judged by the machine's pauses. Played again, the
    // card's volume is asked again.
    timerule::Attempts attempts("the volume the sink holds comes back to the card");
    while (attempts.next()) {
        const size_t asked = emulatorExchanges(sinks.at("Main").prefix, minus30);
        const size_t updates = log.count(update);
        const timerule::Ns from = timerule::now();
        std::string output;
        const auto status = playAttempt("Main",
                                        {"--rate", "48000", "--format", "pcm16", "--frames", "48000", "--volume",
                                         "5001", "--volume-after", "4"},
                                        output, attempts);
        if (!status) {
            continue;
        }
        EXPECT_EQ(*status, 0) << output;
        main = cardOf("Main");
        EXPECT_TRUE(timerule::waitFor(
            [&] { return emulatorExchanges(sinks.at("Main").prefix, minus30) == asked + 1; }, 10s));
        // -20 dB held: (6000 - 2000) x 10000 / 6000 + 1.
        const bool shown = timerule::waitFor([&] { return cardVolume(main) == 6667; }, 10s);
        attempts.deadline(shown, "the card shows " + std::to_string(cardVolume(main)) + ", not the sink's answer",
                          from, timerule::now(), 20ms);
        if (shown) {
            EXPECT_TRUE(timerule::waitFor([&] { return log.count(update) == updates + 1; }, 5s));
        }
    }
}

}  // namespace
