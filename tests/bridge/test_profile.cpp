/*
 * Checks how settings text becomes per-sink timing profiles: loadAlsaProfiles fills an
 * AlsaProfileMap keyed by group name, with the global group under "", and each sink's group
 * inherits from it wherever its own value is missing, zero or refused. shown and text flatten a
 * profile into one line in microseconds, so a mismatch prints both profiles whole. The same
 * profiles then feed alsaTransferCycle, whose choice among Auto, Random, Var and Fix is checked,
 * and dumpAlsaProfiles, whose log lines are checked at two log levels. Each test restarts the log
 * capture before the loader runs, so counts see only that test's lines.
 */
#include "bridge/AlsaProfile.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "SettingsFile.h"

namespace {

// Clock fields hold picoseconds; dividing by US gives whole microseconds and drops the remainder.
constexpr uint64_t US = TIVRA::Clock::US;

// A profile as its dump shows it: times in microseconds.
struct Shown {
    int32_t mode;
    uint64_t infoUs;
    uint64_t limitUs;
    const char* flex;  // "Fix", "Var" or "random"
    uint64_t cycleUs;
    uint64_t minUs;
};

// The two flex flags collapse into one word, random tested first, so a profile with both flags set
// shows "random".
Shown shown(const AlsaProfile& p)
{
    return {p.syncWorkerMode,
            p.syncInfoCycle.picoseconds / US,
            p.InfTargetProfileLimitTime.picoseconds / US,
            p.InfFlexRandom ? "random" : (p.InfFlexVar ? "Var" : "Fix"),
            p.InfCycleTime.picoseconds / US,
            p.InfCycleMinTime.picoseconds / US};
}

// Comparing text rather than the struct lets the failure message show every field, and compares
// flex by content rather than by pointer; Shown has no operator== of its own.
std::string text(const Shown& s)
{
    return "mode " + std::to_string(s.mode) + " info " + std::to_string(s.infoUs) + " limit "
           + std::to_string(s.limitUs) + " " + s.flex + " cycle " + std::to_string(s.cycleUs) + " min "
           + std::to_string(s.minUs);
}

// One case of the parameterised load test: a settings file, the profile to inspect in it, and what
// the load must produce.
struct LoadCase {
    const char* label;
    const char* file;
    const char* name;  // profile looked at; "" is the default profile
    Shown expected;
    // Counts refusals from every group in the file, not just the one named; in the "InfoCycle=500"
    // case the one refusal comes from [T:x].
    size_t refusals;  // warnings of the whole load
};

// The profile a group gets when nothing in the file sets its keys.
const Shown DEFAULTS{1, 100000, 0, "Fix", 1000, 0};

// The rules these cases pin down: CycleTime=0 and CycleMinTime=0 inherit, while ThredMode=0 and
// TargetProfileLimitTime=0 stand; an empty ThredMode inherits; FlexCycle is case-sensitive, so
// "Enable" gives Fix rather than the global Var; a dotted group inherits only from global, not
// from [Living]; values past 32 bits are refused instead of wrapping, so 4294967297 does not
// become 1.
const LoadCase LOAD_CASES[] = {
    {"global without profile keys", "[global]\nDebug=off\n", "", DEFAULTS, 0},
    {"no global group at all", "[T:a]\nVolume=3\n", "T:a", DEFAULTS, 0},
    {"CycleTime in global",
     "[global]\nCycleTime=2000\n[T:a]\nVolume=3\n[T:b]\nCycleTime=0\n",
     "",
     {1, 100000, 0, "Fix", 2000, 0},
     0},
    {"sink without CycleTime takes global's",
     "[global]\nCycleTime=2000\n[T:a]\nVolume=3\n[T:b]\nCycleTime=0\n",
     "T:a",
     {1, 100000, 0, "Fix", 2000, 0},
     0},
    {"CycleTime=0 takes global's",
     "[global]\nCycleTime=2000\n[T:a]\nVolume=3\n[T:b]\nCycleTime=0\n",
     "T:b",
     {1, 100000, 0, "Fix", 2000, 0},
     0},
    {"CycleMinTime=0 takes global's",
     "[global]\nCycleMinTime=300\n[T:a]\nCycleMinTime=0\n",
     "T:a",
     {1, 100000, 0, "Fix", 1000, 300},
     0},
    {"ThredMode=0 in a sink stands",
     "[global]\nThredMode=5\n[T:a]\nThredMode=0\n[T:b]\nThredMode=\n",
     "T:a",
     {0, 100000, 0, "Fix", 1000, 0},
     0},
    {"empty ThredMode takes global's",
     "[global]\nThredMode=5\n[T:a]\nThredMode=0\n[T:b]\nThredMode=\n",
     "T:b",
     {5, 100000, 0, "Fix", 1000, 0},
     0},
    {"FlexCycle=enable is Var", "[global]\nFlexCycle=enable\n", "", {1, 100000, 0, "Var", 1000, 0}, 0},
    {"FlexCycle=random",
     "[global]\nFlexCycle=enable\n[T:r]\nFlexCycle=random\n",
     "T:r",
     {1, 100000, 0, "random", 1000, 0},
     0},
    {"FlexCycle=Enable is Fix", "[global]\nFlexCycle=enable\n[T:E]\nFlexCycle=Enable\n", "T:E", DEFAULTS, 0},
    {"missing FlexCycle takes global's",
     "[global]\nFlexCycle=random\n[T:n]\nVolume=3\n",
     "T:n",
     {1, 100000, 0, "random", 1000, 0},
     0},
    {"InfoCycle=500", "[global]\nInfoCycle=500\n[T:x]\nInfoCycle=abc\n", "", {1, 500, 0, "Fix", 1000, 0}, 1},
    {"InfoCycle=abc takes global's", "[global]\nInfoCycle=500\n[T:x]\nInfoCycle=abc\n", "T:x", {1, 500, 0, "Fix", 1000, 0}, 1},
    {"TargetProfileLimitTime", "[global]\nTargetProfileLimitTime=250\n[T:x]\nTargetProfileLimitTime=0\n", "T:x",
     DEFAULTS, 0},
    {"dotted group under its whole name",
     "[global]\nThredMode=3\n[Living]\nThredMode=9\n[Living.Room:Out 1]\nCycleTime=3000\n",
     "Living.Room:Out 1",
     {3, 100000, 0, "Fix", 3000, 0},
     0},
    {"group before global in name order still inherits",
     "[A:a]\nCycleMinTime=7\n[global]\nCycleTime=4000\nThredMode=2\n",
     "A:a",
     {2, 100000, 0, "Fix", 4000, 7},
     0},
    {"numbers beyond 32 bits are refused",
     "[global]\nInfoCycle=4294967796\nThredMode=4294967297\nCycleTime=4294967296\n",
     "",
     DEFAULTS,
     3},
    {"largest time",
     "[global]\nTargetProfileLimitTime=2147483647\nCycleTime=2147483647\n",
     "",
     {1, 100000, 2147483647, "Fix", 2147483647, 0},
     0},
    {"every defined mode bit", "[global]\nThredMode=4095\n", "", {4095, 100000, 0, "Fix", 1000, 0}, 0},
    // Refused values: the default profile's value stands.
    {"refused in global keep the defaults",
     "[global]\nThredMode=4096\nInfoCycle=-5\nTargetProfileLimitTime=-1\nCycleTime=-2\nCycleMinTime=-3\n", "", DEFAULTS,
     5},
    {"refused in a sink take global's",
     "[global]\nThredMode=7\nCycleTime=2000\nInfoCycle=40\nTargetProfileLimitTime=9\nCycleMinTime=8\n"
     "[T:a]\nThredMode=-1\nCycleTime=2147483648\nInfoCycle=-1\nTargetProfileLimitTime=-9\nCycleMinTime=-8\n",
     "T:a",
     {7, 40, 9, "Fix", 2000, 8},
     5},
    {"negative mode", "[global]\nThredMode=-2147483648\n", "", DEFAULTS, 1},
};

// gtest finds this by argument-dependent lookup and prints a failing case by its label.
void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.label;
}

class ProfileLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(ProfileLoad, Fields)
{
    const LoadCase& c = GetParam();
    // Restarting the capture here keeps warnings from earlier cases out of the refusal count.
    testlog::start(TIVRA::SYSLOG_WARNING);
    SettingsFile file(c.file);
    ASSERT_TRUE(file.loaded);
    AlsaProfileMap profiles;
    loadAlsaProfiles(file.inf, profiles);

    // Checked first so that at() below cannot throw on a missing profile.
    ASSERT_EQ(profiles.count(c.name), 1u);
    EXPECT_EQ(text(shown(profiles.at(c.name))), text(c.expected));
    std::vector<std::string> refused;
    // Only "Setting: " lines that contain " refused : " count as refusals.
    for (const std::string& l : testlog::startingWith("Setting: ")) {
        if (l.find(" refused : ") != std::string::npos) {
            refused.push_back(l);
        }
    }
    EXPECT_EQ(refused.size(), c.refusals) << testing::PrintToString(refused);
}

// The labels contain spaces, which gtest test names cannot hold, so each case is named by its
// index: c0, c1 and so on.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileLoad, testing::ValuesIn(LOAD_CASES),
                         [](const testing::TestParamInfo<LoadCase>& info) { return "c" + std::to_string(info.index); });

// A refusal warning names the key, then the raw value, then the profile in parentheses, with the
// global group written "globale".
TEST(ProfileLoad, RefusalNamesKeyValueAndProfile)
{
    testlog::start(TIVRA::SYSLOG_WARNING);
    SettingsFile file("[global]\nThredMode=65536\n[T:a]\nInfoCycle=-7\n");
    ASSERT_TRUE(file.loaded);
    AlsaProfileMap profiles;
    loadAlsaProfiles(file.inf, profiles);
    EXPECT_EQ(testlog::count("Setting: ThredMode refused : 65536 (globale)"), 1u);
    EXPECT_EQ(testlog::count("Setting: InfoCycle refused : -7 (T:a)"), 1u);
}

// Every group except [global] gets its own entry under its full name, with [global] under ""
// rather than "global". The map iterates in key order, so "" comes first. A "Load Setting" notice
// is logged only for the other groups, even a group like [A:b] that sets no profile key.
TEST(ProfileLoad, EveryGroupButGlobalUnderItsName)
{
    testlog::start(TIVRA::SYSLOG_NOTICE);
    SettingsFile file("[global]\n[Nobody:here]\nThredMode=2\n[A:b]\nVolume=3\n");
    ASSERT_TRUE(file.loaded);
    AlsaProfileMap profiles;
    loadAlsaProfiles(file.inf, profiles);
    std::vector<std::string> names;
    for (const auto& entry : profiles) {
        names.push_back(entry.first);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"", "A:b", "Nobody:here"}));
    EXPECT_EQ(testlog::startingWith("Load Setting : "),
              (std::vector<std::string>{"Load Setting : A:b", "Load Setting : Nobody:here"}));
}

// Any nonzero limit, even 1 ps, gives Auto whatever the flags say; with a zero limit, random wins
// over var, and var wins over Fix.
TEST(ProfileCycle, SelectionOrder)
{
    struct Row {
        uint64_t limitPs;
        bool random;
        bool var;
        AlsaTransferCycle expected;
    };
    const Row rows[] = {
        {1, true, true, AlsaTransferCycle::Auto},   {250 * US, false, false, AlsaTransferCycle::Auto},
        {0, true, true, AlsaTransferCycle::Random}, {0, true, false, AlsaTransferCycle::Random},
        {0, false, true, AlsaTransferCycle::Var},   {0, false, false, AlsaTransferCycle::Fix},
    };
    for (const Row& r : rows) {
        AlsaProfile p;
        p.InfTargetProfileLimitTime = TIVRA::Clock(r.limitPs);
        p.InfFlexRandom = r.random;
        p.InfFlexVar = r.var;
        EXPECT_EQ(alsaTransferCycle(p), r.expected) << r.limitPs << " " << r.random << " " << r.var;
    }
}

// In [T:l] the limit of 1 µs is nonzero, so the result is Auto even though FlexCycle=random.
TEST(ProfileCycle, FromFlexCycleText)
{
    SettingsFile file(
        "[global]\n[T:e]\nFlexCycle=enable\n[T:r]\nFlexCycle=random\n[T:E]\nFlexCycle=Enable\n"
        "[T:l]\nFlexCycle=random\nTargetProfileLimitTime=1\n");
    ASSERT_TRUE(file.loaded);
    AlsaProfileMap profiles;
    loadAlsaProfiles(file.inf, profiles);
    EXPECT_EQ(alsaTransferCycle(profiles.at("")), AlsaTransferCycle::Fix);
    EXPECT_EQ(alsaTransferCycle(profiles.at("T:e")), AlsaTransferCycle::Var);
    EXPECT_EQ(alsaTransferCycle(profiles.at("T:r")), AlsaTransferCycle::Random);
    EXPECT_EQ(alsaTransferCycle(profiles.at("T:E")), AlsaTransferCycle::Fix);
    EXPECT_EQ(alsaTransferCycle(profiles.at("T:l")), AlsaTransferCycle::Auto);
}

// The dump lists the global profile first, titled "globale", then each profile in map order, seven
// lines each with fixed-width labels. The largest time, 2147483647 µs, prints unchanged.
TEST(ProfileDump, LinesInOrder)
{
    testlog::start(TIVRA::SYSLOG_NOTICE);
    AlsaProfileMap profiles;
    profiles[""] = AlsaProfile();
    AlsaProfile& p = profiles["T:a"];
    p.syncWorkerMode = -3;
    p.syncInfoCycle = TIVRA::Clock(500 * US + 999'999);  // truncated to whole microseconds
    p.InfTargetProfileLimitTime = TIVRA::Clock(7 * US);
    p.InfFlexVar = true;
    p.InfFlexRandom = true;  // random wins in the dump
    p.InfCycleTime = TIVRA::Clock(2147483647 * US);
    p.InfCycleMinTime = TIVRA::Clock(250 * US);
    dumpAlsaProfiles(profiles);

    const std::vector<std::string> expected = {
        "Setting: Target Name : globale",
        "Setting: syncWorkerMode            : 1",
        "Setting: syncInfoCycle             : 100000",
        "Setting: InfTargetProfileLimitTime : 0",
        "Setting: InfFlexCycle              : Fix",
        "Setting: InfCycleTime              : 1000",
        "Setting: InfCycleMinTime           : 0",
        "Setting: Target Name : T:a",
        "Setting: syncWorkerMode            : -3",
        "Setting: syncInfoCycle             : 500",
        "Setting: InfTargetProfileLimitTime : 7",
        "Setting: InfFlexCycle              : random",
        "Setting: InfCycleTime              : 2147483647",
        "Setting: InfCycleMinTime           : 250",
    };
    EXPECT_EQ(testlog::startingWith("Setting: "), expected);
}

// The dump writes at NOTICE level, so a capture started at WARNING records none of it;
// startingWith("") matches every captured line, so an empty result means nothing was logged.
TEST(ProfileDump, VarAndNothingBelowNotice)
{
    testlog::start(TIVRA::SYSLOG_NOTICE);
    AlsaProfile p;
    p.InfFlexVar = true;
    p.dump();
    EXPECT_EQ(testlog::count("Setting: InfFlexCycle              : Var"), 1u);

    testlog::start(TIVRA::SYSLOG_WARNING);
    p.dump();
    EXPECT_TRUE(testlog::startingWith("").empty());
}

}  // namespace
