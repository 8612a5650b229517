// A target's settings as the emulator reads them, from a text of the test
// or from the sample file of the tree.
#pragma once

#include <string>

#include "foundation/FileInf.h"
#include "testbed/emulator/TargetConfig.h"

namespace testbed_test {

inline bool parseConfig(const std::string& text, testbed::TargetConfig& config, std::string& error)
{
    TIVRA::FileInf settings;
    settings.set_string(text);
    return testbed::parseTargetConfig(settings, config, error);
}

// testbed/emulator/sample-target.inf of the source tree.
inline std::string samplePath()
{
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../../testbed/emulator/sample-target.inf";
}

}  // namespace testbed_test
