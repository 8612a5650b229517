// The link emulator: the fate of frames on one direction, and the program
// between a host and a target namespace, where datagrams with sequence
// numbers show what it did to them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "Namespaces.h"
#include "TimeRule.h"
#include "testbed/linkemu/LinkRules.h"

namespace {

using linkemu::Clock;
using linkemu::Direction;
using linkemu::Frame;
using linkemu::LinkRules;
using linkemu::Rules;
using testnet::Namespaces;

// ---- one direction, on a clock of the test's own ------------------------

Frame numbered(uint32_t n)
{
    // Packs n big-endian into four bytes, so 258 becomes {0, 0, 1, 2}; the same layout is what
    // sendNumbered puts at the front of each datagram.
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

uint32_t numberOf(const Frame& f)
{
    // Reads only the first four bytes, so a longer frame (the 32-byte datagrams sent below) still
    // yields its number; the frame must hold at least four bytes.
    return (uint32_t{f[0]} << 24) | (uint32_t{f[1]} << 16) | (uint32_t{f[2]} << 8) | f[3];
}

// Feeds count frames, one every step, and collects what leaves, in order.
std::vector<uint32_t> pass(Direction& d, uint32_t count, std::chrono::microseconds step = std::chrono::microseconds(100))
{
    // Numbers in the order they left the direction, including copies, so callers can check order,
    // duplicates and reordering.
    std::vector<uint32_t> out;
    // The clock starts at Clock's epoch and moves only by step or to a due time, so a run depends
    // on the rules, seed and step and not on wall time.
    Clock::time_point now{};
    // Runs after every arrival as well as at the end, so frames due at once leave interleaved with
    // later arrivals, as they would on a live link.
    auto collect = [&] {
        for (const Frame& f : d.take(now)) {
            out.push_back(numberOf(f));
        }
    };
    for (uint32_t i = 0; i < count; ++i) {
        d.arrive(numbered(i), now);
        collect();
        now += step;
    }
    // Drains what is still held or delayed by jumping the clock to each due time until nextDue has
    // none; max keeps the clock from going back when a due time already lies in the past. With
    // count 0 this only drains frames that arrived earlier.
    while (const auto due = d.nextDue()) {
        now = std::max(now, *due);
        collect();
    }
    return out;
}

// Numbers of 0..count-1 that never arrived, in ascending order; copies in got count once and
// numbers at or above count are ignored.
std::vector<uint32_t> missing(const std::vector<uint32_t>& got, uint32_t count)
{
    const std::set<uint32_t> have(got.begin(), got.end());
    std::vector<uint32_t> gone;
    for (uint32_t i = 0; i < count; ++i) {
        if (have.count(i) == 0) {
            gone.push_back(i);
        }
    }
    return gone;
}

// Lengths of the runs of consecutive numbers.
std::vector<size_t> runs(const std::vector<uint32_t>& sorted)
{
    // The input must be sorted. Any step other than plus one starts a new run, so {2, 3, 4, 9, 10}
    // gives {3, 2} and a repeated number also starts one; empty input gives no runs.
    std::vector<size_t> lengths;
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i == 0 || sorted[i] != sorted[i - 1] + 1) {
            lengths.push_back(0);
        }
        // back() exists because the first element always opens a run.
        ++lengths.back();
    }
    return lengths;
}

TEST(LinkDirection, NoRulesPassesEveryFrameAtOnceInOrder)
{
    // Default Rules impair nothing: both frames leave on one take at the instant they arrived, in
    // order, none counted as delayed, and nothing stays due.
    Direction d(Rules{}, 7);
    Clock::time_point now{};
    d.arrive(numbered(1), now);
    d.arrive(numbered(2), now);
    const std::vector<Frame> out = d.take(now);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(numberOf(out[0]), 1u);
    EXPECT_EQ(numberOf(out[1]), 2u);
    EXPECT_FALSE(d.nextDue());
    EXPECT_EQ(d.counters().forwarded, 2u);
    EXPECT_EQ(d.counters().delayed, 0u);
}

TEST(LinkDirection, SeededLossRepeatsAndDependsOnTheSeed)
{
    // Same rules and seed must lose the same frames, seed 43 other ones; 5 percent of 2000 is 100,
    // so 60 to 140 is accepted.
    Rules r;
    r.lossPercent = 5;
    Direction first(r, 42);
    Direction again(r, 42);
    Direction other(r, 43);
    const auto a = missing(pass(first, 2000), 2000);
    EXPECT_EQ(a, missing(pass(again, 2000), 2000));
    EXPECT_NE(a, missing(pass(other, 2000), 2000));
    // The dropped counter must equal the frames absent at the output: every drop is counted and
    // nothing else vanishes.
    EXPECT_EQ(a.size(), first.counters().dropped);
    EXPECT_GT(a.size(), 60u);
    EXPECT_LT(a.size(), 140u);
}

TEST(LinkDirection, UnimpairedFramesDoNotShiftTheDraws)
{
    Rules r;
    r.lossPercent = 20;
    Direction plain(r, 5);
    Direction mixed(r, 5);
    std::vector<uint32_t> lostPlain;
    std::vector<uint32_t> lostMixed;
    for (uint32_t i = 0; i < 200; ++i) {
        plain.arrive(numbered(i), Clock::time_point{});
        // Frames passed with false are unimpaired and must not take a draw: mixed interleaves 200
        // of them, numbered from 1000, yet must lose exactly the frames of 0..199 that plain
        // loses.
        mixed.arrive(numbered(1000 + i), Clock::time_point{}, false);
        mixed.arrive(numbered(i), Clock::time_point{});
    }
    // A count of 0 feeds nothing and only drains what plain already holds.
    const auto a = missing(pass(plain, 0), 200);
    std::vector<uint32_t> got;
    // One take at the epoch collects everything, since loss alone holds nothing back.
    for (const Frame& f : mixed.take(Clock::time_point{})) {
        got.push_back(numberOf(f));
    }
    // Every one of the 200 unimpaired frames must pass despite 20 percent loss.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](uint32_t n) { return n >= 1000; }), 200);
    EXPECT_EQ(a, missing(got, 200));
}

TEST(LinkDirection, BurstsDropWholeRuns)
{
    Rules r;
    // Each burst drops four frames in a row; bursts can touch, so a run of 8 is allowed and only
    // lengths that are multiples of four are required.
    r.burstLength = 4;
    r.burstPercent = 3;
    Direction d(r, 9);
    const auto gone = missing(pass(d, 3000), 3000);
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(gone.size(), d.counters().dropped);
    for (const size_t length : runs(gone)) {
        EXPECT_EQ(length % 4, 0u) << "a run of " << length;
    }
}

TEST(LinkDirection, DuplicatesFollowTheirFrame)
{
    Rules r;
    // About 100 copies are expected from 1000 frames. The size must be 1000 plus the counted
    // copies, and a non-strict sort requires each copy to leave before any higher frame.
    r.duplicatePercent = 10;
    Direction d(r, 3);
    const auto out = pass(d, 1000);
    EXPECT_EQ(out.size(), 1000 + d.counters().duplicated);
    EXPECT_GT(d.counters().duplicated, 50u);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
}

TEST(LinkDirection, ReorderingSendsAHeldFrameAfterTheNext)
{
    Rules r;
    // A fall in the output marks a held frame sent after its follower; it must be exactly one
    // below the frame before it, as in 4, 6, 5, 7.
    r.reorderPercent = 10;
    Direction d(r, 11);
    const auto out = pass(d, 1000);
    ASSERT_EQ(out.size(), 1000u);
    size_t swapped = 0;
    for (size_t i = 1; i < out.size(); ++i) {
        if (out[i] < out[i - 1]) {
            ++swapped;
            EXPECT_EQ(out[i] + 1, out[i - 1]) << "held back by more than one frame";
        }
    }
    // Each observed swap must match one count of reordered, with about 100 expected from 10
    // percent.
    EXPECT_EQ(swapped, d.counters().reordered);
    EXPECT_GT(swapped, 50u);
}

TEST(LinkDirection, AHeldFrameWithNoFollowerGoesAfterItsHold)
{
    Rules r;
    // At 100 percent the only frame is held; with no follower it leaves once reorderHoldUs passes,
    // not at 2999 us, and since it overtook nothing reordered stays 0.
    r.reorderPercent = 100;
    r.reorderHoldUs = 3000;
    Direction d(r, 1);
    Clock::time_point now{};
    d.arrive(numbered(0), now);
    EXPECT_TRUE(d.take(now).empty());
    EXPECT_TRUE(d.take(now + std::chrono::microseconds(2999)).empty());
    EXPECT_EQ(d.take(now + std::chrono::microseconds(3000)).size(), 1u);
    EXPECT_EQ(d.counters().reordered, 0u);
}

TEST(LinkDirection, OnlyAnImpairedFrameReleasesAHeldOne)
{
    Rules r;
    // Frame 0 is held; the unimpaired 7 passes straight by without freeing it, and the impaired 1
    // goes out ahead of it, giving 7, 1, 0 and one reordering.
    r.reorderPercent = 100;
    Direction d(r, 1);
    const Clock::time_point now{};
    d.arrive(numbered(0), now);
    d.arrive(numbered(7), now, false);
    d.arrive(numbered(1), now);
    std::vector<uint32_t> out;
    for (const Frame& f : d.take(now)) {
        out.push_back(numberOf(f));
    }
    EXPECT_EQ(out, (std::vector<uint32_t>{7, 1, 0}));
    EXPECT_EQ(d.counters().reordered, 1u);
}

TEST(LinkDirection, DelayWithJitterKeepsTheOrder)
{
    Rules r;
    // Delay less jitter gives the 3000 us floor checked below.
    r.delayUs = 5000;
    r.jitterUs = 2000;
    Direction d(r, 4);
    Clock::time_point now{};
    d.arrive(numbered(0), now);
    // Nothing before the least delay.
    EXPECT_TRUE(d.take(now + std::chrono::microseconds(2999)).empty());
    // pass numbers its frames from 0 as well, so two frames carry 0: 1001 frames leave, all
    // counted as delayed, and order is checked from the second output on.
    const auto out = pass(d, 1000);
    EXPECT_EQ(out.size(), 1001u);
    EXPECT_TRUE(std::is_sorted(out.begin() + 1, out.end()));
    EXPECT_EQ(d.counters().delayed, 1001u);
}

// ---- the program between namespaces --------------------------------------

constexpr uint16_t kPort = 40123;

// The interface index goes into the scope id, which link-local and multicast destinations need;
// the port is put in network byte order.
sockaddr_in6 socketAddress(const TIVRA::IPAddress& a, uint16_t port)
{
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    std::memcpy(&s.sin6_addr, a.addr, 16);
    s.sin6_scope_id = a.ifindex;
    s.sin6_port = htons(port);
    return s;
}

// A UDP socket on port kPort of every address of its namespace, which
// collects the numbers of the datagrams it gets on a thread of its own.
class Collector {
public:
    // The reader thread starts here and uses the other members; reader is declared last, so fd,
    // stop, mutex and numbers exist before it runs.
    explicit Collector(int fd) : fd(fd), reader([this] { read(); }) {}
    ~Collector()
    {
        // The reader polls with a 20 ms timeout, so it sees stop within about that time and join
        // returns; fd is closed only after, so the thread never reads a closed descriptor.
        stop = true;
        reader.join();
        ::close(fd);
    }

    static int open()
    {
        // Made in whatever namespace the caller runs it in; the tests call it through inTarget or
        // inHost.
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A 4 MiB receive buffer, forced with SO_RCVBUFFORCE past the usual limit, so a run of
        // datagrams is not lost in the socket; the result is not checked.
        const int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        const sockaddr_in6 any = socketAddress(TIVRA::IPAddress{}, kPort);
        // On bind failure the socket is closed and -1 returned, which ok() reports.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    bool ok() const { return fd >= 0; }
    // Returns a copy taken under the lock, so the caller can use it while the reader keeps
    // appending.
    std::vector<uint32_t> got()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers.size();
    }

private:
    void read()
    {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // Timeouts and poll errors both loop back to the stop check.
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            uint8_t bytes[64];
            // Datagrams shorter than four bytes are ignored; longer ones are cut to 64 bytes and
            // only the first four are read.
            if (::recv(fd, bytes, sizeof(bytes), 0) >= 4) {
                std::lock_guard<std::mutex> lock(mutex);
                numbers.push_back(numberOf(Frame(bytes, bytes + 4)));
            }
        }
    }

    int fd;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<uint32_t> numbers;
    std::thread reader;
};

// Multicast not looped back: what a collector beside it gets came over the link.
int openSender()
{
    // Failure is not checked here; -1 comes back and Ends::ok or the caller's check catches it.
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off));
    return fd;
}

// Sends numbers 0..count-1; paced so that neither the veth backlog nor a
// receive buffer overflows, which would be loss the rules did not make.
bool sendNumbered(int fd, const TIVRA::IPAddress& to, uint32_t count)
{
    const sockaddr_in6 dest = socketAddress(to, kPort);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t bytes[32] = {};
        const Frame n = numbered(i);
        std::copy(n.begin(), n.end(), bytes);
        // A short or failed send ends the run with false; the link-down test relies on this to see
        // the host end down.
        if (::sendto(fd, bytes, sizeof(bytes), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof(dest)) != sizeof(bytes)) {
            return false;
        }
        // 200 us between datagrams, so 1000 of them take at least 0.2 s.
        timerule::sleepFor(std::chrono::microseconds(200));
    }
    return true;
}

// Builds ff02::1, the link-local all-nodes group, scoped to the given interface index.
TIVRA::IPAddress allNodes(uint32_t scope)
{
    TIVRA::IPAddress a;
    a.addr[0] = 0xFF;
    a.addr[1] = 0x02;
    a.addr[15] = 1;
    a.ifindex = scope;
    return a;
}

// A collector at each end of the link and a sender beside it.
struct Ends {
    // Members are built in declaration order: target and host collectors, then the host and target
    // senders, then the host's address.
    explicit Ends(Namespaces& link)
        : target(link.inTarget([] { return Collector::open(); })),
          host(link.inHost([] { return Collector::open(); })),
          fromHost(link.inHost([] { return openSender(); })),
          fromTarget(link.inTarget([] { return openSender(); })),
          hostSeenFromTarget(link.hostAddress())
    {
        // The target's view of the host: fe80::1 on the target end.
        hostSeenFromTarget.ifindex = link.linkIndex(Namespaces::Target);
    }
    ~Ends()
    {
        // Only the senders are closed here; each Collector closes its own descriptor in its
        // destructor, which runs after this body.
        for (const int fd : {fromHost, fromTarget}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Not copyable, since the destructor closes the senders.
    Ends(const Ends&) = delete;
    Ends& operator=(const Ends&) = delete;
    bool ok() const { return target.ok() && host.ok() && fromHost >= 0 && fromTarget >= 0; }

    Collector target;
    Collector host;
    const int fromHost;
    const int fromTarget;
    TIVRA::IPAddress hostSeenFromTarget;
};

// What the link emulator counted, printed when the test has failed: the
// namespaces' fixture sends its output nowhere, its counters say what it did.
class LinkReport {
public:
    explicit LinkReport(Namespaces& link) : link(link) {}
    ~LinkReport()
    {
        // Prints only when the current test already has a failure.
        if (!::testing::Test::HasFailure()) {
            return;
        }
        const std::optional<Namespaces::Counters> c = link.counters();
        // The string built in the conditional lives until printf returns, so c_str stays valid.
        std::printf("---- the link emulator counted: %s\n",
                    c ? ("host to target " + linkemu::formatCounters(c->toTarget) + ", target to host "
                         + linkemu::formatCounters(c->toHost))
                            .c_str()
                      : "nothing (it has ended)");
        std::fflush(stdout);
    }

private:
    Namespaces& link;
};

// Sends count numbered datagrams host to target and waits until each one
// has arrived or been dropped by the forwarder.
struct Crossing {
    // Numbers in arrival order, copies included.
    std::vector<uint32_t> got;
    // The last counters seen while waiting.
    Namespaces::Counters counters;
};

// With expectedCopies 0 the emulator's own duplicated counter gives how many extra datagrams to
// wait for.
Crossing crossToTarget(Namespaces& link, uint32_t count, uint32_t expectedCopies = 0)
{
    Crossing result;
    // A failure here is reported, but the crossing still goes on.
    EXPECT_TRUE(link.knowNeighbours()) << link.error();
    const int in = link.inTarget([] { return Collector::open(); });
    const int out = link.inHost([] { return openSender(); });
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    // The EXPECTs above already mark the failure; an empty result comes back.
    if (in < 0 || out < 0) {
        return result;
    }
    Collector collector(in);
    EXPECT_TRUE(sendNumbered(out, link.targetAddressFromHost(), count));
    ::close(out);
    EXPECT_TRUE(timerule::waitFor([&] {
        const auto c = link.counters();
        if (!c) {
            return false;
        }
        result.counters = *c;
        const uint64_t copies = expectedCopies ? expectedCopies : c->toTarget.duplicated;
        // Done when arrivals plus drops reach count plus copies: 1000 sent with 48 dropped and no
        // copies waits for 952 arrivals; >= keeps extra arrivals from stalling the wait.
        return collector.count() + c->toTarget.dropped >= count + copies;
    })) << "arrived " << collector.count() << " of " << count;
    result.got = collector.got();
    return result;
}

TEST(LinkEmulator, UnicastAndMulticastPassBothWays)
{
    Namespaces link(Namespaces::forwarding());
    LinkReport report(link);
    ASSERT_TRUE(link.ok()) << link.error();
    Ends ends(link);
    ASSERT_TRUE(ends.ok());
    ASSERT_TRUE(sendNumbered(ends.fromHost, link.targetAddressFromHost(), 3));
    ASSERT_TRUE(sendNumbered(ends.fromTarget, ends.hostSeenFromTarget, 3));
    // Three unicast datagrams each way; both collectors must reach 3.
    ASSERT_TRUE(timerule::waitFor([&] { return ends.target.count() == 3 && ends.host.count() == 3; }))
        << "unicast: target got " << ends.target.count() << ", host got " << ends.host.count();

    // Two datagrams to all nodes on each end's link index; loop-back is off, so each collector
    // reaching 5 got them over the link.
    ASSERT_TRUE(sendNumbered(ends.fromHost, allNodes(link.linkIndex(Namespaces::Host)), 2));
    ASSERT_TRUE(sendNumbered(ends.fromTarget, allNodes(link.linkIndex(Namespaces::Target)), 2));
    ASSERT_TRUE(timerule::waitFor([&] { return ends.target.count() == 5 && ends.host.count() == 5; }))
        << "multicast: target got " << ends.target.count() << ", host got " << ends.host.count();

    // Ends the emulator; counters come back only if it exited with 0.
    const auto counters = link.stopLink();
    ASSERT_TRUE(counters) << "the emulator did not exit with 0";
    for (const linkemu::Counters& c : {counters->toTarget, counters->toHost}) {
        // Five datagrams and at least the neighbour discovery around them.
        EXPECT_GT(c.seen, 5u);
        // With no rules, everything seen in either direction is forwarded, none dropped or in
        // error.
        EXPECT_EQ(c.forwarded, c.seen);
        EXPECT_EQ(c.dropped, 0u);
        EXPECT_EQ(c.errors, 0u);
    }
}

TEST(LinkEmulator, SeededLossDropsWhatItCountsAndRepeats)
{
    constexpr uint32_t kCount = 1000;
    // One set of options and seed for both runs, so the second must lose exactly what the first
    // lost.
    const Namespaces::Options options = Namespaces::forwarding({"loss=5"}, 2026, true);
    std::vector<uint32_t> firstLost;
    for (int run = 0; run < 2; ++run) {
        Namespaces link(options);
        LinkReport report(link);
        ASSERT_TRUE(link.ok()) << link.error();
        const Crossing c = crossToTarget(link, kCount);
        const auto lost = missing(c.got, kCount);
        EXPECT_EQ(c.got.size(), kCount - c.counters.toTarget.dropped);
        EXPECT_EQ(lost.size(), c.counters.toTarget.dropped);
        // 5 percent of 1000 is 50; 20 to 90 is accepted.
        EXPECT_GT(lost.size(), 20u);
        EXPECT_LT(lost.size(), 90u);
        if (run == 0) {
            firstLost = lost;
        } else {
            EXPECT_EQ(lost, firstLost) << "the same seed dropped other datagrams";
        }
    }
}

TEST(LinkEmulator, ARuleForOneDirectionLeavesTheOther)
{
    // The ba rule must drop all 20 datagrams toward the host while the 20 toward the target all
    // pass.
    Namespaces link(Namespaces::forwarding({"ba:loss=100"}, 1, true));
    LinkReport report(link);
    ASSERT_TRUE(link.ok()) << link.error();
    Ends ends(link);
    ASSERT_TRUE(ends.ok());
    ASSERT_TRUE(sendNumbered(ends.fromHost, link.targetAddressFromHost(), 20));
    ASSERT_TRUE(sendNumbered(ends.fromTarget, ends.hostSeenFromTarget, 20));
    // Waits on the drop counter as well, so the 20 drops have happened before the host is checked
    // for nothing.
    EXPECT_TRUE(timerule::waitFor([&] {
        const auto c = link.counters();
        return c && c->toHost.dropped == 20 && ends.target.count() == 20;
    })) << "target got " << ends.target.count();
    EXPECT_EQ(ends.host.count(), 0u);
    const auto c = link.stopLink();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->toTarget.dropped, 0u);
    EXPECT_EQ(c->toHost.dropped, 20u);
}

TEST(LinkEmulator, DuplicationDeliversCopies)
{
    constexpr uint32_t kCount = 300;
    Namespaces link(Namespaces::forwarding({"ab:duplicate=10"}, 3, true));
    LinkReport report(link);
    ASSERT_TRUE(link.ok()) << link.error();
    const Crossing c = crossToTarget(link, kCount);
    // Counts how often each number arrived. Every number must appear, those seen twice must equal
    // the duplicated counter, and the total must be 300 plus that counter; together these leave no
    // room for a third copy.
    std::map<uint32_t, int> times;
    for (const uint32_t n : c.got) {
        ++times[n];
    }
    EXPECT_EQ(times.size(), kCount);
    const auto twice = std::count_if(times.begin(), times.end(), [](const auto& t) { return t.second == 2; });
    EXPECT_GT(twice, 0);
    EXPECT_EQ(static_cast<uint64_t>(twice), c.counters.toTarget.duplicated);
    EXPECT_EQ(c.got.size(), kCount + c.counters.toTarget.duplicated);
}

TEST(LinkEmulator, ReorderingDeliversOutOfOrder)
{
    constexpr uint32_t kCount = 300;
    Namespaces link(Namespaces::forwarding({"reorder=10"}, 5, true));
    LinkReport report(link);
    ASSERT_TRUE(link.ok()) << link.error();
    const Crossing c = crossToTarget(link, kCount);
    ASSERT_EQ(c.got.size(), kCount);
    // A datagram is late if it arrives below the highest number seen before it: 0, 2, 1, 3 makes 1
    // late. The count must equal reordered.
    size_t late = 0;
    uint32_t highest = 0;
    for (size_t i = 0; i < c.got.size(); ++i) {
        if (i > 0 && c.got[i] < highest) {
            ++late;
        }
        highest = std::max(highest, c.got[i]);
    }
    EXPECT_GT(late, 0u);
    EXPECT_EQ(late, c.counters.toTarget.reordered);
}

TEST(LinkEmulator, BurstsDropRunsOfN)
{
    constexpr uint32_t kCount = 600;
    // Lost numbers must fall in runs whose lengths are multiples of three.
    Namespaces link(Namespaces::forwarding({"burst=3@2"}, 8, true));
    LinkReport report(link);
    ASSERT_TRUE(link.ok()) << link.error();
    const Crossing c = crossToTarget(link, kCount);
    const auto lost = missing(c.got, kCount);
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost.size(), c.counters.toTarget.dropped);
    for (const size_t length : runs(lost)) {
        EXPECT_EQ(length % 3, 0u) << "a run of " << length;
    }
}

TEST(LinkEmulator, DelayKeepsEveryFrameInOrder)
{
    constexpr uint32_t kCount = 200;
    // All 200 must arrive in order, and delayed must equal every frame seen, the 200 and any other
    // traffic.
    Namespaces link(Namespaces::forwarding({"delay=5+-2"}, 6, false));
    LinkReport report(link);
    ASSERT_TRUE(link.ok()) << link.error();
    const Crossing c = crossToTarget(link, kCount);
    ASSERT_EQ(c.got.size(), kCount);
    EXPECT_TRUE(std::is_sorted(c.got.begin(), c.got.end()));
    EXPECT_GE(c.counters.toTarget.delayed, kCount);
    EXPECT_EQ(c.counters.toTarget.delayed, c.counters.toTarget.seen);
}

TEST(LinkEmulator, HostEndDownStopsTrafficAndUpBringsItBack)
{
    Namespaces link(Namespaces::forwarding());
    LinkReport report(link);
    ASSERT_TRUE(link.ok()) << link.error();
    const int in = link.inTarget([] { return Collector::open(); });
    ASSERT_GE(in, 0);
    Collector target(in);
    const int out = link.inHost([] { return openSender(); });
    ASSERT_TRUE(sendNumbered(out, link.targetAddressFromHost(), 1));
    ASSERT_TRUE(timerule::waitFor([&] { return target.count() == 1; }));
    // With the host end down the next send must fail; after linkUp a send must arrive again, and
    // the emulator must still answer for its counters.
    ASSERT_TRUE(link.linkDown());
    EXPECT_FALSE(sendNumbered(out, link.targetAddressFromHost(), 1));
    ASSERT_TRUE(link.linkUp()) << link.error();
    ASSERT_TRUE(sendNumbered(out, link.targetAddressFromHost(), 1));
    EXPECT_TRUE(timerule::waitFor([&] { return target.count() == 2; }));
    ::close(out);
    EXPECT_TRUE(link.counters()) << "the emulator did not live through the link's fall";
}

}  // namespace
