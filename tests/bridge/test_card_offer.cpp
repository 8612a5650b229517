// The card's rules, by table: the offer made from a sink's capabilities,
// the format the driver chose, volume scales, the ring pair and the start
// line.
#include <gtest/gtest.h>

#include <cstdint>

#include "bridge/CardOffer.h"

using namespace QUORVIN;
using TIVRA::Clock;

namespace {

TEST(CardOffer, MasksFromTheSinksCapabilities)
{
    struct Case {
        const char* name;
        uint64_t pcm;
        uint64_t dsd;
        uint64_t formats;
        uint64_t rates;
        uint64_t channels;
    };
    // PCM16/24/32 at 44.1 and 48 kHz x1, x2, x4, two channels.
    const uint64_t pcm = 0x3800000000ULL | 0x600000000ULL | 0x800 | 0x400 | 0x200 | 0x02;
    const uint64_t dsd64 = 0x2000000ULL | (1ULL << 33) | (1ULL << (35 + 6)) | 0x02;
    const Case cases[] = {
        {"pcm", pcm, 0, 0x8A, 0x7E, 0x2},
        {"pcm and dsd64", pcm, dsd64, 0x8A | 0xF000000, 0x7E | 0x8, 0x2},
        {"dsd without 32-bit words", 0, dsd64 & ~0x2000000ULL, 0, 0x8, 0x2},
        {"8 kHz needs x1", (1ULL << 32) | (1ULL << 36) | 0x200 | 0x01, 0, 0x2, 0, 0x1},
        {"8 kHz", (1ULL << 32) | (1ULL << 35) | 0x100 | 0x01, 0, 0x1, 0x1, 0x1},
        {"every channel code", 0x3F | 0x200 | (1ULL << 34) | (1ULL << 35), 0, 0x2, 0x4, 0x80AB},
        {"dsd below x64 not offered", 0, 0x2000000ULL | (1ULL << 34) | (1ULL << (35 + 5)), 0xF000000, 0, 0},
        {"pcm64 and floats", 0x1000 | 0x2000 | 0x4000 | (1ULL << 33) | (1ULL << 35) | 0x01, 0, 0x1A00, 0x2, 0x1},
        {"the top multiple", 0x200 | (1ULL << 33) | (1ULL << 34) | (1ULL << (35 + 12)) | 0x02, 0, 0x2, 0x6000000, 0x2},
        // DSD x128 and x4096 at both bases: the bits of 44.1 and 48 kHz x 2^2 and x 2^7.
        {"dsd at both bases", 0, 0x2000000ULL | (1ULL << 33) | (1ULL << 34) | (1ULL << (35 + 7)) | (1ULL << (35 + 12)),
         0xF000000, 0x20 | 0x40 | 0x8000 | 0x10000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cardFormatMask(c.pcm, c.dsd, 0), c.formats) << c.name;
        EXPECT_EQ(cardFormatMask(c.pcm, 0, c.dsd), c.formats) << c.name;
        EXPECT_EQ(cardRateMask(c.pcm, c.dsd, 0), c.rates) << c.name;
        EXPECT_EQ(cardRateMask(c.pcm, 0, c.dsd), c.rates) << c.name;
        EXPECT_EQ(cardChannelMask(c.pcm, c.dsd, 0), c.channels) << c.name;
        EXPECT_EQ(cardChannelMask(c.pcm, 0, c.dsd), c.channels) << c.name;
    }
}

TEST(CardOffer, ChosenFormatDecodes)
{
    struct Case {
        uint64_t format;
        uint64_t rate;
        uint64_t channels;
        bool valid;
        unsigned long hz;
        unsigned channelCount;
    };
    const Case cases[] = {
        {QUORVIN_BR_FORMAT_PCM16, 0x10, 0x2, true, 96000, 2},
        {QUORVIN_BR_FORMAT_PCM16, 0x1, 0x2, true, 0, 2},  // 8000 Hz reads back as speed 0
        {QUORVIN_BR_FORMAT_PCM24, 0x3, 0x2, true, 44100, 2},
        {QUORVIN_BR_FORMAT_PCM32, 0x6, 0x1, true, 48000, 1},
        {QUORVIN_BR_FORMAT_PCM16, 0x2, 0x4, false, 44100, 0},   // 3 channels
        {QUORVIN_BR_FORMAT_PCM16 | QUORVIN_BR_FORMAT_PCM24, 0x2, 0x2, false, 44100, 2},  // two codes
        {0x4, 0x2, 0x2, false, 44100, 2},                      // no such code
        // A rate no stream can have is no format, not one without a speed.
        {QUORVIN_BR_FORMAT_PCM16, 0x1000000000ULL, 0x2, false, 0, 0},
        {QUORVIN_BR_FORMAT_PCM16, 0x8000000, 0x2, false, 0, 0},  // 44100 x 2^13, past the offer
        {QUORVIN_BR_FORMAT_PCM16, 0, 0x2, false, 0, 0},
        {QUORVIN_BR_FORMAT_PCM16, 0x6000000, 0x2, true, 48000UL << 12, 2},  // the top of the offer
        // DSD at the bit of 88200 Hz: 2.8224 MHz, the bit rate it was offered for.
        {QUORVIN_BR_FORMAT_DSD1_MSB_BIG, 0x8, 0x2, true, 2822400, 2},
        {QUORVIN_BR_FORMAT_DSD1_LSB_LITTLE, 0x10, 0x2, true, 3072000, 2},
    };
    EXPECT_EQ(decodeCardFormat(QUORVIN_BR_FORMAT_PCM16, 0x1, 0x2).getSpeedBase(), 8000U);
    for (const Case& c : cases) {
        const FormatConfigure f = decodeCardFormat(c.format, c.rate, c.channels);
        EXPECT_EQ(f.isValid(), c.valid) << std::hex << c.format << " " << c.rate << " " << c.channels;
        EXPECT_EQ(f.getSpeed(), c.hz) << std::hex << c.rate;
        if (c.channelCount != 0) {
            EXPECT_EQ(f.getChannel(), c.channelCount);
        }
    }
}

// Each code the card offers is the format it names, DSD bit order and word
// order included.
TEST(CardOffer, EveryFormatCodeDecodes)
{
    struct Case {
        const char* name;
        uint64_t code;
        unsigned bits;
        bool isFloat;
        bool dsd;
        bool lsb;
        bool big;
    };
    const Case cases[] = {
        {"pcm8", QUORVIN_BR_FORMAT_PCM8, 8, false, false, false, false},
        {"pcm16", QUORVIN_BR_FORMAT_PCM16, 16, false, false, false, false},
        {"pcm24", QUORVIN_BR_FORMAT_PCM24, 24, false, false, false, false},
        {"pcm32", QUORVIN_BR_FORMAT_PCM32, 32, false, false, false, false},
        {"pcm64", QUORVIN_BR_FORMAT_PCM64, 64, false, false, false, false},
        {"float32", QUORVIN_BR_FORMAT_FLOAT32, 32, true, false, false, false},
        {"float64", QUORVIN_BR_FORMAT_FLOAT64, 64, true, false, false, false},
        {"dsd lsb little", QUORVIN_BR_FORMAT_DSD1_LSB_LITTLE, 1, false, true, true, false},
        {"dsd lsb big", QUORVIN_BR_FORMAT_DSD1_LSB_BIG, 1, false, true, true, true},
        {"dsd msb little", QUORVIN_BR_FORMAT_DSD1_MSB_LITTLE, 1, false, true, false, false},
        {"dsd msb big", QUORVIN_BR_FORMAT_DSD1_MSB_BIG, 1, false, true, false, true},
    };
    for (const Case& c : cases) {
        const FormatConfigure f = decodeCardFormat(c.code, 0x8, 0x2);
        ASSERT_TRUE(f.isValid()) << c.name;
        EXPECT_EQ(f.getBits(), c.bits) << c.name;
        EXPECT_EQ(f.isFloat(), c.isFloat) << c.name;
        EXPECT_EQ(f.isDSD(), c.dsd) << c.name;
        if (c.dsd) {
            EXPECT_EQ(f.isDSDlsb(), c.lsb) << c.name;
            EXPECT_EQ(f.isDSDmsb(), !c.lsb) << c.name;
            EXPECT_EQ(f.isDSDbig(), c.big) << c.name;
            EXPECT_EQ(f.isDSDlittle(), !c.big) << c.name;
        }
    }
}

TEST(CardOffer, VolumeScales)
{
    struct Case {
        int32_t card;
        int16_t sink;
        int32_t back;
    };
    const Case cases[] = {{1, -6000, 1}, {5001, -3000, 5001}, {10001, 0, 10001}, {2, -5999, 2},
                          {10000, 0, 10001}, {0, -6000, 1}, {-5, -6000, 1}, {20000, 0, 10001}};
    for (const Case& c : cases) {
        EXPECT_EQ(cardToSinkVolume(c.card), c.sink) << c.card;
        EXPECT_EQ(sinkToCardVolume(cardToSinkVolume(c.card)), c.back) << c.card;
    }
    EXPECT_EQ(sinkToCardVolume(-7000), 1);
    EXPECT_EQ(sinkToCardVolume(100), 10001);
}

// The driver's ring pair, refused unless it makes whole periods within the
// limits the card was given: the defaults (4..32 periods of 6..38400 bytes)
// and narrower ones, which must be the ones that count.
TEST(CardOffer, RingPairIsChecked)
{
    struct Case {
        const char* name;
        uint32_t ringBytes;
        uint32_t periodCount;
        unsigned frameBytes;
        bool ok;
    };
    const Case cases[] = {
        {"eight periods", 49152, 8, 4, true},
        {"the whole card", 32 * 38400, 32, 4, true},
        {"no periods", 49152, 0, 4, false},
        {"more periods than the card has", 33 * 4, 33, 4, false},
        {"above the card", 32 * 38400 + 4, 1, 4, false},
        {"not divisible", 49152 + 4, 8, 4, false},
        {"a period of part frames", 8 * 6, 8, 4, false},  // 6 bytes, frames of 4
        {"fewer bytes than periods", 4, 8, 4, false},
        // One period of the whole ring would queue 8 x 6.4 s of silence.
        {"one period of the whole card", 32 * 38400, 1, 4, false},
        {"fewer periods than the least", 3 * 4096, 3, 4, false},
        {"the least periods", 4 * 4096, 4, 4, true},
        {"a period above the largest", 8 * 38404, 8, 4, false},
        {"the largest period", 8 * 38400, 8, 4, true},
        {"a period below the smallest", 8 * 4, 8, 4, false},
        {"the smallest period", 8 * 6, 8, 2, true},
        {"frames of no bytes", 49152, 8, 0, false},
    };
    // Narrower limits, which must be the ones that count: each of these is
    // judged the other way under the defaults.
    const Case narrowCases[] = {
        {"narrow: two periods", 2 * 512, 2, 4, true},
        {"narrow: more periods than the card has", 9 * 64, 9, 4, false},
        {"narrow: a period above the largest", 4 * 1028, 4, 4, false},
        {"narrow: a period below the smallest", 4 * 12, 4, 4, false},
    };
    auto check = [](const CardLimits& limits, const Case& c) {
        CardRing ring;
        EXPECT_EQ(checkCardRing(c.ringBytes, c.periodCount, limits, c.frameBytes, ring), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(ring.ringBytes, c.ringBytes) << c.name;
            EXPECT_EQ(ring.periodCount, c.periodCount) << c.name;
            EXPECT_EQ(ring.periodBytes * ring.periodCount, c.ringBytes) << c.name;
        }
    };
    for (const Case& c : cases) {
        check(CardLimits{32, 4, 38400, 6}, c);
    }
    for (const Case& c : narrowCases) {
        check(CardLimits{8, 2, 1024, 16}, c);
    }
}

TEST(CardOffer, StartLine)
{
    const CardRing ring{49152, 8, 6144};
    EXPECT_EQ(cardStartLine(Clock(1000 * Clock::US), 384, Clock(0), TransferFix, ring, 4),
              "start cycle=1000usec 1000.000000Hz size=384 cycleMin=0usec 1000.0000005Buffer count=8 size=49152 "
              "frameSize=4");
    EXPECT_EQ(cardStartLine(Clock(3000 * Clock::US), 384, Clock(0), TransferSinkCycle, ring, 4),
              "start cycle=3000usec 333.333333Hz size=384 cycleMin=0usec 333.0000005Buffer count=8 size=49152 "
              "frameSize=4");
    // The least cycle in whole microseconds, the part below one dropped.
    EXPECT_EQ(cardStartLine(Clock(2000 * Clock::US), 192, Clock(1500 * Clock::US + 999999), TransferFix, ring, 8),
              "start cycle=2000usec 500.000000Hz size=192 cycleMin=1500usec 500.0000005Buffer count=8 size=49152 "
              "frameSize=8");
    // A cycle below a microsecond: no division by zero.
    EXPECT_EQ(cardStartLine(Clock(10), 0, Clock(0), TransferSinkCycle, ring, 4).rfind("start cycle=0usec 0.000000Hz", 0),
              0U);
}

}  // namespace
