// A program started in a test's namespace with its output and errors
// appended to a file, which the test follows and prints on failure.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Namespaces.h"
#include "Programs.h"

namespace testprog {

inline Program startLogged(const testnet::Namespaces& net, testnet::Namespaces::Side side,
                           const std::vector<std::string>& argv, const std::string& output)
{
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<std::string> full{"ip", "netns", "exec", net.name(side)};
    full.insert(full.end(), argv.begin(), argv.end());
    Program started(fd >= 0 ? spawn(full, fd) : -1);
    if (fd >= 0) {
        ::close(fd);
    }
    return started;
}

}  // namespace testprog
