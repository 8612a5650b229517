// A testbed program run by a test with its standard output and error on
// pipes of their own (its input from a file when asked): lines read as they
// come, everything it wrote kept, and, when the test has failed, all of it
// printed as the test ends, so that a CI log says what the program saw.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Programs.h"
#include "TimeRule.h"

extern char** environ;

namespace testbed_test {

class ChildProgram {
public:
    ChildProgram() = default;
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    ~ChildProgram()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            kill(pid_, SIGCONT);
            reap(0);
            ended_ = "still running at the end of the test, then killed";
        }
        drain();
        if (started_ && ::testing::Test::HasFailure()) {
            std::printf("---- %s wrote:\n%s---- and on its standard error:\n%s---- (%s)\n",
                        testprog::joined(argv_).c_str(), out_.c_str(), err_.c_str(), ended_.c_str());
            std::fflush(stdout);
        }
        for (const int fd : {outFd_, errFd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Starts the program; with `input`, its standard input is that file.
    bool start(const std::vector<std::string>& argv, const std::string& input = "")
    {
        argv_ = argv;
        int out[2];
        int err[2];
        if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        if (pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!input.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv_) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        const int r = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
        started_ = r == 0;
        if (!started_) {
            pid_ = -1;
            ended_ = "could not be started";
        }
        return started_;
    }

    pid_t pid() const { return pid_; }

    // The next whole line of its standard output; false at its end or when
    // none came within the time.
    bool line(std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const timerule::Ns end = deadline(timeout);
        for (;;) {
            const size_t nl = out_.find('\n', taken_);
            if (nl != std::string::npos) {
                text = out_.substr(taken_, nl - taken_);
                taken_ = nl + 1;
                return true;
            }
            if (!readSome(end, true)) {
                return false;
            }
        }
    }

    // The first line that starts with the prefix, passing over others.
    bool lineStarting(const std::string& prefix, std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const timerule::Ns end = deadline(timeout);
        while (line(text, std::chrono::milliseconds(std::max<timerule::Ns>(0, timerule::ms(end - timerule::now()))))) {
            if (text.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // Its exit status once it has ended within the time (128 + the signal
    // that ended it), reading what it writes meanwhile; nothing if it runs on.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        timerule::waitFor(
            [&] {
                drain();
                return reap(WNOHANG);
            },
            timeout);
        drain();
        return status_;
    }

    // Sends the signal and waits for its end: the exit status, -1 if none.
    int signal(int number, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        if (pid_ > 0) {
            kill(pid_, number);
        }
        return wait(timeout).value_or(-1);
    }

    // Reads both outputs to their end (every holder of them gone) and then
    // waits for its exit; false when either did not come within the time.
    bool finish(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        const timerule::Ns end = deadline(timeout);
        while (outFd_ >= 0 || errFd_ >= 0) {
            if (!readSome(end, false) && timerule::now() >= end) {
                return false;
            }
        }
        return wait(std::chrono::milliseconds(std::max<timerule::Ns>(0, timerule::ms(end - timerule::now()))))
            .has_value();
    }

    // Whether it has ended (it is left to be reaped).
    bool ended() const
    {
        if (status_) {
            return true;
        }
        siginfo_t info{};
        return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0
               && info.si_pid == pid_;
    }

    // Reads what is there to read, without waiting.
    void drain()
    {
        while (readSome(timerule::now(), false)) {
        }
    }

    // Everything read so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // Its standard output read so far, line by line.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> all;
        size_t from = 0;
        for (size_t nl = out_.find('\n'); nl != std::string::npos; nl = out_.find('\n', from)) {
            all.push_back(out_.substr(from, nl - from));
            from = nl + 1;
        }
        return all;
    }

private:
    static timerule::Ns deadline(std::chrono::milliseconds timeout)
    {
        return timerule::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    }

    // Reads one chunk from whichever output has one before `end`; with
    // `outOnly` a chunk of the standard error does not end the call.
    bool readSome(timerule::Ns end, bool outOnly)
    {
        for (;;) {
            pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            if (outFd_ < 0 && (outOnly || errFd_ < 0)) {
                return false;
            }
            const timerule::Ns left = std::max<timerule::Ns>(0, end - timerule::now());
            const int ready = poll(p, 2, static_cast<int>((left + 999'999) / 1'000'000));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return false;
            }
            bool gotOut = false;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0) {
                    continue;
                }
                int& fd = i == 0 ? outFd_ : errFd_;
                char chunk[4096];
                const ssize_t n = ::read(fd, chunk, sizeof(chunk));
                if (n > 0) {
                    (i == 0 ? out_ : err_).append(chunk, static_cast<size_t>(n));
                    gotOut = gotOut || i == 0;
                } else if (n == 0 || errno != EINTR) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (gotOut || !outOnly) {
                return true;
            }
        }
    }

    bool reap(int options)
    {
        if (status_ || pid_ <= 0) {
            return status_.has_value();
        }
        int raw = 0;
        const pid_t done = waitpid(pid_, &raw, options);
        if (done != pid_) {
            return false;
        }
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        ended_ = "ended with status " + std::to_string(*status_);
        pid_ = -1;
        return true;
    }

    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    bool started_ = false;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    size_t taken_ = 0;
    std::optional<int> status_;
    std::string ended_ = "still running at the end of the test";
};

}  // namespace testbed_test
