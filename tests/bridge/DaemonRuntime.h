// The daemon run end to end while the targets change under it: the
// emulator takes commands (a sink switched off and on at the device, the
// device's volume) on a control pipe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "DaemonRun.h"
#include "Files.h"

namespace daemonrun {

class DaemonRuntime : public DaemonRun {
protected:

    // The fixture's emulator, taking commands on the control pipe.
    void startControlledEmulator() { startEmulator({"--control", controlPipe()}); }

    // The controlled emulator and the daemon with every card; Main's card,
    // showing the sink's volume (0 dB).
    void startWithMainAtFullVolume(int& main)
    {
        ASSERT_NO_FATAL_FAILURE(startControlledEmulator());
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_TRUE(waitAttached(3));
        main = cardOf("Main");
        ASSERT_GE(main, 0);
        EXPECT_EQ(cardVolume(main), 10001);
    }


    // The sink's address as the daemon's log lines write it.
    std::string addressText(const std::string& sink) const
    {
        const std::string out = emulatorOutput();
        const std::string key = sinks.at(sink).prefix + " name " + sink + " port ";
        const size_t at = out.rfind(key);
        if (at == std::string::npos) {
            return "?";
        }
        const size_t from = at + key.size();
        const std::string host = sinks.at(sink).prefix[1] == '0' ? "fe80::2" : "fe80::3";
        return host + "," + out.substr(from, out.find('\n', from) - from);
    }
};

}  // namespace daemonrun
