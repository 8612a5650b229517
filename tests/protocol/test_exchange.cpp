// The acknowledged exchange against a peer socket on ::1: what a caller's
// way changes in it. Its common rules (answer, refusal, echo, other peers,
// resends, the drain) are shown through the stream's and the control
// channel's exchanges, which both run on it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "Loopback.h"
#include "SocketQueue.h"
#include "TimeRule.h"
#include "foundation/Socket.h"
#include "protocol/Exchange.h"

using QUORVIN::AckWay;
using QUORVIN::Receive;
using QUORVIN::Send;
using TIVRA::Clock;
using TIVRA::IPAddress;

namespace {

constexpr QUORVIN::MessageID kAsk = QUORVIN::SUPPORT_REQ;
constexpr QUORVIN::MessageID kAnswer = QUORVIN::SUPPORT_ANS;
// Not an answer: what a peer may send beside its answers (a log line).
constexpr QUORVIN::MessageID kOther = QUORVIN::DEBUG_ANS;

// A socket on ::1 with a thread that hands each request it reads, with its
// number from 1, to `reply`.
class Peer {
public:
    using Reply = std::function<void(Peer&, int request, const IPAddress& from)>;

    explicit Peer(Reply r) : reply(std::move(r))
    {
        ok = socket.open(TIVRA::Socket::UDP_V6) && socket.bindV6(address);
        address.ifindex = 0;
        thread = std::thread([this] { run(); });
    }
    ~Peer()
    {
        stop = true;
        thread.join();
    }
    void send(const IPAddress& to, const Send& m) { socket.sendToV6(m, to, true); }

    IPAddress address = testnet::loopback();
    bool ok = false;

private:
    void run()
    {
        Receive got;
        IPAddress from;
        int requests = 0;
        while (!stop) {
            if (socket.wait(Clock(10 * Clock::MS)) == TIVRA::Socket::WaitReady && socket.receiveFromV6(got, from)
                && got && got.getMessage() == kAsk) {
                reply(*this, ++requests, from);
            }
        }
    }

    Reply reply;
    TIVRA::UDPV6 socket;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The exchange's socket: on ::1, under the interface override `ifindex`.
struct Asker {
    explicit Asker(uint32_t ifindex = 0)
    {
        IPAddress local = testnet::loopback();
        local.ifindex = ifindex;
        ok = socket.open(TIVRA::Socket::UDP_V6) && socket.bindV6(local);
        address = testnet::loopback(0);
        sockaddr_in6 sa{};
        socklen_t len = sizeof(sa);
        ok = ok && getsockname(socket.getDescriptor(), reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        address.port = sa.sin6_port;
    }
    // The first datagram with `message` from `peer` within the patient wait.
    bool receives(const IPAddress& peer, QUORVIN::MessageID message)
    {
        Receive got;
        IPAddress from;
        const timerule::Ns end = timerule::now() + timerule::kPatient.count() * 1'000'000;
        while (timerule::now() < end && socket.wait(timerule::patient()) == TIVRA::Socket::WaitReady
               && socket.receiveFromV6(got, from)) {
            if (from == peer && got && got.getMessage() == message) {
                return true;
            }
        }
        return false;
    }

    TIVRA::UDPV6 socket;
    IPAddress address;
    bool ok = false;
};

const Send kTheAnswer(kAnswer, QUORVIN::STATUS_OK, 7UL);

void answer(Peer& p, int, const IPAddress& from)
{
    p.send(from, kTheAnswer);
}

}  // namespace

// A send that fails ends the exchange at once with false: no wait follows.
TEST(ExchangeAck, FailedSendFails)
{
    Asker asker;
    ASSERT_TRUE(asker.ok);
    Receive answer;
    EXPECT_FALSE(QUORVIN::exchangeAck(asker.socket, testnet::loopback(0), Send(kAsk, 0, 0UL), kAnswer, answer,
                                      timerule::patient()));
    EXPECT_TRUE(answer.empty());
}

// The debug line of a datagram from the peer shows the bits of the
// interface override the caller's way lets through.
TEST(ExchangeAck, DebugLineShowsTheOverridesChosenBits)
{
    struct Case {
        uint32_t ifShown;
        const char* line;
    };
    constexpr uint32_t kOverride = 0x10001;
    for (const Case& c : std::vector<Case>{{~0U, "sendAck[65537,0,0]RCV:4"}, {0xFFFFU, "sendAck[1,0,0]RCV:4"}}) {
        SCOPED_TRACE(c.line);
        Peer peer(answer);
        Asker asker(kOverride);
        ASSERT_TRUE(peer.ok && asker.ok);
        ASSERT_EQ(asker.socket.getIfOverride(), kOverride);
        testlog::start(7);
        Receive got;
        AckWay way;
        way.ifShown = c.ifShown;
        const bool ok = QUORVIN::exchangeAck(asker.socket, peer.address, Send(kAsk, 0, 0UL), kAnswer, got,
                                             timerule::patient(), way);
        const size_t lines = testlog::count(c.line);
        TIVRA::quorvin_log = -1;
        ASSERT_TRUE(ok);
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(lines, 1U);
    }
}

// The drain hands each queued datagram to the caller's way, and ends where
// it says so: what stays queued is the exchange's to take (here a late
// answer, taken for the request's).
TEST(ExchangeAck, DrainEndsWhereTheWaySays)
{
    Peer peer([](Peer&, int, const IPAddress&) {});  // never answers
    Asker asker;
    ASSERT_TRUE(peer.ok && asker.ok);
    const int fd = asker.socket.getDescriptor();
    ASSERT_TRUE(testqueue::sendAndWaitQueued(fd, [&] {
        peer.send(asker.address, Send(kOther, 0, 1UL));
        return true;
    }));
    ASSERT_TRUE(testqueue::sendAndWaitQueued(fd, [&] {
        peer.send(asker.address, kTheAnswer);
        return true;
    }));
    static std::atomic<int> seen{0};
    seen = 0;
    AckWay way;
    way.drained = [](const Receive& got) {
        ++seen;
        return got.getMessage() != kOther;
    };
    Receive got;
    ASSERT_TRUE(QUORVIN::exchangeAck(asker.socket, peer.address, Send(kAsk, 0, 0UL), kAnswer, got,
                                     Clock(Clock::MS), way));
    EXPECT_EQ(seen.load(), 1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.getOption(), 7U);
}

// A request answered only at its second send: without dropLate, what the
// peer sends after its answer is left on the socket for its owner.
TEST(ExchangeAck, WithoutDropLateWhatFollowsTheAnswerStays)
{
    Peer peer([](Peer& p, int request, const IPAddress& from) {
        if (request > 1) {
            p.send(from, kTheAnswer);
            p.send(from, Send(kOther, 0, 2UL));
        }
    });
    Asker asker;
    ASSERT_TRUE(peer.ok && asker.ok);
    AckWay way;
    way.dropLate = false;
    Receive got;
    // Patient: only the silence after the first send ends a wait.
    ASSERT_TRUE(QUORVIN::exchangeAck(asker.socket, peer.address, Send(kAsk, 0, 0UL), kAnswer, got,
                                     timerule::patient(), way));
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(asker.receives(peer.address, kOther));
}
