// The period copy's ring snapshot, on a card in ordinary memory with this
// test in the driver's place, against the target emulator over ::1.
#include <gtest/gtest.h>

#include <chrono>

#include "LogCapture.h"
#include "MemoryCard.h"
#include "TimeRule.h"

using namespace QUORVIN;
using namespace memorycard;
using namespace std::chrono_literals;
using timerule::waitFor;

namespace {

class CardRingSnapshot : public MemoryCardTest {
protected:
    void SetUp() override { testlog::start(3); }
};

// What the driver writes after the stream has started does not reach the
// period copy: it goes on round the ring it was started with, a period at a
// time, whatever ring and period count the header shows now.
TEST_F(CardRingSnapshot, RingRewrittenAfterTheConnectIsNotUsed)
{
    ASSERT_NO_FATAL_FAILURE(open());
    request(QUORVIN_BR_FORMAT_PCM16, 0x6, 0x2, 49152, 8, QUORVIN_BR_REQUEST_INUSE | QUORVIN_BR_REQUEST_STREAM);
    ASSERT_TRUE(node->work());
    ASSERT_EQ(status(), QUORVIN_BR_STATUS_OPEN | QUORVIN_BR_STATUS_CONNECTED);
    // Another ring, of other periods, and then none at all.
    storeField(card().ringBytes, uint32_t{36864});
    storeField(card().periodCount, uint32_t{3});
    storeField(card().driverRequest,
               uint32_t{QUORVIN_BR_REQUEST_INUSE | QUORVIN_BR_REQUEST_STREAM | QUORVIN_BR_REQUEST_RUN});
    ASSERT_TRUE(node->work());
    ASSERT_TRUE(waitFor([&] { return node->notifies().size() >= 6; }));
    storeField(card().ringBytes, uint32_t{0});
    storeField(card().periodCount, uint32_t{0});
    ASSERT_TRUE(waitFor([&] { return node->notifies().size() >= 12; }));
    storeField(card().driverRequest, uint32_t{QUORVIN_BR_REQUEST_INUSE});
    ASSERT_TRUE(node->work());
    const auto positions = node->notifies();
    // The first is the reset before the connect; then one period of 6144
    // bytes per copy, back to 0 after the eighth.
    ASSERT_EQ(positions[0], 0U);
    for (size_t i = 1; i < positions.size(); ++i) {
        EXPECT_EQ(positions[i], (i * 6144) % 49152) << i;
    }
    node->close();
    EXPECT_TRUE(emulator.waitForStreamEnd(0, 5s));
}

}  // namespace
