// Streaming on the clock is for the tests labelled `realtime`: CTest runs
// them one at a time under one resource lock and gives only them
// TIVRA_REALTIME_LOCKED=1 (tests/CMakeLists.txt). A test that streams without
// the label runs beside one that does, and each then measures the other; the
// fault shows up later as a flaky timing somewhere else. So each place where
// a stream starts against the stand-ins (an emulated sink accepting a
// connect, the card player and the ALSA plugin asking the host for a stream,
// the link emulator, the tests' own sinks) checks for the variable and ends
// the process at once without it, saying why. Streaming outside CTest sets
// it itself: scripts/demo, scripts/soak, the benchmarks.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testbed {

inline constexpr const char* kRealtimeLockedVariable = "TIVRA_REALTIME_LOCKED";
// The exit status of a process ended for streaming without it.
inline constexpr int kUnlabelledStreamStatus = 86;

// "<who>: this test streams without the realtime label ...", of what starts the stream.
inline constexpr const char* kUnlabelledStreamFormat =
    "%s: this test streams without the realtime label (TIVRA_REALTIME_LOCKED=1 is not set): add it to the realtime "
    "patterns in tests/CMakeLists.txt (outside CTest, set TIVRA_REALTIME_LOCKED=1 where nothing else streams)";

inline bool realtimeLocked()
{
    const char* value = std::getenv(kRealtimeLockedVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Returns where streaming on the clock is allowed; otherwise ends the process
// at once (no unwinding: a test waiting on a stream that never comes would
// fail only at its deadlines) with the reason on standard error. `who` names
// what starts the stream. No allocation and no lock on the way through.
inline void requireRealtimeLock(const char* who)
{
    if (realtimeLocked()) {
        return;
    }
    std::fflush(nullptr);  // what the process wrote before, ahead of the reason
    std::fprintf(stderr, kUnlabelledStreamFormat, who);
    std::fputc('\n', stderr);
    std::_Exit(kUnlabelledStreamStatus);
}

// The same reason as text, for a fixture that refuses to set up a stream
// and fails its test with it (so that its clean-up still runs).
inline std::string unlabelledStreamReason(const char* who)
{
    char reason[512];
    std::snprintf(reason, sizeof(reason), kUnlabelledStreamFormat, who);
    return reason;
}

// For a program that streams on its own on purpose (a benchmark, run with
// nothing else streaming beside it): allows it here and in the programs it
// starts. Before any thread starts, as setenv is not safe beside getenv.
inline void claimRealtimeLock()
{
    ::setenv(kRealtimeLockedVariable, "1", 1);
}

}  // namespace testbed
