// The programs the tests run: where the build put them, and running one
// (no shell) to its end or in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testprog {

// This test program's own path.
std::string self();
// The build tree: test programs live in <build>/tests.
std::string buildDir();
// A program of the build by its path in the tree, "testbed/target-emulator".
std::string path(const std::string& relative);

inline std::string daemon() { return path("bridge/quorvin-bridge"); }
inline std::string emulator() { return path("testbed/target-emulator"); }
inline std::string standin() { return path("testbed/driver-standin"); }
inline std::string driverClient() { return path("testbed/driver-client"); }
inline std::string player() { return path("testbed/card-player"); }
inline std::string linkEmulator() { return path("testbed/link-emulator"); }
inline std::string stallWatch() { return path("testbed/stall-watch"); }
inline std::string soakVerdict() { return path("testbed/soak-verdict"); }
inline std::string loopWatch() { return path("testbed/loop-watch"); }
inline std::string alsaPlugin() { return path("testbed/libasound_module_pcm_quorvin.so"); }
inline std::string alsaPlay() { return path("testbed/alsa-play"); }

// A command found on PATH as a file that can be run; empty when none.
std::string onPath(const std::string& name);

// Starts a program (no shell), its output and errors to outFd, or to
// /dev/null when outFd is -1; the pid, -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& argv, int outFd);
// The words joined by blanks, for messages.
std::string joined(const std::vector<std::string>& argv);
// A quoted shell word.
std::string quoted(const std::string& word);

// Runs a program (no shell) and waits for it; its exit status, or -1 when
// it could not be started or did not exit normally. Output and errors go
// to *output when given.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// A program started in the background; stopped (SIGTERM, then SIGKILL)
// and reaped when it goes.
class Program {
public:
    Program() = default;
    explicit Program(pid_t pid) : child(pid) {}
    ~Program() { stop(); }
    Program(Program&& other) noexcept : child(other.child), status(other.status) { other.child = -1; }
    Program& operator=(Program&& other) noexcept;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return child > 0; }
    pid_t pid() const { return child; }
    // Its exit status once it has ended within the time, else nothing.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void stop();

private:
    pid_t child = -1;
    std::optional<int> status;
};

}  // namespace testprog
