// A sink played by the test itself on ::1, so that every packet of every
// burst can be checked, and a stream of known audio for it: the stream
// worker's own bursts read as they arrived.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Loopback.h"
#include "TimeRule.h"
#include "foundation/Socket.h"
#include "protocol/Message.h"
#include "stream/Sync.h"
#include "testbed/RealtimeGuard.h"

namespace teststream {

inline constexpr uint32_t kPatternBlock = 64;  // 16 frames of 16-bit stereo

// Known audio: byte k of the stream.
inline uint8_t patternByte(uint64_t k)
{
    uint64_t x = (k + 1) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    return static_cast<uint8_t>(x | 1);  // never the mute byte
}

// A stream fed with endless known audio, a block at a time, until it is
// disconnecting: then none, so the next packet built is the final one.
class PatternStream : public QUORVIN::Sync {
public:
    using Sync::latency;
    using Sync::sincSupportPCM;
    using Sync::sinkAddress;

    ~PatternStream() { close(); }

    bool getNewStream(TIVRA::BufferCS_const& data) override
    {
        if (syncState.load() == QUORVIN::SYNC_DISCONNECTING) {
            return false;
        }
        for (uint32_t i = 0; i < kPatternBlock; ++i) {
            block[i] = patternByte(offset + i);
        }
        offset += kPatternBlock;
        data = {block, kPatternBlock};
        return true;
    }

    // The worker's socket fails under it, as in close, without the join
    // that a disconnect on another thread is in.
    void breakSocket() { syncSocket.close(); }

private:
    uint8_t block[kPatternBlock] = {};
    uint64_t offset = 0;  // worker only
};

// One stream packet as it arrived; counters extended past their wraps.
struct Packet {
    int64_t counter = 0;
    QUORVIN::StatusID status = 0;
    std::vector<uint8_t> payload;
    bool again = false;   // the counter had come before
    int64_t arrival = 0;  // of the stream packets the sink read, from 0
};
using Burst = std::vector<Packet>;

inline bool allMute(const Packet& p)
{
    return std::all_of(p.payload.begin(), p.payload.end(), [](uint8_t b) { return b == 0; });
}

// The sink: it takes the connect, answers every feedback request with a
// neutral value and the handshake at once, and keeps the first copy of
// every packet. With endResendBack set, it answers the first feedback
// request after the final packet with a request to resend that many packets
// instead, as a sink that lost the stream's last packets would. With
// endLostBack set, it asks for each of those packets (counted back from the
// final one) in a request of its own, all sent in one go: behind its answer
// to that feedback request, or in place of the answer to the first
// disconnect request.
class ScriptedSink {
public:
    enum Read { BURST, DISCONNECT, TIMEOUT };
    enum EndAsk { BEHIND_THE_ANSWER, FOR_THE_DISCONNECT };

    bool open()
    {
        at = testnet::loopback();
        socket.recvSize = 4096;
        if (!socket.open(TIVRA::Socket::UDP_V6) || !socket.bindV6(at)) {
            return false;
        }
        // Room for a second of the fastest stream here, should this thread
        // be held up.
        const int room = 32 * 1024 * 1024;
        return setsockopt(socket.getDescriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) == 0;
    }

    bool acceptConnect()
    {
        while (next()) {
            if (rx.getMessage() == QUORVIN::CONNECT_REQ) {
                testbed::requireRealtimeLock("scripted sink: takes a stream");
                host = from;
                return socket.sendToV6(QUORVIN::Send(QUORVIN::CONNECT_ANS, QUORVIN::STATUS_OK, at.getPort(), 0, 0, 0),
                                       host, true);
            }
        }
        return false;
    }

    // The packets up to and with the one that ends a cycle; burstBegan and
    // burstEnded say when its first and its last were read.
    Read readBurst(Burst& burst)
    {
        burst.clear();
        while (next()) {
            if (!(from == host)) {
                continue;
            }
            if (rx.getMessage() == QUORVIN::DSICONNECT_REQ) {
                ++disconnectRequests;
                if (!endLostBack.empty() && endAsk == FOR_THE_DISCONNECT && endAskedAfter < 0) {
                    if (!askEndLost(nullptr)) {
                        return TIMEOUT;
                    }
                    continue;
                }
                socket.sendToV6(QUORVIN::Send(QUORVIN::DSICONNECT_ANS, QUORVIN::STATUS_OK), host, true);
                return DISCONNECT;
            }
            if (rx.getMessage() != QUORVIN::STREAM_REQ) {
                continue;
            }
            if (burst.empty()) {
                burstBegan = timerule::now();
            }
            Packet p;
            p.arrival = arrivals++;
            p.counter = extend(rx.getOption0());
            p.status = rx.getStatus();
            const TIVRA::BufferCS_const data = rx.get_data_CS();
            p.payload.assign(data.viewData, data.viewData + data.viewSize);
            p.again = p.counter <= highest;
            if (p.counter > highest) {
                highest = p.counter;
                firstCopy.resize(static_cast<size_t>(highest) + 1);
                firstCopy.back() = p.payload;
                // The final packet is the first one of silence after the audio.
                if (audio && finalCounter < 0 && allMute(p)) {
                    finalCounter = p.counter;
                }
                audio = audio || !allMute(p);
            }
            if ((p.status & QUORVIN::STATUS_INFO) != 0) {
                const bool afterFinal = finalCounter >= 0 && p.counter > finalCounter;
                const QUORVIN::Send answer(QUORVIN::STREAM_ANS, QUORVIN::STATUS_OK, 0x2000, 0, 0, 0);
                if (endResendBack != 0 && endAskedFrom < 0 && afterFinal) {
                    endAskedFrom = highest + 1 - endResendBack;
                    endAskedAt = timerule::now();
                    askResend(endAskedFrom);
                } else if (!endLostBack.empty() && endAsk == BEHIND_THE_ANSWER && endAskedAfter < 0 && afterFinal) {
                    if (!askEndLost(&answer)) {
                        return TIMEOUT;
                    }
                } else {
                    socket.sendToV6(answer, host, true);
                }
            }
            const bool end = (p.status & QUORVIN::STATUS_CYCLE_END) != 0;
            burst.push_back(std::move(p));
            if (end) {
                burstEnded = timerule::now();
                return BURST;
            }
        }
        return TIMEOUT;
    }

    // A resend request for every packet from `first` on.
    void askResend(int64_t first)
    {
        socket.sendToV6(QUORVIN::Send(QUORVIN::STREAM_ANS, QUORVIN::STATUS_OK | QUORVIN::STATUS_RESEND, 0,
                                      static_cast<uint16_t>(first), static_cast<uint16_t>(highest), 0),
                        host, true);
    }

    static constexpr size_t kMostTogether = 16;

    // The messages as one segmented send: the host's kernel queues them
    // together, so the host never reads one before the others are in. They
    // are all of one size, at most kMostTogether.
    bool sendTogether(const QUORVIN::Send* messages, size_t count)
    {
        std::array<iovec, kMostTogether> parts;
        if (count == 0 || count > parts.size()) {
            return false;
        }
        const size_t one = static_cast<TIVRA::BufferCS_const>(messages[0]).viewSize;
        for (size_t i = 0; i < count; ++i) {
            const TIVRA::BufferCS_const bytes = messages[i];
            if (bytes.viewSize != one) {
                return false;
            }
            parts[i] = iovec{const_cast<uint8_t*>(bytes.viewData), bytes.viewSize};
        }
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = host.port;
        std::memcpy(&sa.sin6_addr, host.addr, 16);
        sa.sin6_scope_id = host.ifindex;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr msg{};
        msg.msg_name = &sa;
        msg.msg_namelen = sizeof(sa);
        msg.msg_iov = parts.data();
        msg.msg_iovlen = count;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = static_cast<uint16_t>(one);
        std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
        return ::sendmsg(socket.getDescriptor(), &msg, 0) == static_cast<ssize_t>(one * count);
    }

    TIVRA::IPAddress at;
    int64_t highest = -1;                         // the newest counter that came
    std::vector<std::vector<uint8_t>> firstCopy;  // payload by counter
    int disconnectRequests = 0;
    int64_t endResendBack = 0;
    int64_t finalCounter = -1;
    int64_t endAskedFrom = -1;  // the first counter of the answer endResendBack made
    timerule::Ns endAskedAt = 0;
    timerule::Ns burstBegan = 0;
    timerule::Ns burstEnded = 0;
    std::vector<int64_t> endLostBack;  // back from the final packet, oldest first
    EndAsk endAsk = BEHIND_THE_ANSWER;
    int64_t endAskedHighest = -1;  // the newest counter that had come when it asked
    int64_t endAskedAfter = -1;    // the stream packets read before it asked
    bool endAskFailed = false;

private:
    // The requests endLostBack makes, behind the answer (if any) in the same send.
    bool askEndLost(const QUORVIN::Send* answer)
    {
        std::array<QUORVIN::Send, kMostTogether> messages;
        size_t n = 0;
        if (answer != nullptr) {
            messages[n++] = *answer;
        }
        for (const int64_t back : endLostBack) {
            if (n == messages.size()) {
                endAskFailed = true;
                return false;
            }
            messages[n++].set(QUORVIN::STREAM_ANS, QUORVIN::STATUS_OK | QUORVIN::STATUS_RESEND, 0,
                              static_cast<uint16_t>(finalCounter - back), static_cast<uint16_t>(highest), 0);
        }
        endAskedHighest = highest;
        endAskedAfter = arrivals;
        endAskFailed = !sendTogether(messages.data(), n);
        return !endAskFailed;
    }

    // The next datagram within 2 s.
    bool next()
    {
        const timerule::Ns end = timerule::now() + 2'000'000'000;
        while (timerule::now() < end) {
            if (socket.wait(TIVRA::Clock(50 * TIVRA::Clock::MS)) == TIVRA::Socket::WaitReady
                && socket.receiveFromV6(rx, from) && rx) {
                return true;
            }
        }
        return false;
    }

    int64_t extend(uint16_t counter) const
    {
        const int64_t expected = highest + 1;
        return expected + static_cast<int16_t>(static_cast<uint16_t>(counter - static_cast<uint16_t>(expected)));
    }

    TIVRA::Socket socket;
    TIVRA::IPAddress host;
    TIVRA::IPAddress from;
    QUORVIN::Receive rx;
    bool audio = false;
    int64_t arrivals = 0;
};

}  // namespace teststream
