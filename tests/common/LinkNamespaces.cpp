/*
 * Builds three network namespaces (host, link and target) joined by two veth pairs, and runs the
 * link emulator in the middle one, forwarding between its two ends. The constructor names them
 * from the process id and a process-wide counter, then runs setUp, which leaves a message in
 * error_ when it fails. The destructor stops the emulator before it deletes the namespaces. The
 * emulator reports through a stats file: counters() and stopLink() remove that file, signal the
 * emulator, and then read the file it writes anew. Commands go through "ip -n <namespace>", and
 * address lookups run inside the namespace concerned.
 */
#include "LinkNamespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>

#include "testbed/RealtimeGuard.h"

extern char** environ;

namespace testnet {

namespace {

using namespace tools;

// The build puts the program at <build>/testbed/, test programs at <build>/tests/.
std::string emulatorPath()
{
    // readlink writes no terminator, and the string is built from the length n alone.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return "link-emulator";
    }
    const std::string exe(self, static_cast<size_t>(n));
    // For example, /b/tests/prog becomes /b/tests/../testbed/link-emulator. When readlink fails,
    // the bare name is returned instead.
    return exe.substr(0, exe.rfind('/')) + "/../testbed/link-emulator";
}

// Polls every 2 ms. It returns false only when the deadline has passed while done() still says no.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

LinkNamespaces::LinkNamespaces(const Options& options)
{
    // The pid keeps processes apart and the counter keeps objects in one process apart: the second
    // object in pid 1234 gets kPrefix + "1234-L1".
    static std::atomic<unsigned> counter{0};
    const std::string base = kPrefix + std::to_string(getpid()) + "-L" + std::to_string(counter++);
    names[Host] = base + "-h";
    names[Link] = base + "-l";
    names[Target] = base + "-t";
    statsPath = "/tmp/" + base + ".stats";
    removeOrphans();
    // setUp may already have set a more exact error_; this generic one fills in only when it did
    // not.
    if (!setUp(options) && error_.empty()) {
        error_ = "setting up the namespaces failed";
    }
}

LinkNamespaces::~LinkNamespaces()
{
    // The emulator runs inside the link namespace, so it is stopped before that namespace goes.
    // The results of the deletions are ignored.
    emulator.stop();
    for (const std::string& ns : names) {
        runProgram({"ip", "netns", "del", ns});
    }
    std::remove(statsPath.c_str());
    std::remove((statsPath + ".tmp").c_str());
}

bool LinkNamespaces::setUp(const Options& options)
{
    // The link emulator would end at once (testbed/RealtimeGuard.h), its
    // reason lost with its output: said here instead.
    if (!testbed::realtimeLocked()) {
        error_ = testbed::unlabelledStreamReason("link namespaces: the link emulator forwards on the clock");
        return false;
    }
    // Each name gets up to 5 attempts before setUp gives up on it.
    for (const std::string& ns : names) {
        // Two first "ip netns add" on a machine at once may trip each other.
        bool added = false;
        for (int attempt = 0; attempt < 5 && !added; ++attempt) {
            added = runProgram({"ip", "netns", "add", ns}) == 0;
        }
        if (!added) {
            error_ = "ip netns add " + ns + " failed";
            return false;
        }
    }
    // The first pair joins Host to Link and the second joins Link to Target. Each peer is created
    // straight into its namespace.
    if (!ip(Host, {"link", "add", kHostLink, "type", "veth", "peer", "name", kLinkHost, "netns", names[Link]})
        || !ip(Link, {"link", "add", kLinkTarget, "type", "veth", "peer", "name", kTargetLink, "netns", names[Target]})) {
        return false;
    }
    // Only the tests' own addresses, and none at all in the link namespace,
    // whose kernel must not talk on the link it carries.
    if (!ip(Host, {"link", "set", kHostLink, "addrgenmode", "none"})
        || !ip(Link, {"link", "set", kLinkHost, "addrgenmode", "none"})
        || !ip(Link, {"link", "set", kLinkTarget, "addrgenmode", "none"})
        || !ip(Target, {"link", "set", kTargetLink, "addrgenmode", "none"})) {
        return false;
    }
    // Run inside each namespace, since a veth end is visible only from the namespace that holds
    // it.
    const bool checksums = inHost([] { return transmitChecksumOff(kHostLink); })
        && inTarget([] { return transmitChecksumOff(kTargetLink); });
    if (!checksums) {
        error_ = "transmit checksum offload cannot be switched off";
        return false;
    }
    // The host takes link-local address 1 and the target address 2. Further target addresses are 2
    // + n (addTargetAddress).
    if (!addAddress(Host, 1) || !addAddress(Target, 2)) {
        return false;
    }
    for (const Side side : {Host, Link, Target}) {
        if (!ip(side, {"link", "set", "lo", "up"})) {
            return false;
        }
    }
    if (!ip(Link, {"link", "set", kLinkHost, "up"}) || !ip(Link, {"link", "set", kLinkTarget, "up"})
        || !ip(Host, {"link", "set", kHostLink, "up"}) || !ip(Target, {"link", "set", kTargetLink, "up"})) {
        return false;
    }

    // Any old stats file is removed, so that the file appearing below can only come from this
    // emulator.
    std::remove(statsPath.c_str());
    std::vector<std::string> argv{emulatorPath(), "--a", kLinkHost, "--b", kLinkTarget,
                                  "--seed", std::to_string(options.seed), "--stats", statsPath};
    if (options.onlyUdp) {
        argv.push_back("--only-udp");
    }
    argv.insert(argv.end(), options.rules.begin(), options.rules.end());
    // The wait also ends if the emulator exits early. The file check that follows tells a start
    // apart from a failure.
    emulator = start(Link, argv);
    // The emulator writes its stats once it listens on both interfaces.
    const bool listening = waitUntil([&] { return access(statsPath.c_str(), F_OK) == 0 || emulator.wait(std::chrono::milliseconds(0)); },
                                     std::chrono::seconds(10));
    if (!listening || access(statsPath.c_str(), F_OK) != 0) {
        error_ = "the link emulator did not start: " + joined(argv);
        return false;
    }
    if (!waitUntilUp()) {
        return false;
    }
    // Read inside each namespace, because if_nametoindex sees only the calling thread's namespace.
    // Zero means the lookup failed.
    hostIndex = inHost([] { return if_nametoindex(kHostLink); });
    targetIndex = inTarget([] { return if_nametoindex(kTargetLink); });
    if (hostIndex == 0 || targetIndex == 0) {
        error_ = "the veth ends have no index";
        return false;
    }
    return true;
}

// A veth end that was just set up drops what it is given until the kernel
// has taken note of the carrier (see NetNamespaces).
bool LinkNamespaces::waitUntilUp()
{
    // One 10-second deadline is shared by all four ends, not granted to each one.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::pair<Side, const char*> links[] = {
        {Host, kHostLink}, {Link, kLinkHost}, {Link, kLinkTarget}, {Target, kTargetLink}};
    for (const auto& [side, link] : links) {
        const std::vector<std::string> argv{"ip", "-n", name(side), "-o", "link", "show", "dev", link};
        std::string output;
        // Polls every 5 ms until the one-line output shows " state UP ".
        while (runProgram(argv, &output) != 0 || output.find(" state UP ") == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) {
                error_ = joined(argv) + " never shows state UP: " + output;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

std::optional<LinkNamespaces::Counters> LinkNamespaces::readStats(bool fresh)
{
    // fresh waits up to 10 s for the emulator to write the file. Otherwise the file is read as it
    // stands.
    if (fresh && !waitUntil([&] { return access(statsPath.c_str(), F_OK) == 0; }, std::chrono::seconds(10))) {
        return std::nullopt;
    }
    std::ifstream in(statsPath);
    std::string line;
    std::optional<linkemu::Counters> ab;
    std::optional<linkemu::Counters> ba;
    // The "ab " and "ba " lines are parsed after their prefix. A later line of the same kind
    // replaces an earlier one, and both kinds are needed.
    while (std::getline(in, line)) {
        if (line.rfind("ab ", 0) == 0) {
            ab = linkemu::parseCounters(line.substr(3));
        } else if (line.rfind("ba ", 0) == 0) {
            ba = linkemu::parseCounters(line.substr(3));
        }
    }
    if (!ab || !ba) {
        return std::nullopt;
    }
    return Counters{*ab, *ba};
}

std::optional<LinkNamespaces::Counters> LinkNamespaces::counters()
{
    // Nothing is asked of an emulator that never started or has already exited.
    if (!emulator.started() || emulator.wait(std::chrono::milliseconds(0))) {
        return std::nullopt;
    }
    // Removing the file first means readStats(true) waits for the reply to this SIGUSR1 and not
    // for an older file.
    std::remove(statsPath.c_str());
    kill(emulator.pid(), SIGUSR1);
    return readStats(true);
}

std::optional<LinkNamespaces::Counters> LinkNamespaces::stopLink()
{
    if (!emulator.started() || emulator.wait(std::chrono::milliseconds(0))) {
        return std::nullopt;
    }
    std::remove(statsPath.c_str());
    kill(emulator.pid(), SIGTERM);
    // Waits up to 10 s. A timeout or a nonzero exit status yields nothing.
    const std::optional<int> status = emulator.wait(std::chrono::seconds(10));
    if (!status || *status != 0) {
        return std::nullopt;
    }
    // The emulator has exited, so the file is read without waiting.
    return readStats(false);
}

bool LinkNamespaces::enter(const std::string& ns)
{
    return tools::enterNamespace(ns);
}

bool LinkNamespaces::ip(Side side, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip", "-n", name(side)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    // On failure error_ holds the command and its output. A later failure replaces it.
    if (runProgram(argv, &output) != 0) {
        error_ = joined(argv) + ": " + output;
        return false;
    }
    return true;
}

bool LinkNamespaces::addAddress(Side side, unsigned last)
{
    // "replace" lets the same address be set again, as linkUp does. "nodad" makes it usable
    // without duplicate address detection.
    return ip(side, {"addr", "replace", linkLocalText(last), "dev", side == Host ? kHostLink : kTargetLink, "nodad"});
}

TIVRA::IPAddress LinkNamespaces::hostAddress() const
{
    // A link-local address needs the index of the interface it is reached through.
    return linkLocal(1, hostIndex);
}

TIVRA::IPAddress LinkNamespaces::targetAddress(unsigned n) const
{
    return linkLocal(2 + n, targetIndex);
}

TIVRA::IPAddress LinkNamespaces::targetAddressFromHost(unsigned n) const
{
    // Target address 2 + n as seen from the host, so it carries the host's interface index.
    return linkLocal(2 + n, hostIndex);
}

bool LinkNamespaces::addTargetAddress(unsigned n)
{
    return addAddress(Target, 2 + n);
}

bool LinkNamespaces::knowNeighbours()
{
    // Takes the 17 characters after "link/ether " in the one-line output. On any failure it
    // returns an empty string, which the size check below catches.
    auto linkAddress = [&](Side side, const char* link) {
        std::string output;
        if (runProgram({"ip", "-n", name(side), "-o", "link", "show", "dev", link}, &output) != 0) {
            return std::string{};
        }
        const size_t at = output.find("link/ether ");
        return at == std::string::npos ? std::string{} : output.substr(at + 11, 17);
    };
    const std::string hostMac = linkAddress(Host, kHostLink);
    const std::string targetMac = linkAddress(Target, kTargetLink);
    if (hostMac.size() != 17 || targetMac.size() != 17) {
        error_ = "the veth ends show no link address";
        return false;
    }
    auto address = [](unsigned last) {
        const std::string text = linkLocalText(last);
        return text.substr(0, text.find('/'));
    };
    // Permanent entries: the host knows target address 2 and the target knows host address 1, so
    // neither side has to resolve the other.
    return ip(Host, {"neigh", "replace", address(2), "lladdr", targetMac, "dev", kHostLink, "nud", "permanent"})
        && ip(Target, {"neigh", "replace", address(1), "lladdr", hostMac, "dev", kTargetLink, "nud", "permanent"});
}

bool LinkNamespaces::linkDown()
{
    return ip(Host, {"link", "set", kHostLink, "down"});
}

bool LinkNamespaces::linkUp()
{
    // Also sets host address 1 again and waits until all four ends show UP once more.
    return ip(Host, {"link", "set", kHostLink, "up"}) && addAddress(Host, 1) && waitUntilUp();
}

Program LinkNamespaces::start(Side side, const std::vector<std::string>& argv) const
{
    // The program starts inside the namespace for that side, by name.
    return tools::startIn(name(side), argv);
}

int LinkNamespaces::run(Side side, const std::vector<std::string>& argv, std::string* output) const
{
    return tools::runIn(name(side), argv, output);
}

}  // namespace testnet
