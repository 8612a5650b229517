// The target-emulator program serving a stream as a child process: the
// connect, the stream's answers, the log relay and the stream's report line.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "EmulatorProgram.h"
#include "HostSocket.h"
#include "Loopback.h"
#include "TimeRule.h"
#include "protocol/Identifiers.h"
#include "protocol/Message.h"

namespace {

using testbed_test::EmulatorChild;
using testbed_test::portOf;
using testbed_test::Program;
using testnet::loopback;

TEST_F(Program, ServesAStreamAndTheLogRelayAndReportsTheStream)
{
    EmulatorChild child;
    // feedback=offset applies to all sinks. disconnectAnswer=2 means sink 0 answers a
    // DSICONNECT_REQ only from the second attempt. "--log-port 0" lets the relay take an ephemeral
    // port, which is read back at 709.
    ASSERT_TRUE(child.start({"--set", "*:feedback=offset", "--set", "0:disconnectAnswer=2", "--log-port", "0",
                             "--log-line", "hello from the target"}));
    std::string text;
    ASSERT_TRUE(child.lineStarting("sink 0 name ", text));
    const TIVRA::IPAddress sink = loopback(portOf(text));
    ASSERT_TRUE(child.line(text));
    ASSERT_EQ(text.rfind("sink 0 data-port ", 0), 0u) << text;
    // A sink's data port is printed on the line right after its "name" line.
    const TIVRA::IPAddress data = loopback(portOf(text));
    ASSERT_TRUE(child.lineStarting("log-port ", text));
    const TIVRA::IPAddress relay = loopback(portOf(text));
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text, "ready");

    testbed_test::HostSocket host;
    ASSERT_TRUE(host.ok());
    auto answer = host.exchange(sink, QUORVIN::Send(QUORVIN::CONNECT_REQ, 0, 0x0000000A00000202UL));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getMessage(), QUORVIN::CONNECT_ANS);
    // The CONNECT_ANS names the data port in option 0. It must match the port printed at start-up.
    EXPECT_EQ(answer->bytes.getOption0(), data.getPort());
    // The time taken before the first packet is sent is the lower bound for first-packet-ns,
    // checked at 766.
    const int64_t beforeFirst = timerule::now();
    for (uint16_t c = 0; c < 3; ++c) {
        QUORVIN::SendBuffer p;
        // Three packets carry options 0, 1 and 2, and only the last is flagged cycle end with
        // info. Each has 4 data bytes, so the report at 755 counts 3 packets and 12 bytes.
        p.set(QUORVIN::STREAM_REQ, c == 2 ? QUORVIN::STATUS_CYCLE_END | QUORVIN::STATUS_INFO : 0, c, 0, 0, 0);
        p.resize(4);
        p.update();
        ASSERT_TRUE(host.send(data, p));
    }
    // A single STREAM_ANS is expected for the three packets. The report counts it as "feedback 1".
    answer = host.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->from, data);
    EXPECT_EQ(answer->bytes.getMessage(), QUORVIN::STREAM_ANS);
    EXPECT_EQ(answer->bytes.getOption0(), 0x8000);  // the offset kind, nothing to correct yet
    // Answered from the second attempt on.
    ASSERT_TRUE(host.send(data, QUORVIN::Send(QUORVIN::DSICONNECT_REQ, 0)));
    // The first DSICONNECT_REQ goes unanswered, so only the second one gets the DSICONNECT_ANS.
    answer = host.exchange(data, QUORVIN::Send(QUORVIN::DSICONNECT_REQ, 0));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getMessage(), QUORVIN::DSICONNECT_ANS);

    answer = host.exchange(relay, QUORVIN::Send(QUORVIN::DEBUG_REQ, 0, 1, 0, 0, 0));
    ASSERT_TRUE(answer);
    // The relay first acknowledges with option 0 = 0, then sends the configured line with option 0
    // = 2.
    EXPECT_EQ(answer->bytes.getOption0(), 0);  // the acknowledgement, then the line
    answer = host.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getOption0(), 2);
    std::string line;
    answer->bytes.get_str(line);
    EXPECT_EQ(line, "hello from the target");

    const std::string from = " from ::1," + std::to_string(host.local().getPort()) + " ";
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text.rfind("sink 0 #1" + from + "CONNECT_REQ(8) ", 0), 0u) << text;
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text.rfind("sink 0 data #2" + from + "DSICONNECT_REQ(12) ", 0), 0u) << text;
    ASSERT_TRUE(child.line(text));
    // The stream's report comes between log entries #2 and #3. The stream ends at the first,
    // unanswered DSICONNECT_REQ, not at the answered one.
    EXPECT_EQ(text.rfind("stream sink 0 #0 disconnect from ::1," + std::to_string(host.local().getPort())
                             + " format 0x0000000a00000202 packets 3 bytes 12 ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(" bursts 1 "), std::string::npos) << text;
    EXPECT_NE(text.find(" feedback 1 "), std::string::npos) << text;
    // The first packet on the monotonic clock, which other programs share.
    const size_t at = text.find(" first-packet-ns ");
    ASSERT_NE(at, std::string::npos) << text;
    // The number after " first-packet-ns " is parsed up to the first character that is not a
    // digit.
    const long long firstNs = std::stoll(text.substr(at + std::strlen(" first-packet-ns ")));
    EXPECT_GE(firstNs, beforeFirst) << text;
    EXPECT_LE(firstNs, timerule::now()) << text;
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text.rfind("sink 0 data #3" + from + "DSICONNECT_REQ(12) ", 0), 0u) << text;
    // The second DSICONNECT_REQ is logged with repeat 2, the attempt that gets answered.
    EXPECT_NE(text.find(" repeat 2"), std::string::npos) << text;
    ASSERT_TRUE(child.line(text));
    // Request numbers count across the sink, data and relay ports together, so the relay's
    // DEBUG_REQ is #4.
    EXPECT_EQ(text.rfind("log #4" + from + "DEBUG_REQ(40) ", 0), 0u) << text;
    EXPECT_EQ(child.signal(SIGTERM), 0);
}

}  // namespace
