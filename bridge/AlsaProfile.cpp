/*
 * Loads per-sink stream profiles from the settings store: the "global" group becomes the default
 * profile under the empty name, and each other group becomes a profile under its own name. For
 * those, a key that is missing or refused copies the default profile's value. loadAlsaProfile
 * reads keys through settings.get, so the caller must make the wanted group current first, and the
 * default must be loaded before the others. alsaTransferCycle chooses a cycle kind from a loaded
 * profile, and the dump functions log the profiles at notice.
 */
#include "bridge/AlsaProfile.h"

#include <limits>

#include "bridge/BridgeSettings.h"
#include "foundation/SysLog.h"
#include "stream/Sync.h"

namespace {

using QUORVIN::Sync;

// The union of all Sync flags a ThredMode value may carry; a value with any other bit set is
// refused whole.
constexpr uint32_t THRED_MODE_ALL = Sync::CRITICAL | Sync::NOSHORTSLEEP | Sync::NOSLEEP4CORE | Sync::SOCKETNOBLOCK
                                    | Sync::OCCUPIED | Sync::FEEDBACK | Sync::NOFASTFEEDBACK | Sync::IDLEONCE
                                    | Sync::IDLEALWAYS | Sync::NOSLEEPFORCE;

// Thread modes and times are signed 32-bit values.
constexpr int64_t INT32_TOP = std::numeric_limits<int32_t>::max();

const char* profileLabel(const std::string& name)
{
    // The empty name is the default profile, so it is logged as "globale".
    return name.empty() ? "globale" : name.c_str();
}

void refuse(const char* key, const std::string& text, const std::string& name)
{
    TIVRA::SYSLOG_WARNING << "Setting: " << key << " refused : " << text << " (" << profileLabel(name) << ")";
}

// A time key in microseconds, 0 to 2^31 - 1 (kept in picoseconds in 64
// bits); false when refused: negative, beyond 32 bits, or not a number.
bool readTime(const char* key, const std::string& text, const std::string& name, TIVRA::Clock& out)
{
    const std::optional<int64_t> us = settingNumber(text, 0, INT32_TOP);
    if (!us) {
        refuse(key, text, name);
        return false;
    }
    // out is written only on success, so a refused value leaves the field to the caller's
    // fallback.
    out = TIVRA::Clock(static_cast<uint64_t>(*us) * TIVRA::Clock::US);
    return true;
}

// A cycle key: 0 (in any spelling) means "not given", like an empty value.
bool cycleGiven(const std::string& text)
{
    // Has a value only when the text parses to exactly 0, as "0", "+0", "-0" or "000" do. Such a
    // cycle falls back silently instead of setting a zero cycle.
    const bool zero = settingNumber(text, 0, 0).has_value();
    return !text.empty() && !zero;
}

}  // namespace

void AlsaProfile::dump() const
{
    TIVRA::SYSLOG_NOTICE << "Setting: syncWorkerMode            : " << syncWorkerMode;
    TIVRA::SYSLOG_NOTICE << "Setting: syncInfoCycle             : "
                         << static_cast<unsigned long>(syncInfoCycle.picoseconds / TIVRA::Clock::US);
    TIVRA::SYSLOG_NOTICE << "Setting: InfTargetProfileLimitTime : "
                         << static_cast<unsigned long>(InfTargetProfileLimitTime.picoseconds / TIVRA::Clock::US);
    TIVRA::SYSLOG_NOTICE << "Setting: InfFlexCycle              : "
                         << (InfFlexRandom ? "random" : (InfFlexVar ? "Var" : "Fix"));
    TIVRA::SYSLOG_NOTICE << "Setting: InfCycleTime              : "
                         << static_cast<unsigned long>(InfCycleTime.picoseconds / TIVRA::Clock::US);
    TIVRA::SYSLOG_NOTICE << "Setting: InfCycleMinTime           : "
                         << static_cast<unsigned long>(InfCycleMinTime.picoseconds / TIVRA::Clock::US);
}

AlsaTransferCycle alsaTransferCycle(const AlsaProfile& profile)
{
    // The checks run in priority order: a non-zero limit wins over FlexCycle. A limit of 500 us
    // with FlexCycle "random" still gives Auto.
    if (profile.InfTargetProfileLimitTime.picoseconds != 0) {
        return AlsaTransferCycle::Auto;
    }
    if (profile.InfFlexRandom) {
        return AlsaTransferCycle::Random;
    }
    if (profile.InfFlexVar) {
        return AlsaTransferCycle::Var;
    }
    return AlsaTransferCycle::Fix;
}

void loadAlsaProfile(const TIVRA::FileInf& settings, const std::string& name, AlsaProfileMap& profiles)
{
    // operator[] makes the profile with the struct defaults when absent. For the default profile
    // itself, profile and fallback() are the same object, so a fallback keeps the current value.
    AlsaProfile& profile = profiles[name];
    // Made only once a key needs it; map entries stay where they are.
    auto fallback = [&profiles]() -> const AlsaProfile& { return profiles[std::string()]; };

    const std::string mode = settings.get("ThredMode");
    bool taken = false;
    if (!mode.empty()) {
        const std::optional<int64_t> value = settingNumber(mode, 0, INT32_TOP);
        // Bits the worker does not define would be read as flags of a later
        // version; 0 (no flags) is a valid mode.
        if (!value || (static_cast<uint64_t>(*value) & ~uint64_t{THRED_MODE_ALL}) != 0) {
            refuse("ThredMode", mode, name);
        } else {
            profile.syncWorkerMode = static_cast<int32_t>(*value);
            taken = true;
        }
    }
    // Reached both for an empty value and for a refused one.
    if (!taken) {
        profile.syncWorkerMode = fallback().syncWorkerMode;
    }

    const std::string info = settings.get("InfoCycle");
    if (info.empty() || !readTime("InfoCycle", info, name, profile.syncInfoCycle)) {
        profile.syncInfoCycle = fallback().syncInfoCycle;
    }

    const std::string limit = settings.get("TargetProfileLimitTime");
    if (limit.empty() || !readTime("TargetProfileLimitTime", limit, name, profile.InfTargetProfileLimitTime)) {
        profile.InfTargetProfileLimitTime = fallback().InfTargetProfileLimitTime;
    }

    const std::string flex = settings.get("FlexCycle");
    if (!flex.empty()) {
        // Any other non-empty spelling clears both flags and gives Fix, without a warning and
        // without a fallback.
        profile.InfFlexVar = flex == "enable";
        profile.InfFlexRandom = flex == "random";
    } else {
        profile.InfFlexVar = fallback().InfFlexVar;
        profile.InfFlexRandom = fallback().InfFlexRandom;
    }

    const std::string cycle = settings.get("CycleTime");
    // cycleGiven is checked first so a zero value falls back without the refusal warning that
    // readTime would log.
    if (!cycleGiven(cycle) || !readTime("CycleTime", cycle, name, profile.InfCycleTime)) {
        profile.InfCycleTime = fallback().InfCycleTime;
    }

    const std::string minCycle = settings.get("CycleMinTime");
    if (!cycleGiven(minCycle) || !readTime("CycleMinTime", minCycle, name, profile.InfCycleMinTime)) {
        profile.InfCycleMinTime = fallback().InfCycleMinTime;
    }
}

void loadAlsaProfiles(TIVRA::FileInf& settings, AlsaProfileMap& profiles)
{
    // The default must be current and loaded first, or later profiles would fall back to a default
    // made from the struct defaults.
    settings.set_current_group("global");
    loadAlsaProfile(settings, std::string(), profiles);
    for (const auto& group : settings.groups) {
        // An empty group name selects "global" again: it is the default
        // profile, already loaded.
        if (group.first == "global" || group.first.empty()) {
            continue;
        }
        TIVRA::SYSLOG_NOTICE << "Load Setting : " << group.first;
        settings.set_current_group(group.first);
        loadAlsaProfile(settings, group.first, profiles);
    }
}

void dumpAlsaProfiles(const AlsaProfileMap& profiles)
{
    // The empty name sorts first in std::map, so the default profile is always dumped first.
    for (const auto& [name, profile] : profiles) {
        TIVRA::SYSLOG_NOTICE << "Setting: Target Name : " << profileLabel(name);
        profile.dump();
    }
}
