// A target emulator on ::1 and a raw host socket before it: the discovery
// port's fixture, and the control channel's on a sink's own port.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "HostSocket.h"
#include "protocol/Identifiers.h"
#include "protocol/Message.h"
#include "testbed/emulator/ControlHandlers.h"
#include "testbed/emulator/TargetEmulator.h"

namespace testbed_test {

inline constexpr uint64_t kProductId = 0x0123456789ABCDEFULL;

inline QUORVIN::SendBuffer message(QUORVIN::MessageID id, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3,
                                   QUORVIN::StatusID status = 0)
{
    QUORVIN::SendBuffer m;
    m.set(id, status, o0, o1, o2, o3);
    m.update();
    return m;
}

inline std::string text(const Datagram& d)
{
    std::string t;
    d.bytes.get_str(t);
    return t;
}

// A target on ::1 with an ephemeral discovery port, so that tests run side by side.
class EmulatorDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.ok());
        config = testbed::TargetConfig::withSinks(2);
        config.name = "Living Room";
        config.discovery.port = 0;
        config.discovery.productId = kProductId;
        config.discovery.description = "ctl=[myaddress]:80";
        config.sinks[1].version = 7;
        configure();
        ASSERT_TRUE(emulator.start(config));
        ASSERT_TRUE(emulator.discoveryAddress());
        target = *emulator.discoveryAddress();
    }
    virtual void configure() {}

    // Everything that came back for what was sent so far: the discovery port
    // answers in arrival order, so the answer to a FIND_REQ sent now comes last.
    std::vector<Datagram> answers()
    {
        std::vector<Datagram> got;
        if (!host.send(target, message(QUORVIN::FIND_REQ, 0, 0, 0, 0))) {
            return got;
        }
        while (auto d = host.receive()) {
            if (d->bytes && d->bytes.getMessage() == QUORVIN::FIND_ANS && d->bytes.getOption() == kProductId
                && d->from == target) {
                fenced = true;
                return got;
            }
            got.push_back(std::move(*d));
        }
        return got;
    }
    // The one answer to what was sent so far.
    Datagram only()
    {
        std::vector<Datagram> got = answers();
        EXPECT_TRUE(fenced);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Datagram{} : got.front();
    }

    HostSocket host;
    testbed::TargetConfig config;
    testbed::TargetEmulator emulator;
    TIVRA::IPAddress target;
    bool fenced = false;
};

// Sink 0 with node information and three control items: play, a volume
// held to its bounds, and one of another type; sink 1's port is the fence.
class EmulatorControl : public EmulatorDiscovery {
protected:
    void configure() override
    {
        config.sinks[0].nodeInfo[0] = 0x1111;
        config.sinks[0].nodeInfo[1] = 0x2222;
        config.sinks[0].nodeInfo[2] = 0x3333;
        config.sinks[0].nodeInfo[3] = 0x4444;
        testbed::ControlItem volume;
        volume.clamp = true;
        volume.minimum = -8000;
        volume.maximum = 0;
        testbed::ControlItem other;
        other.type = 7;
        other.value = 0x123456789ABCULL;
        other.status = 0x0004;
        config.sinks[0].controls = {testbed::ControlItem{.type = testbed::ControlItem::PLAY}, volume, other};
    }
    void SetUp() override
    {
        EmulatorDiscovery::SetUp();
        sink = emulator.sinkAddress(0);
        fence = emulator.sinkAddress(1);
    }
    Datagram sinkAnswer(const QUORVIN::Send& m)
    {
        host.send(sink, m);
        const std::vector<Datagram> got = host.untilFence(fence);
        EXPECT_TRUE(host.fenced);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Datagram{} : got.front();
    }
    // The write form: item number with bit 15, the value above it.
    static QUORVIN::SendBuffer write(uint16_t item, int64_t value)
    {
        QUORVIN::SendBuffer m;
        m.set(QUORVIN::CONTROLVALUE_REQ, 0, (uint64_t{item} | 0x8000) | (static_cast<uint64_t>(value) << 16));
        m.update();
        return m;
    }
    TIVRA::IPAddress sink;
    TIVRA::IPAddress fence;
};

}  // namespace testbed_test
