/*
 * Locates programs relative to the running test binary or on PATH, and starts them with
 * posix_spawnp, sending stdout and stderr to a given descriptor or to /dev/null. run spawns a
 * program, optionally collects its output through a pipe, and waits for it. Program owns one
 * spawned pid and its exit status: it reaps the child by polling waitpid and stops it with
 * SIGTERM, then SIGKILL. Exit codes are the child's exit status, or -1 when the child was killed
 * by a signal or a call failed.
 */
#include "Programs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "TimeRule.h"

extern char** environ;

namespace testprog {

namespace {

int exitStatus(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string self()
{
    char link[4096];
    // readlink does not terminate the text, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", link, sizeof(link) - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

std::string buildDir()
{
    const std::string exe = self();
    // Two levels up from the executable: /x/build/tests/prog gives /x/build.
    const std::string dir = exe.substr(0, exe.rfind('/'));
    return dir.substr(0, dir.rfind('/'));
}

std::string path(const std::string& relative)
{
    return buildDir() + "/" + relative;
}

std::string onPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t from = 0;
    for (;;) {
        const size_t colon = dirs.find(':', from);
        const std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        const std::string candidate = dir + "/" + name;
        // Empty PATH entries, such as one from "::", are skipped, not read as the current
        // directory.
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string::npos) {
            return {};
        }
        from = colon + 1;
    }
}

pid_t spawn(const std::vector<std::string>& argv, int outFd)
{
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // A spawn failure is reported as pid -1, which run turns into a -1 result.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string joined(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& a : argv) {
        text += (text.empty() ? "" : " ") + a;
    }
    return text;
}

std::string quoted(const std::string& word)
{
    std::string text = "'";
    for (const char c : word) {
        // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

int run(const std::vector<std::string>& argv, std::string* output)
{
    int pipeFds[2] = {-1, -1};
    if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    // With no output requested, pipeFds[1] stays -1 and spawn uses /dev/null.
    const pid_t pid = spawn(argv, pipeFds[1]);
    if (pipeFds[1] >= 0) {
        ::close(pipeFds[1]);
    }
    if (output != nullptr) {
        output->clear();
        char chunk[512];
        ssize_t got = 0;
        // The read loop ends at EOF, which arrives only once every writer has closed; the parent
        // closed its own write end above so that it cannot hold EOF back.
        while (pid > 0 && (got = ::read(pipeFds[0], chunk, sizeof(chunk))) != 0) {
            if (got > 0) {
                output->append(chunk, static_cast<size_t>(got));
            } else if (errno != EINTR) {
                break;
            }
        }
        ::close(pipeFds[0]);
    }
    if (pid <= 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exitStatus(status);
}

Program& Program::operator=(Program&& other) noexcept
{
    // The current child is stopped before another one is taken over, and other loses ownership so
    // that its destructor leaves the child alone.
    if (this != &other) {
        stop();
        child = other.child;
        status = other.status;
        other.child = -1;
    }
    return *this;
}

std::optional<int> Program::wait(std::chrono::milliseconds timeout)
{
    // Once an exit status is known it is returned again without calling waitpid.
    if (status || child <= 0) {
        return status;
    }
    const auto reaped = [&] {
        int raw = 0;
        const pid_t done = waitpid(child, &raw, WNOHANG);
        if (done == child) {
            status = exitStatus(raw);
        } else if (done < 0 && errno != EINTR) {
            status = -1;
        }
        return status.has_value();
    };
    timerule::waitFor(reaped, timeout);
    return status;
}

void Program::stop()
{
    if (child <= 0 || status) {
        return;
    }
    kill(child, SIGTERM);
    // If the child has not exited within 2 s of SIGTERM, SIGKILL follows, and a blocking waitpid
    // reaps it.
    if (!wait(std::chrono::seconds(2))) {
        kill(child, SIGKILL);
        int raw = 0;
        waitpid(child, &raw, 0);
        status = -1;
    }
}

}  // namespace testprog
