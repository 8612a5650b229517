/*
 * Checks how FormatConfigure, FormatPreConfigure and FormatSupport read their fields from one
 * 64-bit value, using tables of raw values and the getter results expected from them. Per the
 * cases, bits 32–47 hold the rate as a base bit (8000, 44100 or 48000) plus one power-of-two
 * multiplier bit, the low byte holds one bit per channel count, and the sample-format codes sit
 * above it. Each test builds its values directly or through testformat::make, with no shared
 * state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Formats.h"
#include "protocol/Format.h"

using QUORVIN::FormatConfigure;
using QUORVIN::FormatPreConfigure;
using QUORVIN::FormatSupport;
using testformat::make;

TEST(FormatConfigure, SpeedCodes)
{
    struct Case {
        unsigned long hz;
        bool ok;
        uint16_t code;
        unsigned long readBack;
    };
    // Each code is one base bit plus one multiplier bit: 44100 is 0x0002 | 0x0008 (×1), 88200 is
    // 0x0002 | 0x0010 (×2), 2822400 is 0x0002 | 0x0200 (×64), and 0x8000 is ×4096. 8000 takes its
    // base bit alone and reads back as 0 from getSpeed, while 22050, 0 and 44100×8192 have no
    // code.
    const std::vector<Case> cases = {
        {8000, true, 0x0001, 0},
        {44100, true, 0x000A, 44100},
        {48000, true, 0x000C, 48000},
        {88200, true, 0x0012, 88200},
        {96000, true, 0x0014, 96000},
        {2822400, true, 0x0202, 2822400},
        {44100UL << 12, true, 0x8002, 44100UL << 12},
        {196608000, true, 0x8004, 196608000},
        {22050, false, 0, 0},
        {0, false, 0, 0},
        {44100UL << 13, false, 0, 0},
    };
    for (const Case& c : cases) {
        // The upper 16 bits are preset so the loop can show two things: setSpeed writes only bits
        // 32–47, and a refused rate leaves the whole value as it was.
        FormatConfigure f(0xFFFF000000000000ULL);
        EXPECT_EQ(f.setSpeed(c.hz), c.ok) << c.hz;
        if (!c.ok) {
            EXPECT_EQ(f.value, 0xFFFF000000000000ULL) << c.hz;
            continue;
        }
        EXPECT_EQ((f.value >> 32) & 0xFFFF, c.code) << c.hz;
        EXPECT_EQ(f.value >> 48, 0xFFFFU) << c.hz;  // upper bits untouched
        EXPECT_EQ(f.getSpeed(), c.readBack) << c.hz;
    }
    FormatConfigure f;
    f.setSpeed(8000);
    EXPECT_EQ(f.getSpeedBase(), 8000U);
    f.setSpeed(44100);
    EXPECT_EQ(f.getSpeedBase(), 44100U);
    EXPECT_EQ(f.getSpeedMulti(), 1U);
    // Several base or multiplier bits read as no rate.
    EXPECT_EQ(FormatConfigure(0x0006ULL << 32 | 0x8ULL << 32).getSpeedBase(), 0U);
    EXPECT_EQ(FormatConfigure(0x0002ULL << 32 | 0x18ULL << 32).getSpeedMulti(), 0U);
    EXPECT_EQ(FormatConfigure(0x0009ULL << 32).getSpeedBase(), 0U);  // 8000 with a multiplier
}

TEST(FormatConfigure, ChannelsWidthsBitsMute)
{
    FormatConfigure f;
    // A channel count with no code is refused and writes nothing, and a value with no channel bit,
    // or with two of them, reads as 2.
    EXPECT_FALSE(f.setChannel(3));
    EXPECT_EQ(f.value, 0U);
    EXPECT_EQ(FormatConfigure(0).getChannel(), 2U);
    EXPECT_EQ(FormatConfigure(0x03).getChannel(), 2U);
    // Channel codes are single bits, so 6 channels take 0x08 and 16 take 0x20: a count maps to a
    // bit position, not to its own value.
    for (auto [n, code] :
         std::vector<std::pair<unsigned, uint64_t>>{{1, 1}, {2, 2}, {4, 4}, {6, 8}, {8, 16}, {16, 32}}) {
        FormatConfigure c;
        ASSERT_TRUE(c.setChannel(n));
        EXPECT_EQ(c.value, code);
        EXPECT_EQ(c.getChannel(), n);
    }

    struct Case {
        uint64_t format;
        unsigned wid;
        unsigned bits;
        uint8_t mute;
    };
    // Width is the byte size of a sample word and mute is what getMuteByte gives. PCM and float
    // give 0, LSB-first DSD gives 0x69 and MSB-first DSD gives 0x96, while a value with no format
    // code reads as 2 bytes of 16 bits.
    const std::vector<Case> cases = {
        {QUORVIN::PCM8, 1, 8, 0x00},
        {QUORVIN::PCM16, 2, 16, 0x00},
        {QUORVIN::PCM24, 3, 24, 0x00},
        {QUORVIN::PCM32, 4, 32, 0x00},
        {QUORVIN::PCM64, 8, 64, 0x00},
        {QUORVIN::FLOAT32, 4, 32, 0x00},
        {QUORVIN::FLOAT64, 8, 64, 0x00},
        {QUORVIN::DSD1_LSB_BIG, 4, 1, 0x69},
        {QUORVIN::DSD1_LSB_LITTLE, 4, 1, 0x69},
        {QUORVIN::DSD1_MSB_LITTLE, 4, 1, 0x96},
        {QUORVIN::DSD1_MSB_BIG, 4, 1, 0x96},
        {0x1010000, 2, 1, 0x96},  // DSD word code 1
        {0x20000, 2, 4, 0x96},
        {0, 2, 16, 0x00},
    };
    for (const Case& c : cases) {
        const FormatConfigure fc(c.format);
        EXPECT_EQ(fc.getWid(), c.wid) << std::hex << c.format;
        EXPECT_EQ(fc.getBits(), c.bits) << std::hex << c.format;
        EXPECT_EQ(fc.getMuteByte(), c.mute) << std::hex << c.format;
    }
}

TEST(FormatConfigure, SetFormatKeepsOtherParts)
{
    FormatConfigure f(0x0202ULL << 32 | 0x02);
    EXPECT_FALSE(f.setFormat(0));
    EXPECT_EQ(f.value, 0x0202ULL << 32 | 0x02);
    // Switching to DSD keeps channel 0x02 and rate code 0x0202, which reads as 44100×64 = 2822400.
    ASSERT_TRUE(f.setFormat(QUORVIN::DSD1_LSB_LITTLE));
    EXPECT_EQ(f.getChannel(), 2U);
    EXPECT_EQ(f.getSpeed(), 2822400U);
    EXPECT_TRUE(f.isValid());
    EXPECT_TRUE(f.isDSDlsb() && f.isDSDlittle() && !f.isDSDmsb() && !f.isDSDbig());
    // The format part is replaced whole, upper bits are OR-ed in.
    ASSERT_TRUE(f.setFormat(QUORVIN::PCM16 | 0x0001000000000000ULL));
    // Traced: 0x0001 at bit 48, rate 0x0202 at bit 32, PCM16's 0x200 and channel 0x02, and none of
    // the DSD bits remain.
    EXPECT_EQ(f.value, 0x0001020200000202ULL);
}

TEST(FormatConfigure, Validity)
{
    struct Case {
        const char* name;
        uint64_t value;
        bool valid;
    };
    const uint64_t stereo = 0x02;
    // These values fail for mixed or missing parts: a stray bit 20, DSD with both orders or both
    // endians, two channel codes or two sample codes, no code of either kind, or a DSD word code
    // of 1. A missing rate does not by itself make PCM invalid. One-bit DSD passes at 2822400 but
    // fails at 1411200 (code 0x0102).
    const std::vector<Case> cases = {
        {"PCM16 stereo 44.1k", make(QUORVIN::PCM16, 2, 44100), true},
        {"PCM16 with bit 20", make(QUORVIN::PCM16, 2, 44100) | (1ULL << 20), false},
        {"PCM without rate", QUORVIN::PCM24 | stereo, true},
        {"DSD64", make(QUORVIN::DSD1_LSB_LITTLE, 2, 2822400), true},
        {"DSD at 1411200", QUORVIN::DSD1_LSB_LITTLE | stereo | (0x0102ULL << 32), false},
        {"DSD both orders", make(QUORVIN::DSD1_LSB_LITTLE, 2, 2822400) | (1ULL << 21), false},
        {"DSD both endians", make(QUORVIN::DSD1_MSB_BIG, 2, 2822400) | (1ULL << 22), false},
        {"DSD word code 1", (make(QUORVIN::DSD1_LSB_LITTLE, 2, 2822400) & ~0xFF000000ULL) | 0x01000000ULL, false},
        {"no channel", QUORVIN::PCM16 | (0x000AULL << 32), false},
        {"two channel bits", QUORVIN::PCM16 | 0x03, false},
        {"two sample codes", (QUORVIN::PCM16 | QUORVIN::PCM24) | stereo, false},
        {"no sample code", stereo, false},
        {"DSD4 at 2822400", 0x2520000 | stereo | (0x0202ULL << 32), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatConfigure(c.value).isValid(), c.valid) << c.name;
    }
}

TEST(FormatConfigure, Classes)
{
    EXPECT_TRUE(FormatConfigure(QUORVIN::PCM32).isSigned());
    EXPECT_FALSE(FormatConfigure(QUORVIN::FLOAT32).isSigned());
    EXPECT_TRUE(FormatConfigure(QUORVIN::FLOAT64).isFloat());
    EXPECT_TRUE(FormatConfigure(QUORVIN::FLOAT64).isPCM());
    EXPECT_TRUE(FormatConfigure(QUORVIN::DSD1_MSB_BIG).isDSD());
    EXPECT_TRUE(FormatConfigure(QUORVIN::DSD1_MSB_BIG).isDSD1());
    EXPECT_TRUE(FormatConfigure(0x20000).isDSD4());
    // 0x30000 carries 0x10000 and the DSD4 bit 0x20000 together, and with both set isDSD1 is
    // false.
    EXPECT_FALSE(FormatConfigure(0x30000).isDSD1());
}

TEST(FormatPreConfigure, Values)
{
    const FormatConfigure dsd = make(QUORVIN::DSD1_LSB_LITTLE, 2, 2822400);
    const FormatPreConfigure pre(dsd, 100);
    // The packed value traces as channel 0x02 in the low byte, class 0x08 next, latency 100 (0x64)
    // at bit 16 and rate code 0x0202 at bit 32. Built from this one-bit DSD config, the value
    // reads isDSD4 and not isDSD1.
    EXPECT_EQ(pre.value, 0x0000020200640802ULL);
    EXPECT_TRUE(pre.isDSD4());
    EXPECT_FALSE(pre.isDSD1());
    EXPECT_EQ(pre.getLatency(), 100);

    const FormatPreConfigure f(make(QUORVIN::FLOAT32, 2, 48000), 5);
    EXPECT_EQ(f.getPreFormat(), QUORVIN::PRE_FLOAT);
    EXPECT_TRUE(f.isFloat() && f.isPCM() && !f.isSigned());
    EXPECT_EQ(FormatPreConfigure(make(QUORVIN::PCM16, 2, 48000), 5).getPreFormat(), QUORVIN::PRE_SIGNED);
    // Neither PCM nor one-bit DSD: class 1.
    EXPECT_EQ(FormatPreConfigure(FormatConfigure(0x40000 | 2), 0).getPreFormat(), QUORVIN::PRE_DSD1);

    // Equality here ignores latency and DSD bit order but does compare the rate, and setPreFormat
    // changes the class while leaving latency as it was.
    FormatPreConfigure other = pre;
    other.setLatency(2000);
    EXPECT_TRUE(other == dsd);
    EXPECT_TRUE(other == make(QUORVIN::DSD1_MSB_LITTLE, 2, 2822400));  // the bit order does not travel
    EXPECT_FALSE(other == make(QUORVIN::DSD1_LSB_LITTLE, 2, 5644800));
    other.setPreFormat(QUORVIN::PRE_DSD1);
    EXPECT_EQ(other.getPreFormat(), QUORVIN::PRE_DSD1);
    EXPECT_EQ(other.getLatency(), 2000);
}

TEST(FormatSupport, Queries)
{
    // Min and max are the lowest and highest set bit in each field. Bits 33 and 34 give bases
    // 44100 and 48000, bits 35 and 37 give multipliers 1 and 4, and 0x300 gives the 8-bit and
    // 16-bit codes.
    const FormatSupport m(0x2000000000ULL | 0x800000000ULL | 0x400000000ULL | 0x200000000ULL | 0x302ULL);
    EXPECT_EQ(m.getSpeedMultMin(), 1U);
    EXPECT_EQ(m.getSpeedMultMax(), 4U);
    EXPECT_EQ(m.getSpeedBaseMin(), 44100U);
    EXPECT_EQ(m.getSpeedBaseMax(), 48000U);
    EXPECT_EQ(m.getChMax(), 2U);
    EXPECT_EQ(m.getChMin(), 2U);
    EXPECT_EQ(m.getBitsMax(), 16U);
    EXPECT_EQ(m.getBitsMin(), 8U);
    EXPECT_TRUE(m.havePCM());
    EXPECT_FALSE(m.haveDSD());

    // An empty mask gives 0 for each bound read here, with no default.
    const FormatSupport none(0);
    EXPECT_EQ(none.getChMin(), 0U);
    EXPECT_EQ(none.getChMax(), 0U);
    EXPECT_EQ(none.getBitsMin(), 0U);
    EXPECT_EQ(none.getBitsMax(), 0U);
    EXPECT_EQ(none.getSpeedBaseMin(), 0U);
    EXPECT_EQ(none.getSpeedMultMax(), 0U);

    // 0x3F spans the channel bits for 1 to 16, bit 32 is the 8000 base, and 0x1000 << 35 lands on
    // bit 47, the ×4096 multiplier.
    const FormatSupport dsd(0x2510000ULL | 0x3FULL | (0x1ULL << 32) | (0x1000ULL << 35));
    EXPECT_EQ(dsd.getBitsMin(), 1U);
    EXPECT_EQ(dsd.getBitsMax(), 1U);
    EXPECT_EQ(dsd.getChMin(), 1U);
    EXPECT_EQ(dsd.getChMax(), 16U);
    EXPECT_EQ(dsd.getSpeedBaseMin(), 8000U);
    EXPECT_EQ(dsd.getSpeedMultMax(), 4096U);
    EXPECT_TRUE(dsd.haveDSD());
    EXPECT_EQ(FormatSupport(0x2000 | 0x10000).getBitsMax(), 32U);
    EXPECT_EQ(FormatSupport(0x4000).getBitsMin(), 64U);
}
