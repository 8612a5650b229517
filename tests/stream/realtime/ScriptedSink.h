// A sink played by the test itself on ::1, so that every packet of every
// burst can be checked, and a stream of known audio for it: the stream
// worker's own bursts read as they arrived.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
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
    bool again = false;  // the counter had come before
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
// instead, as a sink that lost the stream's last packets would.
class ScriptedSink {
public:
    enum Read { BURST, DISCONNECT, TIMEOUT };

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
                if (endResendBack != 0 && endAskedFrom < 0 && finalCounter >= 0 && p.counter > finalCounter) {
                    endAskedFrom = highest + 1 - endResendBack;
                    endAskedAt = timerule::now();
                    askResend(endAskedFrom);
                } else {
                    socket.sendToV6(QUORVIN::Send(QUORVIN::STREAM_ANS, QUORVIN::STATUS_OK, 0x2000, 0, 0, 0), host,
                                    true);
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

private:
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
};

}  // namespace teststream
