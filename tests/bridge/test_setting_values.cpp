// Every numeric key the daemon reads, given values it cannot hold: each is
// refused with one warning that names the key and the value, and the key
// keeps its default (in a sink's group: the global profile's value). Read
// through the daemon's own readers from a settings file, as it loads one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Files.h"
#include "LogCapture.h"
#include "bridge/AlsaProfile.h"
#include "bridge/BridgeSettings.h"
#include "foundation/FileInf.h"

namespace {

constexpr int64_t US = static_cast<int64_t>(TIVRA::Clock::US);

// The store the daemon would load from this text.
TIVRA::FileInf loaded(const std::string& text)
{
    testfile::Scratch dir("quorvin-settings");
    TIVRA::FileInf inf;
    EXPECT_TRUE(dir.ok() && testfile::write(dir / "setting.inf", text));
    EXPECT_TRUE(inf.load(dir / "setting.inf", 0)) << text;
    return inf;
}

// Lines of the record that refuse a value.
std::vector<std::string> refusals()
{
    std::vector<std::string> out;
    for (const std::string& line : testlog::startingWith("Setting: ")) {
        if (line.find(" refused") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// Values no numeric key can hold: not numbers, numbers with more after
// them, hex, and numbers that wrap or saturate in 32 or 64 bits.
const std::vector<std::string> NOT_NUMBERS = {"abc", "12abc", "0x10", "1.5", "1 000", "+-3", "--2", "+"};
const std::vector<std::string> TOO_LARGE = {
    "2147483648",            // 2^31: negative in 32 bits
    "4294967297",            // 2^32 + 1: 1 in 32 bits
    "99999999999",           // positive again in 32 bits
    "9223372036854775808",   // 2^63: beyond 64 bits signed
    "99999999999999999999",  // beyond 64 bits
};
const std::vector<std::string> NEGATIVE = {"-1", "-2147483648", "-99999999999"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One key: where it is read, its field as a number, the value that stands
// when it is refused, and the values it must refuse.
struct Key {
    const char* name;
    // Reads the store as the daemon does and returns the key's field.
    std::function<int64_t(TIVRA::FileInf&)> read;
    int64_t kept;
    std::vector<std::string> bad;
    // After the value in the warning: the profile's name, for profile keys.
    const char* profile = "";
};

int64_t limitField(TIVRA::FileInf& inf, uint32_t CardLimits::*field)
{
    return readCardLimits(inf).*field;
}

// A profile field of the profile `name` after the whole load.
int64_t profileField(TIVRA::FileInf& inf, const std::string& name, const std::function<int64_t(const AlsaProfile&)>& f)
{
    AlsaProfileMap profiles;
    loadAlsaProfiles(inf, profiles);
    return profiles.count(name) == 1 ? f(profiles.at(name)) : -999;
}

int64_t us(TIVRA::Clock c)
{
    return static_cast<int64_t>(c.picoseconds) / US;
}

const std::vector<std::pair<const char*, std::function<int64_t(const AlsaProfile&)>>> PROFILE_KEYS = {
    {"ThredMode", [](const AlsaProfile& p) { return int64_t{p.syncWorkerMode}; }},
    {"InfoCycle", [](const AlsaProfile& p) { return us(p.syncInfoCycle); }},
    {"TargetProfileLimitTime", [](const AlsaProfile& p) { return us(p.InfTargetProfileLimitTime); }},
    {"CycleTime", [](const AlsaProfile& p) { return us(p.InfCycleTime); }},
    {"CycleMinTime", [](const AlsaProfile& p) { return us(p.InfCycleMinTime); }},
};

TEST(SettingValues, RefusedWithTheKeyAndTheValueAndTheDefaultStays)
{
    const AlsaProfile defaults;
    const std::vector<int64_t> profileDefaults = {defaults.syncWorkerMode, us(defaults.syncInfoCycle),
                                                  us(defaults.InfTargetProfileLimitTime), us(defaults.InfCycleTime),
                                                  us(defaults.InfCycleMinTime)};
    // What the global group gives a sink whose own value is refused; each
    // differs from the default.
    const std::vector<std::string> globalValues = {"3", "40", "9", "2000", "8"};

    std::vector<Key> keys;
    const CardLimits limits;
    const std::vector<std::pair<const char*, uint32_t CardLimits::*>> limitKeys = {
        {"periodMin", &CardLimits::periodMin},
        {"periodMax", &CardLimits::periodMax},
        {"periodSizeMin", &CardLimits::periodSizeMin},
        {"periodSizeMax", &CardLimits::periodSizeMax},
    };
    for (const auto& [name, field] : limitKeys) {
        keys.push_back({name, [field = field](TIVRA::FileInf& inf) { return limitField(inf, field); }, limits.*field,
                        NOT_NUMBERS + TOO_LARGE + NEGATIVE + std::vector<std::string>{"0"}});
    }
    // A range that is not one: the whole value refused, no CPU set.
    for (const char* name : {"CpuSend", "CpuOther"}) {
        const bool send = std::string(name) == "CpuSend";
        keys.push_back({name,
                        [send](TIVRA::FileInf& inf) {
                            OccupiedCPU cpu;
                            readCpuSettings(inf, cpu, 8);
                            // first and count in one number: both must stay -1
                            return send ? int64_t{cpu.InfCpuSend} * 1000 + cpu.InfRengSend
                                        : int64_t{cpu.InfCpuOther} * 1000 + cpu.InfRengOther;
                        },
                        -1000 - 1,
                        {"abc", "3abc", "0x3", "1.5", "+3", "2-x", "x-3", "2-5-7", "1 2"}});
    }
    for (size_t k = 0; k < PROFILE_KEYS.size(); ++k) {
        const auto& [name, field] = PROFILE_KEYS[k];
        keys.push_back({name, [field = field](TIVRA::FileInf& inf) { return profileField(inf, "", field); },
                        profileDefaults[k], NOT_NUMBERS + TOO_LARGE + NEGATIVE, " (globale)"});
    }

    for (const Key& key : keys) {
        for (const std::string& value : key.bad) {
            SCOPED_TRACE(std::string(key.name) + " = " + value);
            testlog::start(TIVRA::SYSLOG_NOTICE);
            TIVRA::FileInf inf = loaded("[global]\n" + std::string(key.name) + " = " + value + "\n");
            EXPECT_EQ(key.read(inf), key.kept);
            EXPECT_EQ(refusals(), std::vector<std::string>{"Setting: " + std::string(key.name) + " refused : " + value
                                                           + key.profile});
        }
    }

    // In a sink's group a refused value takes what the global group gave.
    for (size_t k = 0; k < PROFILE_KEYS.size(); ++k) {
        const auto& [name, field] = PROFILE_KEYS[k];
        for (const std::string& value : NOT_NUMBERS + TOO_LARGE + NEGATIVE) {
            SCOPED_TRACE(std::string(name) + " = " + value + " in a sink's group");
            testlog::start(TIVRA::SYSLOG_NOTICE);
            TIVRA::FileInf inf = loaded("[global]\n" + std::string(name) + " = " + globalValues[k] + "\n[Room:Main]\n"
                                        + name + " = " + value + "\n");
            EXPECT_EQ(profileField(inf, "Room:Main", field), std::stoll(globalValues[k]));
            EXPECT_EQ(refusals(), std::vector<std::string>{"Setting: " + std::string(name) + " refused : " + value
                                                           + " (Room:Main)"});
        }
    }
}

// The edges of what the keys hold are taken as written, without a warning.
TEST(SettingValues, EdgesOfTheRangesAreTaken)
{
    const struct {
        const char* file;
        std::function<int64_t(TIVRA::FileInf&)> read;
        int64_t expected;
    } rows[] = {
        {"periodSizeMax = 2147483416\nperiodMax = 1\nperiodMin = 1\n",
         [](TIVRA::FileInf& inf) { return int64_t{readCardLimits(inf).periodSizeMax}; }, 2147483416},
        {"periodMin = 1\n", [](TIVRA::FileInf& inf) { return int64_t{readCardLimits(inf).periodMin}; }, 1},
        {"periodMax = +64\n", [](TIVRA::FileInf& inf) { return int64_t{readCardLimits(inf).periodMax}; }, 64},
        {"periodMax = 0064\n", [](TIVRA::FileInf& inf) { return int64_t{readCardLimits(inf).periodMax}; }, 64},
        {"CycleTime = 2147483647\n",
         [](TIVRA::FileInf& inf) {
             return profileField(inf, "", [](const AlsaProfile& p) { return us(p.InfCycleTime); });
         },
         2147483647},
        {"InfoCycle = 0\n",
         [](TIVRA::FileInf& inf) {
             return profileField(inf, "", [](const AlsaProfile& p) { return us(p.syncInfoCycle); });
         },
         0},
        {"ThredMode = 4095\n",
         [](TIVRA::FileInf& inf) {
             return profileField(inf, "", [](const AlsaProfile& p) { return int64_t{p.syncWorkerMode}; });
         },
         4095},
        {"ThredMode = 0\n",
         [](TIVRA::FileInf& inf) {
             return profileField(inf, "", [](const AlsaProfile& p) { return int64_t{p.syncWorkerMode}; });
         },
         0},
        {"CpuSend = 2 - 5\n",
         [](TIVRA::FileInf& inf) {
             OccupiedCPU cpu;
             readCpuSettings(inf, cpu, 8);
             return int64_t{cpu.InfCpuSend} * 1000 + cpu.InfRengSend;
         },
         2004},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        testlog::start(TIVRA::SYSLOG_NOTICE);
        TIVRA::FileInf inf = loaded(std::string("[global]\n") + row.file);
        EXPECT_EQ(row.read(inf), row.expected);
        EXPECT_EQ(refusals(), std::vector<std::string>{});
    }
}

}  // namespace
