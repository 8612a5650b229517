/*
 * Builds private network namespaces for a test, joins them with veth pairs, and optionally runs
 * the link emulator in a third namespace between them. The constructor derives every name and
 * temporary path from the prefix, the pid and a per-process counter, removes namespaces left by
 * dead processes, then runs setUp. setUp works in a fixed order: add the namespaces, create the
 * veth pairs, switch off address generation and checksum offload, add the addresses, bring the
 * links up, start the forwarder, wait for carrier and record the interface indices. The first
 * failing step records error_ and stops the rest. The emulator reports through the stats file,
 * which is removed before each request so that its reappearance marks a fresh report.
 */
#include "Namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "TimeRule.h"
#include "testbed/RealtimeGuard.h"

namespace testnet {

using namespace std::chrono_literals;

namespace {

// Namespaces of this project's fixtures: the prefix, then the creating pid.
constexpr const char* kPrefix = "tivra-";
// ip netns keeps one file per named namespace here; removeOrphans scans it and enter opens from
// it.
constexpr const char* kRunDir = "/run/netns/";

// Namespaces named by a process that is gone: it was killed before its
// fixture could remove them.
void removeOrphans()
{
    DIR* dir = opendir(kRunDir);
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> orphans;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(kPrefix, 0) != 0) {
            continue;
        }
        // strtol stops at the first non-digit, so "tivra-1234-0-h" yields 1234; a name with no
        // digits gives 0 and is skipped.
        const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
        // Signal 0 only probes; only ESRCH (no such process) marks an orphan, so a live process of
        // another user (EPERM) keeps its namespaces, and this process's own are never touched.
        if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            orphans.push_back(name);
        }
    }
    // Names are collected first and deleted after closedir, so the directory is not changed while
    // it is being read.
    closedir(dir);
    for (const std::string& name : orphans) {
        testprog::run({"ip", "netns", "del", name});  // another fixture may be quicker
    }
}

// Formats last in hex, matching the bytes linkLocal writes: last 2 gives "fe80::2/64", last 18
// gives "fe80::12/64".
std::string linkLocalText(unsigned last)
{
    char text[32];
    std::snprintf(text, sizeof(text), "fe80::%x/64", last);
    return text;
}

}  // namespace

bool transmitChecksumOff(const char* link)
{
    // The socket only serves as a handle for the ethtool ioctl, which acts on the named interface
    // in the calling thread's namespace, so callers must run this inside it.
    const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    ethtool_value value{};
    value.cmd = ETHTOOL_STXCSUM;
    value.data = 0;
    ifreq ifr{};
    // Copies at most IFNAMSIZ - 1 bytes; the last byte stays zero from the value-initialised ifr,
    // so the name is always terminated.
    std::strncpy(ifr.ifr_name, link, IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&value);
    const bool ok = ioctl(s, SIOCETHTOOL, &ifr) == 0;
    ::close(s);
    return ok;
}

TIVRA::IPAddress linkLocal(unsigned last, uint32_t scope)
{
    TIVRA::IPAddress a;
    a.addr[0] = 0xFE;
    a.addr[1] = 0x80;
    // The high and low bytes of last go into the last two address bytes, so 0x1234 gives
    // fe80::1234 with addr[14] = 0x12 and addr[15] = 0x34.
    a.addr[14] = static_cast<uint8_t>(last >> 8);
    a.addr[15] = static_cast<uint8_t>(last);
    a.ifindex = scope;
    return a;
}

Namespaces::Namespaces() : Namespaces(Options()) {}

Namespaces::Namespaces(const Options& options) : forwarded_(options.forwarded)
{
    // The counter is shared by every fixture in the process and is atomic, so fixtures made at the
    // same time get distinct names; the second fixture of pid 4321 is "tivra-4321-1-h".
    static std::atomic<unsigned> counter{0};
    const std::string base = kPrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
    names[Host] = base + "-h";
    // Without the forwarder the link name stays empty, and setUp and the destructor skip empty
    // names.
    names[Link] = forwarded_ ? base + "-l" : std::string();
    names[Target] = base + "-t";
    statsPath = "/tmp/" + base + ".stats";
    outputPath = "/tmp/" + base + ".out";
    removeOrphans();
    // This guarantees that ok() is false whenever setUp fails, even if no step left a message.
    if (!setUp(options) && error_.empty()) {
        error_ = "setting up the namespaces failed";
    }
}

Namespaces::~Namespaces()
{
    // The emulator is stopped before its namespace is deleted under it.
    forwarder.stop();
    // Deleting a namespace destroys its veth ends, and with them the peers.
    for (const std::string& ns : names) {
        if (!ns.empty()) {
            testprog::run({"ip", "netns", "del", ns});
        }
    }
    if (forwarded_) {
        std::remove(statsPath.c_str());
        std::remove((statsPath + ".tmp").c_str());
        std::remove(outputPath.c_str());
    }
}

bool Namespaces::setUp(const Options& options)
{
    // The link emulator would end at once (testbed/RealtimeGuard.h), its
    // reason lost with its output: said here instead.
    if (forwarded_ && !testbed::realtimeLocked()) {
        error_ = testbed::unlabelledStreamReason("namespaces: the link emulator forwards on the clock");
        return false;
    }
    for (const std::string& ns : names) {
        if (ns.empty()) {
            continue;
        }
        // The first "ip netns add" on a machine makes /run/netns a mount
        // point; two doing that at once may trip each other: try again.
        bool added = false;
        // Up to five attempts, made back to back.
        for (int attempt = 0; attempt < 5 && !added; ++attempt) {
            added = testprog::run({"ip", "netns", "add", ns}) == 0;
        }
        if (!added) {
            error_ = "ip netns add " + ns + " failed";
            return false;
        }
    }
    if (forwarded_) {
        // Each veth pair is created in one namespace with its peer placed straight into the next:
        // host to link, then link to target.
        if (!ip(Host, {"link", "add", kHostLink, "type", "veth", "peer", "name", kLinkHost, "netns", names[Link]})
            || !ip(Link,
                   {"link", "add", kLinkTarget, "type", "veth", "peer", "name", kTargetLink, "netns", names[Target]})) {
            return false;
        }
        // None at all in the link namespace, whose kernel must not talk on
        // the link it carries.
        if (!ip(Link, {"link", "set", kLinkHost, "addrgenmode", "none"})
            || !ip(Link, {"link", "set", kLinkTarget, "addrgenmode", "none"})) {
            return false;
        }
    } else if (!ip(Host, {"link", "add", kHostLink, "type", "veth", "peer", "name", kTargetLink, "netns",
                          names[Target]})) {
        return false;
    }
    // No kernel-made link-local address: the tests' own are the only ones.
    if (!ip(Host, {"link", "set", kHostLink, "addrgenmode", "none"})
        || !ip(Target, {"link", "set", kTargetLink, "addrgenmode", "none"})) {
        return false;
    }
    // The ioctl must run inside each end's own namespace, hence the threads.
    const bool checksums = inHost([] { return transmitChecksumOff(kHostLink); })
        && inTarget([] { return transmitChecksumOff(kTargetLink); });
    if (!checksums) {
        error_ = "transmit checksum offload cannot be switched off";
        return false;
    }
    // The host end gets fe80::1 and the target end fe80::2, which hostAddress and targetAddress(0)
    // return.
    if (!addAddress(Host, 1) || !addAddress(Target, 2)) {
        return false;
    }
    for (const Side side : {Host, Link, Target}) {
        if (!names[side].empty() && !ip(side, {"link", "set", "lo", "up"})) {
            return false;
        }
    }
    // The inner ends come up before the outer ends.
    if (forwarded_
        && (!ip(Link, {"link", "set", kLinkHost, "up"}) || !ip(Link, {"link", "set", kLinkTarget, "up"}))) {
        return false;
    }
    if (!ip(Host, {"link", "set", kHostLink, "up"}) || !ip(Target, {"link", "set", kTargetLink, "up"})) {
        return false;
    }
    // The emulator is started only once every end it listens on is up.
    if (forwarded_ && !startForwarder(options)) {
        return false;
    }
    if (!waitUntilUp()) {
        return false;
    }
    // if_nametoindex resolves names in the calling thread's namespace and returns 0 when the name
    // is unknown, so it runs inside each namespace.
    hostIndex = inHost([] { return if_nametoindex(kHostLink); });
    targetIndex = inTarget([] { return if_nametoindex(kTargetLink); });
    if (hostIndex == 0 || targetIndex == 0) {
        error_ = "the veth ends have no index";
        return false;
    }
    return true;
}

bool Namespaces::startForwarder(const Options& options)
{
    // The old file is removed, so only this emulator's own write can satisfy the wait below.
    std::remove(statsPath.c_str());
    std::vector<std::string> argv{testprog::linkEmulator(), "--a", kLinkHost, "--b", kLinkTarget,
                                  "--seed", std::to_string(options.seed), "--stats", statsPath};
    if (options.onlyUdp) {
        argv.push_back("--only-udp");
    }
    argv.insert(argv.end(), options.rules.begin(), options.rules.end());
    std::vector<std::string> full{"ip", "netns", "exec", name(Link)};
    full.insert(full.end(), argv.begin(), argv.end());
    // If open fails, out is -1 and spawn sends the emulator's output to /dev/null.
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    forwarder = Program(testprog::spawn(full, out));
    if (out >= 0) {
        ::close(out);
    }
    // The emulator writes its stats once it listens on both interfaces.
    const bool listening = timerule::waitFor(
        [&] { return access(statsPath.c_str(), F_OK) == 0 || forwarder.wait(std::chrono::milliseconds(0)); }, 10s);
    if (!listening || access(statsPath.c_str(), F_OK) != 0) {
        error_ = "the link emulator did not start: " + testprog::joined(argv);
        return false;
    }
    return true;
}

// A veth end that was just set up drops what it is given (its queue is not
// attached yet) until the kernel has taken note of the carrier, which it may
// put off for up to a second: the neighbour solicitation in front of the
// first datagram would be lost and resent a second later.
bool Namespaces::waitUntilUp()
{
    std::vector<std::pair<Side, const char*>> links{{Host, kHostLink}, {Target, kTargetLink}};
    if (forwarded_) {
        // With the forwarder, both ends in the link namespace must show carrier too.
        links.insert(links.end(), {{Link, kLinkHost}, {Link, kLinkTarget}});
    }
    for (const auto& [side, link] : links) {
        const std::vector<std::string> argv{"ip", "-n", name(side), "-o", "link", "show", "dev", link};
        std::string output;
        // "-o" puts each link on one line, where the operational state appears as " state UP ".
        const bool up = timerule::waitFor(
            [&] { return testprog::run(argv, &output) == 0 && output.find(" state UP ") != std::string::npos; }, 10s);
        if (!up) {
            error_ = testprog::joined(argv) + " never shows state UP: " + output;
            return false;
        }
    }
    return true;
}

std::optional<Namespaces::Counters> Namespaces::readStats(bool fresh)
{
    // When fresh, the caller has just removed the file and asked for a new one, so this waits up
    // to 10 s for it to appear.
    if (fresh && !timerule::waitFor([&] { return access(statsPath.c_str(), F_OK) == 0; }, 10s)) {
        return std::nullopt;
    }
    std::ifstream in(statsPath);
    std::string line;
    std::optional<linkemu::Counters> ab;
    std::optional<linkemu::Counters> ba;
    // Lines other than "ab " and "ba " are ignored, and the last line of each kind wins; both
    // directions are needed for a result.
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

std::optional<Namespaces::Counters> Namespaces::counters()
{
    // wait(0) returning a value means the emulator has already exited and cannot answer.
    if (!forwarder.started() || forwarder.wait(std::chrono::milliseconds(0))) {
        return std::nullopt;
    }
    // The file is removed first, so readStats waits for the answer to this SIGUSR1 instead of
    // reading an older report.
    std::remove(statsPath.c_str());
    kill(forwarder.pid(), SIGUSR1);
    return readStats(true);
}

std::optional<Namespaces::Counters> Namespaces::stopLink()
{
    if (!forwarder.started() || forwarder.wait(std::chrono::milliseconds(0))) {
        return std::nullopt;
    }
    std::remove(statsPath.c_str());
    kill(forwarder.pid(), SIGTERM);
    // Only an exit with status 0 within 10 s counts; the file is then read once, without waiting,
    // because the process is gone.
    const std::optional<int> status = forwarder.wait(std::chrono::seconds(10));
    if (!status || *status != 0) {
        return std::nullopt;
    }
    return readStats(false);
}

std::string Namespaces::forwarderOutput() const
{
    std::ifstream in(outputPath);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Namespaces::enter(const std::string& ns)
{
    const std::string path = kRunDir + ns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
        return false;
    }
    // setns moves only the calling thread, which is why in() runs f on a fresh thread.
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    if (!entered) {
        ADD_FAILURE() << "setns " << path << ": " << std::strerror(errno);
    }
    ::close(fd);
    return entered;
}

bool Namespaces::ip(Side side, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip", "-n", name(side)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    if (testprog::run(argv, &output) != 0) {
        // Each failure overwrites error_, so it holds the most recent failing command and its
        // output.
        error_ = testprog::joined(argv) + ": " + output;
        return false;
    }
    return true;
}

bool Namespaces::addAddress(Side side, unsigned last)
{
    // "replace" lets linkUp add the address again without failing if it is already there; "nodad"
    // makes it usable at once.
    return ip(side, {"addr", "replace", linkLocalText(last), "dev", side == Host ? kHostLink : kTargetLink, "nodad"});
}

TIVRA::IPAddress Namespaces::hostAddress() const
{
    return linkLocal(1, hostIndex);
}

TIVRA::IPAddress Namespaces::targetAddress(unsigned n) const
{
    // n = 3 gives fe80::5, scoped to the target end's index.
    return linkLocal(2 + n, targetIndex);
}

TIVRA::IPAddress Namespaces::targetAddressFromHost(unsigned n) const
{
    return linkLocal(2 + n, hostIndex);
}

bool Namespaces::addTargetAddress(unsigned n)
{
    return addAddress(Target, 2 + n);
}

bool Namespaces::knowNeighbours()
{
    auto linkAddress = [&](Side side, const char* link) {
        std::string output;
        if (testprog::run({"ip", "-n", name(side), "-o", "link", "show", "dev", link}, &output) != 0) {
            return std::string{};
        }
        // 11 is the length of "link/ether ", and 17 is the length of a MAC written as six
        // colon-separated hex pairs.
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
        // Strips the "/64" prefix length, which neighbour entries do not take.
        return text.substr(0, text.find('/'));
    };
    // Only fe80::1 and fe80::2 get permanent entries; addresses added by addTargetAddress still go
    // through neighbour discovery.
    return ip(Host, {"neigh", "replace", address(2), "lladdr", targetMac, "dev", kHostLink, "nud", "permanent"})
        && ip(Target, {"neigh", "replace", address(1), "lladdr", hostMac, "dev", kTargetLink, "nud", "permanent"});
}

bool Namespaces::linkDown()
{
    return ip(Host, {"link", "set", kHostLink, "down"});
}

bool Namespaces::linkUp()
{
    // The address is added again because taking the end down dropped it, then this waits for
    // carrier as setUp did.
    return ip(Host, {"link", "set", kHostLink, "up"}) && addAddress(Host, 1) && waitUntilUp();
}

Program Namespaces::start(Side side, const std::vector<std::string>& argv) const
{
    std::vector<std::string> full{"ip", "netns", "exec", name(side)};
    full.insert(full.end(), argv.begin(), argv.end());
    // An output fd of -1 sends the program's output to /dev/null.
    return Program(testprog::spawn(full, -1));
}

Program Namespaces::start(Side side, const std::vector<std::string>& argv, const std::string& outputFile) const
{
    // O_APPEND keeps each program's output at the end of the file; if open fails, a default
    // Program is returned without spawning anything.
    const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Program();
    }
    std::vector<std::string> full{"ip", "netns", "exec", name(side)};
    full.insert(full.end(), argv.begin(), argv.end());
    Program started(testprog::spawn(full, fd));
    ::close(fd);
    return started;
}

int Namespaces::run(Side side, const std::vector<std::string>& argv, std::string* output) const
{
    std::vector<std::string> full{"ip", "netns", "exec", name(side)};
    full.insert(full.end(), argv.begin(), argv.end());
    return testprog::run(full, output);
}

}  // namespace testnet
