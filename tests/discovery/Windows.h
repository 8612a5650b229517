// The host's exchange windows in the discovery tests. Where a test expects
// an answer, or a target to be found, the search rounds and answer waits
// are ones no pause of the machine outlasts; tests of a time-out, a silent
// or late target and the give-up rules choose their own.
#pragma once

#include <string>

#include "TimeRule.h"
#include "discovery/Find.h"

namespace windows {

inline QUORVIN::Find::Setting patient(QUORVIN::Find::Setting setting)
{
    setting.searchWait = timerule::patient();
    setting.answerWait = timerule::patient();
    return setting;
}

// Every target accepted, the given host name, patient windows.
inline QUORVIN::Find::Setting patientHost(const std::string& hostName = {})
{
    QUORVIN::Find::Setting setting;
    setting.acceptId = 0;
    setting.hostName = hostName;
    return patient(setting);
}

}  // namespace windows
