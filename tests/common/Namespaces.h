// Network namespaces of a test's own, "host" and "target", with static
// link-local addresses, so that tests can use the multicast search, fixed
// ports and link failures without touching the machine's network or each
// other (names carry the pid and a counter). The two are joined by one veth
// pair, or, when the options ask for the forwarder, by two pairs with a
// third namespace, "link", between them, where the link emulator forwards
// every frame through the rules it was started with (loss, bursts,
// reordering, duplication, delay).
//
// Everything is removed by the destructor, however the test ends; a process
// killed before that leaves its namespaces behind, and the next fixture of
// any test program removes those of dead processes.
//
// The network namespace belongs to a thread: inHost / inTarget run a function
// on a fresh thread that has entered the namespace. Sockets stay in the
// namespace they were made in, and threads started from inside inherit it,
// so an object opened there may be used from any thread afterwards (but a
// lookup of interface names or addresses must run inside).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Programs.h"
#include "foundation/IPAddress.h"
#include "testbed/linkemu/LinkRules.h"

namespace testnet {

using testprog::Program;

class Namespaces {
public:
    enum Side { Host, Link, Target };

    // Interface names are the same in every fixture: each namespace has its own.
    static constexpr const char* kHostLink = "qhost0";
    static constexpr const char* kLinkHost = "qlinkh0";    // in the link namespace, the host's peer
    static constexpr const char* kLinkTarget = "qlinkt0";  // in the link namespace, the target's peer
    static constexpr const char* kTargetLink = "qtarget0";

    struct Options {
        // The link emulator between host and target; without it one veth
        // pair joins them.
        bool forwarded = false;
        // Its rules, "[ab:|ba:]key=value"; ab is host to target.
        std::vector<std::string> rules;
        uint64_t seed = 1;
        // Rules apply to UDP frames only; neighbour discovery and the rest
        // pass untouched, so a test's datagrams alone draw from the seed.
        bool onlyUdp = false;
    };
    // The link emulator between them with these rules.
    static Options forwarding(std::vector<std::string> rules = {}, uint64_t seed = 1, bool onlyUdp = false)
    {
        return Options{true, std::move(rules), seed, onlyUdp};
    }

    // What the link emulator counted each way.
    struct Counters {
        linkemu::Counters toTarget;
        linkemu::Counters toHost;
    };

    // Builds the namespaces; ok() tells whether it worked, error() why not.
    Namespaces();
    explicit Namespaces(const Options& options);
    ~Namespaces();
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    bool forwarded() const { return forwarded_; }
    const std::string& name(Side side) const { return names[side]; }
    // Interface index of the end veth on the host or target side, in its own namespace.
    uint32_t linkIndex(Side side) const { return side == Host ? hostIndex : targetIndex; }

    // fe80::1 on the host end, with the host end's index as scope.
    TIVRA::IPAddress hostAddress() const;
    // fe80::(2 + n) on the target end. Scope: the target end's index, as
    // targets inside see themselves; targetAddressFromHost gives the host's
    // view (the host end's index), which is how answers arrive at the host.
    TIVRA::IPAddress targetAddress(unsigned n = 0) const;
    TIVRA::IPAddress targetAddressFromHost(unsigned n = 0) const;
    // Adds fe80::(2 + n) to the target end (n = 0 is there from the start),
    // usable at once (no duplicate address detection).
    bool addTargetAddress(unsigned n);
    // Each end knows the other's link address for good, so no datagram
    // waits on neighbour discovery: the kernel sends what it queued meanwhile
    // in a burst that a datagram sent at the same moment can overtake.
    bool knowNeighbours();

    // Takes the host end down (the kernel drops its link-local address with
    // it): sends on it fail with ENETUNREACH or EADDRNOTAVAIL.
    bool linkDown();
    // Up again with its address, once every end carries traffic.
    bool linkUp();

    // The link emulator's counters now (it is asked by SIGUSR1), or nothing.
    std::optional<Counters> counters();
    // Stops the link emulator (SIGTERM) and returns its last counters, once
    // it exited with 0.
    std::optional<Counters> stopLink();
    // What the link emulator wrote, for a failing test to print.
    std::string forwarderOutput() const;

    // Runs f on a thread inside the namespace and returns its result (a
    // default value, with a test failure, when the namespace cannot be entered).
    template <typename F>
    auto in(Side side, F&& f) -> std::invoke_result_t<F&>
    {
        using R = std::invoke_result_t<F&>;
        const std::string ns = name(side);
        if constexpr (std::is_void_v<R>) {
            std::thread([&] {
                if (enter(ns)) {
                    f();
                }
            }).join();
        } else {
            std::optional<R> result;
            std::thread([&] {
                if (enter(ns)) {
                    result.emplace(f());
                }
            }).join();
            return result ? std::move(*result) : R{};
        }
    }
    template <typename F>
    auto inHost(F&& f)
    {
        return in(Host, std::forward<F>(f));
    }
    template <typename F>
    auto inTarget(F&& f)
    {
        return in(Target, std::forward<F>(f));
    }

    // Starts a program in the namespace (ip netns exec), or runs it there and
    // waits for its exit status.
    Program start(Side side, const std::vector<std::string>& argv) const;
    // The same with its output and errors appended to a file, which the test
    // follows and prints on failure.
    Program start(Side side, const std::vector<std::string>& argv, const std::string& outputFile) const;
    int run(Side side, const std::vector<std::string>& argv, std::string* output = nullptr) const;

    // Moves the calling thread into the named namespace; a test failure if not.
    static bool enter(const std::string& ns);

private:
    bool ip(Side side, const std::vector<std::string>& args);
    bool addAddress(Side side, unsigned last);
    bool setUp(const Options& options);
    bool startForwarder(const Options& options);
    bool waitUntilUp();
    std::optional<Counters> readStats(bool fresh);

    bool forwarded_ = false;
    std::string names[3];
    std::string statsPath;
    std::string outputPath;
    Program forwarder;
    uint32_t hostIndex = 0;
    uint32_t targetIndex = 0;
    std::string error_;
};

// Transmit checksum offload off: a veth end otherwise hands its peer UDP
// datagrams whose checksum field holds only the pseudo-header sum, which a
// socket accepts but a program that forwards the captured bytes does not.
bool transmitChecksumOff(const char* link);
// fe80::last, with its scope.
TIVRA::IPAddress linkLocal(unsigned last, uint32_t scope);

}  // namespace testnet
