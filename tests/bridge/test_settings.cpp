/*
 * Tests how settings are read: parseCpuRange on a table of texts and CPU counts, readCardLimits on
 * small "[global]" settings files, and readCpuSettings filling an OccupiedCPU. Each case checks
 * the returned values and also the "Setting: " log lines, which testlog collects from a fresh
 * start per case. For range texts the tests show how a count is formed from the first field as it
 * stands, and how clamping and refusal differ. For card limits they show which inputs are refused
 * back to the defaults and which are kept but warned about.
 */
#include "bridge/BridgeSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "SettingsFile.h"

namespace {

// One parseCpuRange call: the text, the machine's CPU count (0 where unknown), the two fields
// before and after, the expected return, and the one warning line expected.
struct RangeCase {
    const char* text;
    int64_t cpus;
    // The fields start from these values, so a refused text can be seen to leave them alone ("x"
    // keeps 6,2), and a missing first part can be seen to reuse first ("-9" with first 6 gives 9 -
    // 6 + 1 = 4).
    int32_t firstBefore, countBefore;
    int32_t first, count;
    bool whole;        // the result
    const char* warn;  // the warning line, or nullptr
};

// Counts are last - first + 1 with first as it stands: "-0" gives 0 - (-1) + 1 = 2 and "5-2" gives
// 2 - 5 + 1 = -2, and both still return true. A count running past the CPUs is cut and warned:
// "2-9" on 4 CPUs keeps 2,2, which is CPUs 2 and 3.
const RangeCase RANGE_CASES[] = {
    // The grammar.
    {"3", 64, -1, -1, 3, 1, true, nullptr},
    {"0", 64, -1, -1, 0, 1, true, nullptr},
    {"2-5", 64, -1, -1, 2, 4, true, nullptr},
    {"0-0", 64, -1, -1, 0, 1, true, nullptr},
    {"-1", 64, -1, -1, -1, 3, true, nullptr},  // empty first part, then 1 - (-1) + 1
    {"", 64, -1, -1, -1, -1, true, nullptr},
    {"x-3", 64, -1, -1, -1, -1, false, "Setting: CpuSend refused : x-3"},
    {"abc", 64, -1, -1, -1, -1, false, "Setting: CpuSend refused : abc"},
    {"00", 64, -1, -1, -1, -1, true, nullptr},  // only "0" itself counts as zero
    {"-0", 64, -1, -1, -1, 2, true, nullptr},
    {"-", 64, -1, -1, -1, -1, true, nullptr},
    {"3-", 64, -1, -1, 3, -1, true, nullptr},
    {"5-2", 64, -1, -1, 5, -2, true, nullptr},
    {"2-5-7", 64, -1, -1, -1, -1, false, "Setting: CpuSend refused : 2-5-7"},  // "5-7" is no number
    {"4abc", 64, -1, -1, -1, -1, false, "Setting: CpuSend refused : 4abc"},
    {"x", 64, 6, 2, 6, 2, false, "Setting: CpuSend refused : x"},  // refused: the fields stay as they were
    {"-9", 64, 6, 2, 6, 4, true, nullptr},
    // Kept within the machine's CPUs, in 64 bits.
    {"3", 4, -1, -1, 3, 1, true, nullptr},
    {"2-9", 4, -1, -1, 2, 2, false, "Setting: CpuSend clamped : 2-9 -> 2,2"},
    {"4", 4, -1, -1, -1, -1, false, "Setting: CpuSend refused, no such CPU : 4"},
    {"6-7", 4, 1, 1, 1, 1, false, "Setting: CpuSend refused, no such CPU : 6-7"},
    {"4294967299", 4, -1, -1, -1, -1, false, "Setting: CpuSend refused, no such CPU : 4294967299"},
    {"1-4294967297", 4, -1, -1, 1, 3, false, "Setting: CpuSend clamped : 1-4294967297 -> 1,3"},
    {"0-99999999999999999999", 4, -1, -1, 0, 4, false, "Setting: CpuSend clamped : 0-99999999999999999999 -> 0,4"},
    {"-1", 4, -1, -1, -1, 3, true, nullptr},
    {"-1", 2, -1, -1, -1, 2, false, "Setting: CpuSend clamped : -1 -> -1,2"},
    {"0-3", 4, -1, -1, 0, 4, true, nullptr},
    // Unknown CPU count: only what 32 bits hold.
    {"2-5", 0, -1, -1, 2, 4, true, nullptr},
    {"2147483647", 0, -1, -1, 2147483647, 1, true, nullptr},
    {"2147483648", 0, -1, -1, -1, -1, false, "Setting: CpuSend refused, no such CPU : 2147483648"},
};

// Runs every range case in turn, and reports the text and CPU count with each failure because the
// same text appears with several counts.
TEST(CpuRange, Table)
{
    for (const RangeCase& c : RANGE_CASES) {
        // Started again for each case, so the warnings checked below belong to this case alone.
        testlog::start(TIVRA::SYSLOG_WARNING);
        int32_t first = c.firstBefore;
        int32_t count = c.countBefore;
        const std::string where = std::string("\"") + c.text + "\" on " + std::to_string(c.cpus) + " CPUs";
        // "CpuSend" is only the name the warnings carry.
        EXPECT_EQ(parseCpuRange(c.text, first, count, c.cpus, "CpuSend"), c.whole) << where;
        EXPECT_EQ(first, c.first) << where;
        EXPECT_EQ(count, c.count) << where;
        // Only the lines that begin "Setting: " are compared, so other log output does not count.
        const std::vector<std::string> warnings = testlog::startingWith("Setting: ");
        if (c.warn == nullptr) {
            EXPECT_TRUE(warnings.empty()) << where << ": " << testing::PrintToString(warnings);
        } else {
            // An exact one-element vector: the expected warning, and nothing besides it.
            EXPECT_EQ(warnings, std::vector<std::string>{c.warn}) << where;
        }
    }
}

// Without a CPU count, the parse is bounded by machineCpuCount(), so "0-100000" is cut to exactly
// this machine's CPUs.
TEST(CpuRange, ThisMachine)
{
    const int64_t cpus = machineCpuCount();
    ASSERT_GT(cpus, 0);
    int32_t first = -1;
    int32_t count = -1;
    // The return is not checked, because a clamped range returns false.
    parseCpuRange("0-100000", first, count);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(count, cpus);
}

// The settings text that follows "[global]", the four limits expected, and the exact list of
// "Setting: period limits" warnings.
struct LimitsCase {
    const char* file;
    CardLimits expected;
    std::vector<std::string> warn;  // the warning lines
};

// Value-initialised. The cases show it holds periodMax 32, periodMin 4, periodSizeMax 38400 and
// periodSizeMin 6, in the same field order as the braced rows below.
const CardLimits DEFAULT_LIMITS{};

// A value of zero, a negative value, a non-number or one beyond 32 bits is dropped silently. The
// mapping is periodMax * periodSizeMax + 232 and may reach 2^31 but not pass it: 65536 * 38400 +
// 232 = 2516582632 is refused. The ring periodMax * periodSizeMax must be a multiple of 8: 5 * 6 =
// 30 is refused, while 5 * 8 = 40 is kept.
const LimitsCase LIMITS_CASES[] = {
    {"", DEFAULT_LIMITS, {}},
    {"periodMax=0\n", DEFAULT_LIMITS, {}},
    {"periodMax=-4\n", DEFAULT_LIMITS, {}},
    {"periodMax=abc\n", DEFAULT_LIMITS, {}},
    {"periodMax=64\n", {64, 4, 38400, 6}, {}},
    {"periodMax=4294967297\n", DEFAULT_LIMITS, {}},  // beyond 32 bits: refused, not cut
    {"periodSizeMax=4294967296\n", DEFAULT_LIMITS, {}},            // refused
    {"periodSizeMin=99999999999999999999\n", DEFAULT_LIMITS, {}},  // refused
    {"periodMin=8\nperiodSizeMin=12\nperiodSizeMax=9600\nperiodMax=16\n", {16, 8, 9600, 12}, {}},
    {"periodMax=1\nperiodMin=1\nperiodSizeMax=2147483416\n", {1, 1, 2147483416, 6}, {}},  // mapping exactly 2^31
    // Refused: all four back to the defaults.
    {"periodMax=1\nperiodSizeMax=2147483424\nperiodMin=2\n", DEFAULT_LIMITS,
     {"Setting: period limits refused, mapping too large : 2147483656"}},
    {"periodMax=65536\nperiodMin=8\n", DEFAULT_LIMITS,
     {"Setting: period limits refused, mapping too large : 2516582632"}},
    {"periodMax=65536\nperiodSizeMax=65536\n", DEFAULT_LIMITS,  // 2^32: 0 in 32 bits
     {"Setting: period limits refused, mapping too large : 4294967528"}},
    {"periodMax=2147483647\nperiodSizeMax=2147483647\n", DEFAULT_LIMITS,
     {"Setting: period limits refused, mapping too large : 4611686014132420841"}},
    {"periodMax=3\nperiodSizeMax=38401\nperiodSizeMin=2\n", DEFAULT_LIMITS,
     {"Setting: period limits refused, ring not a multiple of 8 : 115203"}},
    {"periodMax=5\nperiodSizeMax=6\n", DEFAULT_LIMITS, {"Setting: period limits refused, ring not a multiple of 8 : 30"}},
    {"periodMax=5\nperiodSizeMax=8\n", {5, 4, 8, 6}, {}},
    // Taken as read, but no period fits them: every stream would be refused.
    {"periodSizeMin=50000\n", {32, 4, 38400, 50000},
     {"Setting: period limits unusable, periodSizeMin above periodSizeMax : 50000 > 38400"}},
    {"periodMin=40\n", {32, 40, 38400, 6}, {"Setting: period limits unusable, periodMin above periodMax : 40 > 32"}},
    {"periodMin=9\nperiodMax=8\nperiodSizeMin=9600\nperiodSizeMax=4800\n", {8, 9, 4800, 9600},
     {"Setting: period limits unusable, periodSizeMin above periodSizeMax : 9600 > 4800",
      "Setting: period limits unusable, periodMin above periodMax : 9 > 8"}},
    {"periodMin=16\nperiodMax=16\nperiodSizeMin=4800\nperiodSizeMax=4800\n", {16, 16, 4800, 4800}, {}},
};

// Each file is given a "[global]" header first. A file that fails to load stops the test, since
// the limits read from it would mean nothing.
TEST(CardLimitSettings, Table)
{
    for (const LimitsCase& c : LIMITS_CASES) {
        testlog::start(TIVRA::SYSLOG_WARNING);
        SettingsFile file(std::string("[global]\n") + c.file);
        ASSERT_TRUE(file.loaded);
        const CardLimits got = readCardLimits(file.inf);
        EXPECT_EQ(got.periodMax, c.expected.periodMax) << c.file;
        EXPECT_EQ(got.periodMin, c.expected.periodMin) << c.file;
        EXPECT_EQ(got.periodSizeMax, c.expected.periodSizeMax) << c.file;
        EXPECT_EQ(got.periodSizeMin, c.expected.periodSizeMin) << c.file;
        EXPECT_EQ(testlog::startingWith("Setting: period limits"), c.warn) << c.file;
    }
}

// At notice level the four limits are logged in this order, names padded, with the defaults shown
// for the two that were not set.
TEST(CardLimitSettings, LogLines)
{
    testlog::start(TIVRA::SYSLOG_NOTICE);
    SettingsFile file("[global]\nperiodMax=64\nperiodSizeMin=12\n");
    ASSERT_TRUE(file.loaded);
    readCardLimits(file.inf);
    EXPECT_EQ(testlog::startingWith("Setting: "), (std::vector<std::string>{
                                                      "Setting: periodSizeMin  : 12",
                                                      "Setting: periodSizeMax  : 38400",
                                                      "Setting: periodMin      : 4",
                                                      "Setting: periodMax      : 64",
                                                  }));
}

// On 8 CPUs, "1-9" is cut to 1,7 (CPUs 1 to 8 - 1) and its warning comes before the four value
// lines. sendUsage gets one entry per sender CPU, four here.
TEST(CpuSettings, RangesTableAndLines)
{
    testlog::start(TIVRA::SYSLOG_NOTICE);
    SettingsFile file("[global]\nCpuSend=2-5\nCpuOther=1-9\n");
    ASSERT_TRUE(file.loaded);
    OccupiedCPU cpu;
    readCpuSettings(file.inf, cpu, 8);
    EXPECT_EQ(cpu.InfCpuSend, 2);
    EXPECT_EQ(cpu.InfRengSend, 4);
    EXPECT_EQ(cpu.InfCpuOther, 1);
    EXPECT_EQ(cpu.InfRengOther, 7);
    EXPECT_EQ(cpu.sendUsage.size(), 4u);
    EXPECT_EQ(testlog::startingWith("Setting: "), (std::vector<std::string>{
                                                      "Setting: CpuOther clamped : 1-9 -> 1,7",
                                                      "Setting: InfCpuSend      : 2",
                                                      "Setting: InfRengSend     : 4",
                                                      "Setting: InfCpuOther     : 1",
                                                      "Setting: InfRengOther    : 7",
                                                  }));
}

// With no sender range, an empty one, one without a first CPU, or a negative count, sendUsage
// stays empty and commitCpuSend() returns -1. The InfCpuSend line is still logged once, with
// whatever first value was read.
TEST(CpuSettings, WithoutUsableSenderRange)
{
    const struct {
        const char* file;
        int32_t first, count;
    } rows[] = {
        {"[global]\n", -1, -1},
        {"[global]\nCpuSend=\n", -1, -1},
        {"[global]\nCpuSend=-1\n", -1, 3},  // a count without a first CPU
        {"[global]\nCpuSend=5-2\n", 5, -2},
    };
    for (const auto& r : rows) {
        testlog::start(TIVRA::SYSLOG_NOTICE);
        SettingsFile file(r.file);
        ASSERT_TRUE(file.loaded);
        OccupiedCPU cpu;
        readCpuSettings(file.inf, cpu, 8);
        EXPECT_EQ(cpu.InfCpuSend, r.first) << r.file;
        EXPECT_EQ(cpu.InfRengSend, r.count) << r.file;
        EXPECT_TRUE(cpu.sendUsage.empty()) << r.file;
        EXPECT_EQ(cpu.commitCpuSend(), -1) << r.file;
        EXPECT_EQ(testlog::count("Setting: InfCpuSend      : " + std::to_string(r.first)), 1u) << r.file;
    }
}

}  // namespace
