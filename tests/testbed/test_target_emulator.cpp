// The target emulator over real UDP on ::1: its answers, its behaviours and
// its record of requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "HostSocket.h"
#include "TimeRule.h"
#include "protocol/Identifiers.h"
#include "protocol/Message.h"
#include "testbed/emulator/TargetEmulator.h"

namespace {

using namespace std::chrono_literals;
using testbed::Behaviour;
using testbed::Request;
using testbed::SinkConfig;
using testbed::TargetConfig;
using testbed::TargetEmulator;
using testbed_test::Datagram;
using testbed_test::HostSocket;
using testbed_test::pathSum;
using testbed_test::pathTest;
using testbed_test::textMessage;

// Exercises a target emulator over real UDP on the loopback address, one test per behaviour, each
// sending protocol messages from a host socket and checking the datagrams that come back, the sink
// state and the recorded requests. The fixture starts a two-sink target in SetUp, and only sink 0
// gets the support masks below, so sink 1 keeps its defaults. Sink 1 serves as a fence: a request
// sent to it after the requests to sink 0 is answered only once those earlier requests have been
// handled, so the answers gathered before the fence's own answer are exactly the answers to them.
// Tests that change configuration or behaviours do so between sends, and the change applies to the
// requests that follow.
constexpr uint64_t kPCM = 0x3E00000E02ULL;
constexpr uint64_t kDSDlsb = 0x60202510002ULL;
constexpr uint64_t kDSDmsb = 0x60202610002ULL;
constexpr uint64_t kStreamFormat = 0x0000000A00000202ULL;  // stereo PCM16 at 44.1 kHz
constexpr uint64_t kPreConfigure = 0x0000020200640802ULL;  // stereo DSD at 2.8 MHz, latency 100

// Builds a header-only message; update follows set, in the same order the case loop uses when it
// builds requests by hand.
QUORVIN::SendBuffer message(QUORVIN::MessageID id, uint64_t option, QUORVIN::StatusID status = 0)
{
    QUORVIN::SendBuffer m;
    m.set(id, status, option);
    m.update();
    return m;
}

// Shared fixture; an ASSERT failing in SetUp ends the test before its body runs.
class Emulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.ok());
        config = TargetConfig::withSinks(2);
        config.sinks[0].supportPCM = kPCM;
        config.sinks[0].supportDSDlsb = kDSDlsb;
        config.sinks[0].supportDSDmsb = kDSDmsb;
        ASSERT_TRUE(emulator.start(config));
        // Sink addresses are read only after start, because the ports are chosen then; the restart
        // test shows a port can also be fixed in the config.
        sink0 = emulator.sinkAddress(0);
        sink1 = emulator.sinkAddress(1);
    }

    // Expects exactly one datagram back for what was sent to sink 0 so far.
    Datagram onlyAnswer()
    {
        // The fence goes to sink 1, and the returned list leaves out the fence's own answer, so an
        // empty list means sink 0 sent nothing back.
        std::vector<Datagram> got = host.untilFence(sink1);
        EXPECT_TRUE(host.fenced);
        EXPECT_EQ(got.size(), 1u);
        // Returns an empty datagram on failure so callers can still use the result after a
        // non-fatal expectation has failed.
        return got.empty() ? Datagram{} : got.front();
    }

    void expectNoAnswer(const char* why)
    {
        const std::vector<Datagram> got = host.untilFence(sink1);
        EXPECT_TRUE(host.fenced) << why;
        EXPECT_TRUE(got.empty()) << why;
    }

    HostSocket host;
    TargetConfig config;
    TargetEmulator emulator;
    TIVRA::IPAddress sink0;
    TIVRA::IPAddress sink1;
};

TEST_F(Emulator, SinksHaveTheirOwnPortsOnLoopback)
{
    EXPECT_EQ(emulator.sinkCount(), 2u);
    // The last address byte is 1 and the scope index is 0, as for ::1.
    EXPECT_EQ(sink0.addr[15], 1);
    EXPECT_EQ(sink0.ifindex, 0u);
    EXPECT_NE(sink0.getPort(), 0);
    EXPECT_NE(sink1.getPort(), 0);
    EXPECT_NE(sink0.getPort(), sink1.getPort());
    // The target's other socket must not share a port with any sink, or the OTHER_PORT test could
    // not tell the two apart.
    EXPECT_NE(emulator.otherPortAddress().getPort(), sink0.getPort());
    EXPECT_EQ(emulator.sinkConfig(0).port, sink0.getPort());
}

TEST_F(Emulator, AnswersEveryNegotiationRequestFromItsConfiguration)
{
    struct Case {
        const char* name;
        QUORVIN::MessageID request;
        QUORVIN::StatusID status;
        uint64_t option;
        uint16_t payload;  // bytes of the path test pattern
        QUORVIN::MessageID answer;
        uint64_t answerOption;
    };
    // Compared as one value; the detail cases below ask with the same bits it contains (summary &
    // 0xFF00 gives 0x0E00, plus 0x100000 and 0x200000).
    const uint64_t summary = 0x0E00 | 0x100000 | 0x200000 | 0x10000;
    const Case cases[] = {
        {"summary", QUORVIN::SUPPORT_REQ, 0, 0, 0, QUORVIN::SUPPORT_ANS, summary},
        {"PCM detail", QUORVIN::SUPPORT_REQ, 0, summary & 0xFF00, 0, QUORVIN::SUPPORT_ANS, kPCM},
        {"DSD lsb detail", QUORVIN::SUPPORT_REQ, 0, 0x100000, 0, QUORVIN::SUPPORT_ANS, kDSDlsb},
        {"DSD msb detail", QUORVIN::SUPPORT_REQ, 0, 0x200000, 0, QUORVIN::SUPPORT_ANS, kDSDmsb},
        {"probe", QUORVIN::PROBE_REQ, 0, 0, 0, QUORVIN::SUPPORT_ANS, summary},
        {"parameter", QUORVIN::PARAMETER_REQ, 0, kStreamFormat, 0, QUORVIN::PARAMETER_ANS,
         104 | (2083ULL << 16) | (0x06ULL << 32)},
        {"latency query", QUORVIN::LATENCY_REQ, 0, 0, 0, QUORVIN::LATENCY_ANS, 1000 | (20ULL << 16)},
        {"packet size", QUORVIN::DATASIZE_REQ, 0, 0, 0, QUORVIN::DATASIZE_ANS, 1500 | (0xFFFFULL << 16)},
        {"path test", QUORVIN::DATASIZE_REQ, 0, 0, 1436, QUORVIN::DATASIZE_ANS,
         1500 | (0xFFFFULL << 16) | (1436ULL << 32) | (uint64_t{pathSum(1436)} << 48)},
        // The target's latency replaces bits 16-31, the rest comes back as sent.
        {"connect preparation", QUORVIN::CONNECTPRE_REQ, 0, kPreConfigure, 0, QUORVIN::CONNECTPRE_ANS,
         (kPreConfigure & ~0xFFFF0000ULL) | (1000ULL << 16)},
        {"host name", QUORVIN::SYNCNAME_REQ, QUORVIN::STATUS_OK, ~0ULL, 12, QUORVIN::SYNCNAME_ANS, 0},
    };
    // Every case goes to sink 0, and onlyAnswer requires exactly one answer per case, so any extra
    // or missing datagram fails that case by name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path-test pattern buffer supplies the payload, then set overwrites its header with
        // the case's id, status and option.
        QUORVIN::SendBuffer request = c.payload != 0 ? pathTest(c.payload) : QUORVIN::SendBuffer();
        request.set(c.request, c.status, c.option);
        request.update();
        ASSERT_TRUE(host.send(sink0, request));
        const Datagram answer = onlyAnswer();
        ASSERT_TRUE(answer.bytes);
        EXPECT_EQ(answer.from, sink0);
        EXPECT_EQ(answer.bytes.getMessage(), c.answer);
        EXPECT_EQ(answer.bytes.getStatus(), QUORVIN::STATUS_OK);
        EXPECT_EQ(answer.bytes.getOption(), c.answerOption);
        // Every answer in the table is header only, even for requests that carried a payload.
        EXPECT_EQ(answer.bytes.size(), QUORVIN::HEADER_SIZE);
    }
}

TEST_F(Emulator, AnswersGoBackToTheRequestsSource)
{
    // A second host socket sends the request, so the answer must come back to it and not to the
    // fixture's socket, whose fence round then finds nothing.
    HostSocket other;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.send(sink0, message(QUORVIN::SUPPORT_REQ, 0)));
    const auto answer = other.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getMessage(), QUORVIN::SUPPORT_ANS);
    EXPECT_TRUE(host.untilFence(sink1).empty());
}

TEST_F(Emulator, AnUnknownSupportDetailIsRefused)
{
    // 0x300000 sets both DSD detail bits at once, which matches no single mask, so the answer
    // lacks the STATUS_OK bit.
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::SUPPORT_REQ, 0x300000)));
    const Datagram answer = onlyAnswer();
    ASSERT_TRUE(answer.bytes);
    EXPECT_EQ(answer.bytes.getMessage(), QUORVIN::SUPPORT_ANS);
    EXPECT_EQ(answer.bytes.getStatus() & QUORVIN::STATUS_OK, 0);
}

TEST_F(Emulator, ASummaryCanBeGivenApartFromTheMasks)
{
    // The summary is a separate config field, so zeroing it leaves the masks and their detail
    // answers untouched.
    SinkConfig sink = emulator.sinkConfig(0);
    sink.supportSummary = 0;
    emulator.setSinkConfig(0, sink);
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::SUPPORT_REQ, 0)));
    const Datagram answer = onlyAnswer();
    EXPECT_EQ(answer.bytes.getStatus(), QUORVIN::STATUS_OK);
    EXPECT_EQ(answer.bytes.getOption(), 0u);
    // The detail is still answered from its mask.
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::SUPPORT_REQ, 0x0200)));
    EXPECT_EQ(onlyAnswer().bytes.getOption(), kPCM);
}

TEST_F(Emulator, LatencyIsSetByPolicyAndStaysInForce)
{
    struct Case {
        testbed::LatencyPolicy policy;
        uint16_t min;
        uint16_t max;
        uint16_t wanted;
        uint16_t inForce;
    };
    // ACCEPT takes 2000 even above the 1500 maximum; CLAMP turns 2000 into 1500 and 100 into 500,
    // and leaves 1200 unchanged.
    const Case cases[] = {
        {testbed::LatencyPolicy::ACCEPT, 500, 1500, 2000, 2000},
        {testbed::LatencyPolicy::CLAMP, 500, 1500, 2000, 1500},
        {testbed::LatencyPolicy::CLAMP, 500, 1500, 100, 500},
        {testbed::LatencyPolicy::CLAMP, 500, 1500, 1200, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        SinkConfig sink = emulator.sinkConfig(0);
        sink.latencyPolicy = c.policy;
        sink.latencyMin = c.min;
        sink.latencyMax = c.max;
        emulator.setSinkConfig(0, sink);

        ASSERT_TRUE(host.send(sink0, message(QUORVIN::LATENCY_REQ, c.wanted)));
        Datagram answer = onlyAnswer();
        EXPECT_EQ(answer.bytes.getStatus(), QUORVIN::STATUS_OK);
        // Option0 holds the latency in force and option1 keeps 20, matching 1000 | (20 << 16) in
        // the table.
        EXPECT_EQ(answer.bytes.getOption0(), c.inForce);
        EXPECT_EQ(answer.bytes.getOption1(), 20);

        // A request with option 0 is a query: it reports the latency without changing it, and
        // wantedLatency keeps the last non-zero request.
        ASSERT_TRUE(host.send(sink0, message(QUORVIN::LATENCY_REQ, 0)));
        answer = onlyAnswer();
        EXPECT_EQ(answer.bytes.getOption0(), c.inForce);
        EXPECT_EQ(emulator.state(0).latency, c.inForce);
        EXPECT_EQ(emulator.state(0).wantedLatency, c.wanted);
    }
    // The connect preparation answers with the latency in force.
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::CONNECTPRE_REQ, kPreConfigure)));
    // The loop ends with the clamped 1200 case, so the connect preparation carries 1200 in bits
    // 16-31 instead of the default 1000.
    EXPECT_EQ(onlyAnswer().bytes.getOption1(), 1200);
}

TEST_F(Emulator, PathTestsAbovePathMaxAreDroppedOrCut)
{
    SinkConfig sink = emulator.sinkConfig(0);
    sink.pathMax = 1000;
    emulator.setSinkConfig(0, sink);

    // A test exactly at pathMax is answered with its length in option2 and the pattern's sum in
    // option3.
    ASSERT_TRUE(host.send(sink0, pathTest(1000)));
    Datagram answer = onlyAnswer();
    EXPECT_EQ(answer.bytes.getOption2(), 1000);
    EXPECT_EQ(answer.bytes.getOption3(), pathSum(1000));

    // One byte over the limit gets no answer under the default oversize handling.
    ASSERT_TRUE(host.send(sink0, pathTest(1001)));
    expectNoAnswer("dropped like on a path with a smaller mtu");

    sink.pathOversize = testbed::PathOversize::TRUNCATE;
    emulator.setSinkConfig(0, sink);
    // With TRUNCATE, an 8936-byte test is answered as if only the first 1000 bytes had arrived.
    ASSERT_TRUE(host.send(sink0, pathTest(8936)));
    answer = onlyAnswer();
    EXPECT_EQ(answer.bytes.getStatus(), QUORVIN::STATUS_OK);
    EXPECT_EQ(answer.bytes.getOption2(), 1000);
    EXPECT_EQ(answer.bytes.getOption3(), pathSum(1000));
}

TEST_F(Emulator, AConnectPreparationAnswerCarriesAPayloadWhenTheSinkWantsTheName)
{
    SinkConfig sink = emulator.sinkConfig(0);
    sink.wantName = true;
    emulator.setSinkConfig(0, sink);
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::CONNECTPRE_REQ, kPreConfigure)));
    const Datagram answer = onlyAnswer();
    ASSERT_TRUE(answer.bytes);
    EXPECT_EQ(answer.bytes.getMessage(), QUORVIN::CONNECTPRE_ANS);
    EXPECT_GT(answer.bytes.size_data(), 0u);
    // The name request adds a payload but leaves the option as in the table: 0x0000020200640802
    // with bits 16-31 cleared and 0x03E8 put there gives 0x0000020203E80802.
    EXPECT_EQ(answer.bytes.getOption(), (kPreConfigure & ~0xFFFF0000ULL) | (1000ULL << 16));
}

TEST_F(Emulator, TheSinkStateRecordsWhatTheHostAnnounced)
{
    EXPECT_FALSE(emulator.state(0).haveHostName);
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::PARAMETER_REQ, kStreamFormat)));
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::CONNECTPRE_REQ, kPreConfigure)));
    ASSERT_TRUE(
        host.send(sink0, textMessage(QUORVIN::SYNCNAME_REQ, QUORVIN::STATUS_OK, 0x1122334455667788ULL, "VUVO VAZA")));
    // Three answers, one per request, show that all three were handled before the state is read.
    EXPECT_EQ(host.untilFence(sink1).size(), 3u);
    const testbed::SinkState state = emulator.state(0);
    EXPECT_EQ(state.streamFormat, kStreamFormat);
    EXPECT_EQ(state.connectPrepare, kPreConfigure);
    EXPECT_TRUE(state.haveHostName);
    EXPECT_EQ(state.hostName, "VUVO VAZA");
    // The host id is taken from the name message's option.
    EXPECT_EQ(state.hostId, 0x1122334455667788ULL);
    // The other sink was told nothing.
    EXPECT_FALSE(emulator.state(1).haveHostName);
    EXPECT_EQ(emulator.state(1).streamFormat, 0u);
}

TEST_F(Emulator, SilentAndUnknownRequestsGoUnanswered)
{
    // SILENT applies only to this message id on sink 0.
    emulator.setBehaviour(0, QUORVIN::LATENCY_REQ, Behaviour{.mode = Behaviour::SILENT});
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::LATENCY_REQ, 0)));
    expectNoAnswer("silent");
    // Another sink of the same target is not affected.
    ASSERT_TRUE(host.send(sink1, message(QUORVIN::LATENCY_REQ, 0)));
    // Here the only answer expected is the one to the LATENCY_REQ sent to sink 1; the fence's own
    // answer is left out of the list.
    const std::vector<Datagram> got = host.untilFence(sink1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, sink1);
    // A request the sink has no answer for, an answer sent to it, and a datagram that is no message.
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::FWVERSION_REQ, 0)));
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::SUPPORT_ANS, 0, QUORVIN::STATUS_OK)));
    // 15 bytes of 0x64 is taken as no valid message, so it is recorded but not answered.
    ASSERT_TRUE(host.sendBytes(sink0, TIVRA::Buffer(15, 0x64)));
    expectNoAnswer("nothing to answer");

    // A default-built Behaviour restores the normal answer.
    emulator.setBehaviour(0, QUORVIN::LATENCY_REQ, Behaviour{});
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::LATENCY_REQ, 0)));
    EXPECT_EQ(onlyAnswer().bytes.getMessage(), QUORVIN::LATENCY_ANS);
}

TEST_F(Emulator, ARefusedAnswerLacksOnlyStatusOkAndChangesNothing)
{
    emulator.setBehaviour(0, QUORVIN::LATENCY_REQ, Behaviour{.mode = Behaviour::REFUSE});
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::LATENCY_REQ, 2000)));
    const Datagram answer = onlyAnswer();
    ASSERT_TRUE(answer.bytes);
    EXPECT_EQ(answer.from, sink0);
    EXPECT_EQ(answer.bytes.getMessage(), QUORVIN::LATENCY_ANS);
    // The status is 0, the option echoes the 2000 asked for, and the latency in force stays 1000.
    EXPECT_EQ(answer.bytes.getStatus(), 0);
    EXPECT_EQ(answer.bytes.getOption0(), 2000);
    EXPECT_EQ(emulator.state(0).latency, 1000);

    // Clearing all of sink 0's behaviours brings back the normal answer, which still reports 1000.
    emulator.clearBehaviours(0);
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::LATENCY_REQ, 0)));
    EXPECT_EQ(onlyAnswer().bytes.getOption0(), 1000);
}

TEST_F(Emulator, AnEchoIsTheRequestItself)
{
    emulator.setBehaviour(0, QUORVIN::SUPPORT_REQ, Behaviour{.mode = Behaviour::ECHO});
    const QUORVIN::SendBuffer request = message(QUORVIN::SUPPORT_REQ, 0x0E00);
    ASSERT_TRUE(host.send(sink0, request));
    const Datagram answer = onlyAnswer();
    EXPECT_EQ(answer.from, sink0);
    // The sent buffer is viewed as raw bytes, so the comparison covers the whole datagram, header
    // included.
    const TIVRA::BufferCS_const sent = request;
    EXPECT_EQ(answer.bytes, TIVRA::Buffer(sent.viewData, sent.viewData + sent.viewSize));
}

TEST_F(Emulator, AnOtherPortAnswerComesFromTheTargetsOtherSocket)
{
    emulator.setBehaviour(0, QUORVIN::DATASIZE_REQ, Behaviour{.mode = Behaviour::OTHER_PORT});
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::DATASIZE_REQ, 0)));
    // onlyAnswer counts every datagram reaching the host socket, whatever port it came from.
    const Datagram answer = onlyAnswer();
    ASSERT_TRUE(answer.bytes);
    EXPECT_EQ(answer.from, emulator.otherPortAddress());
    EXPECT_NE(answer.from.getPort(), sink0.getPort());
    // Only the port differs; the 16 address bytes match the sink's.
    EXPECT_EQ(0, std::memcmp(answer.from.addr, sink0.addr, 16));
    EXPECT_EQ(answer.bytes.getMessage(), QUORVIN::DATASIZE_ANS);
    EXPECT_EQ(answer.bytes.getStatus(), QUORVIN::STATUS_OK);
    EXPECT_EQ(answer.bytes.getOption0(), 1500);
}

TEST_F(Emulator, OnRepeatAnswersOnlyEveryKthIdenticalRequest)
{
    // onRepeat = 3 answers the 3rd, 6th, 9th ... identical request in a run and stays silent on
    // the others.
    emulator.setBehaviour(0, QUORVIN::LATENCY_REQ, Behaviour{.onRepeat = 3});
    const QUORVIN::SendBuffer query = message(QUORVIN::LATENCY_REQ, 0);
    std::vector<size_t> answered;
    for (int send = 1; send <= 6; ++send) {
        ASSERT_TRUE(host.send(sink0, query));
        // The fences go to sink 1, so they do not break the run of identical requests to sink 0.
        answered.push_back(host.untilFence(sink1).size());
    }
    EXPECT_EQ(answered, (std::vector<size_t>{0, 0, 1, 0, 0, 1}));

    // A different request starts a new run.
    ASSERT_TRUE(host.send(sink0, query));
    // Send 7 continues the run; this different option starts a new run at 1, and the next query
    // starts another, so its sends count 1, 2 and 3, and only the third is answered.
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::LATENCY_REQ, 1500)));
    ASSERT_TRUE(host.send(sink0, query));
    ASSERT_TRUE(host.send(sink0, query));
    EXPECT_TRUE(host.untilFence(sink1).empty());
    ASSERT_TRUE(host.send(sink0, query));
    EXPECT_EQ(host.untilFence(sink1).size(), 1u);

    std::vector<uint32_t> repeats;
    for (const Request& r : emulator.requests(0)) {
        repeats.push_back(r.repeat);
    }
    // One count per recorded request to sink 0: sends 1 to 7, then 1 for the 1500 request, then 1,
    // 2, 3 for the new run of queries.
    EXPECT_EQ(repeats, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 1, 1, 2, 3}));
}

TEST_F(Emulator, AnInvalidDatagramCanPrecedeTheAnswer)
{
    struct Case {
        const char* text;
        Behaviour::Before before;
    };
    const Case cases[] = {
        {"short", Behaviour::SHORT},
        {"tag", Behaviour::BAD_TAG},
        {"length", Behaviour::BAD_LENGTH},
        {"other id", Behaviour::OTHER_ID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case replaces the behaviour, so only one kind of bad datagram is active at a time.
        emulator.setBehaviour(0, QUORVIN::PARAMETER_REQ, Behaviour{.before = c.before});
        ASSERT_TRUE(host.send(sink0, message(QUORVIN::PARAMETER_REQ, kStreamFormat)));
        const std::vector<Datagram> got = host.untilFence(sink1);
        // The bad datagram arrives first and the normal answer after it, both from sink 0.
        ASSERT_EQ(got.size(), 2u);
        const QUORVIN::Receive& bad = got[0].bytes;
        const QUORVIN::Receive& good = got[1].bytes;
        EXPECT_EQ(got[0].from, sink0);
        ASSERT_TRUE(good);
        EXPECT_EQ(good.getMessage(), QUORVIN::PARAMETER_ANS);
        EXPECT_EQ(good.getStatus(), QUORVIN::STATUS_OK);
        switch (c.before) {
        case Behaviour::SHORT:
            EXPECT_FALSE(bad);
            // SHORT is the normal answer cut to its first 15 bytes, too short to parse.
            EXPECT_EQ(bad, TIVRA::Buffer(good.begin(), good.begin() + 15));
            break;
        case Behaviour::BAD_TAG:
            EXPECT_FALSE(bad);
            ASSERT_EQ(bad.size(), good.size());
            // BAD_TAG sets byte 0 to 99 and leaves everything from byte 2 on as in the good
            // answer; byte 1 is not compared.
            EXPECT_EQ(bad[0], 99);
            EXPECT_TRUE(std::equal(bad.begin() + 2, bad.end(), good.begin() + 2));
            break;
        case Behaviour::BAD_LENGTH:
            EXPECT_FALSE(bad);
            // BAD_LENGTH keeps the size but fails to parse.
            EXPECT_EQ(bad.size(), good.size());
            break;
        default:
            ASSERT_TRUE(bad);
            // OTHER_ID parses but carries an id two above the expected answer, with the same
            // option.
            EXPECT_EQ(bad.getMessage(), QUORVIN::PARAMETER_ANS + 2);
            EXPECT_EQ(bad.getOption(), good.getOption());
            break;
        }
    }
}

// The delay is longer than any pause of the machine, so that the fence sent
// after the request is answered first however the test is held up.
TEST_F(Emulator, ADelayedAnswerDoesNotHoldBackOtherAnswers)
{
    // The delay applies to both datagrams, so the bad one and the good one both wait.
    constexpr auto kDelay = 2 * timerule::kPatient;
    emulator.setBehaviour(0, QUORVIN::SUPPORT_REQ,
                          Behaviour{.before = Behaviour::SHORT,
                                    .delayUs = static_cast<uint64_t>(std::chrono::microseconds(kDelay).count())});
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::SUPPORT_REQ, 0)));
    // Answered at once while the delayed one waits.
    EXPECT_TRUE(host.untilFence(sink1).empty());
    EXPECT_TRUE(host.fenced);
    // Waits up to twice the delay for the bad datagram; the good one follows it.
    const auto bad = host.receive(2 * kDelay);
    const auto good = host.receive();
    ASSERT_TRUE(bad && good);
    EXPECT_EQ(bad->bytes.size(), 15u);
    ASSERT_TRUE(good->bytes);
    EXPECT_EQ(good->from, sink0);
    EXPECT_EQ(good->bytes.getMessage(), QUORVIN::SUPPORT_ANS);
    const std::vector<Request> records = emulator.requests(0);
    // The fences went to sink 1, so sink 0 recorded only the delayed request.
    ASSERT_EQ(records.size(), 1u);
}

TEST_F(Emulator, DelayedAnswersKeepTheirOrder)
{
    // Each answer is held 50 ms, and the three must still arrive in the order they were asked for.
    emulator.setBehaviour(0, QUORVIN::LATENCY_REQ, Behaviour{.delayUs = 50'000});
    for (uint16_t wanted : {1100, 1200, 1300}) {
        ASSERT_TRUE(host.send(sink0, message(QUORVIN::LATENCY_REQ, wanted)));
    }
    for (uint16_t wanted : {1100, 1200, 1300}) {
        const auto answer = host.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->bytes.getOption0(), wanted);
    }
}

TEST_F(Emulator, TheRecordHoldsEveryDatagramInOrder)
{
    // Each answer awaited, so the order over both sinks is the sending order.
    ASSERT_TRUE(host.exchange(sink0, message(QUORVIN::SUPPORT_REQ, 0)));
    ASSERT_TRUE(host.exchange(sink1, message(QUORVIN::PROBE_REQ, 0)));
    ASSERT_TRUE(host.exchange(sink0, textMessage(QUORVIN::SYNCNAME_REQ, QUORVIN::STATUS_OK, 7, "host")));
    // This invalid datagram gets no answer, so it cannot use exchange, and the test waits on the
    // record instead.
    ASSERT_TRUE(host.sendBytes(sink0, TIVRA::Buffer(15, 0)));
    ASSERT_TRUE(emulator.waitForRequests(
        0, [](const std::vector<Request>& r) { return r.size() == 3; }, 5000ms));

    const std::vector<Request> r0 = emulator.requests(0);
    ASSERT_EQ(r0.size(), 3u);
    EXPECT_TRUE(r0[0].valid);
    EXPECT_EQ(r0[0].message, QUORVIN::SUPPORT_REQ);
    EXPECT_EQ(r0[0].source, host.local());
    EXPECT_EQ(r0[0].sink, 0u);
    // A request without payload is recorded with 16 bytes.
    EXPECT_EQ(r0[0].datagram.size(), 16u);

    EXPECT_EQ(r0[1].message, QUORVIN::SYNCNAME_REQ);
    EXPECT_EQ(r0[1].status, QUORVIN::STATUS_OK);
    EXPECT_EQ(r0[1].option, 7u);
    EXPECT_EQ(r0[1].option0, 7);
    EXPECT_EQ(r0[1].payloadText(), "host");
    // The four text bytes plus header and padding make 24.
    EXPECT_EQ(r0[1].datagram.size(), 24u);  // with its pad bytes

    EXPECT_FALSE(r0[2].valid);
    EXPECT_EQ(r0[2].datagram.size(), 15u);
    // An invalid datagram is still recorded, with its raw bytes but no payload.
    EXPECT_TRUE(r0[2].payload.empty());

    const std::vector<Request> r1 = emulator.requests(1);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(r1[0].message, QUORVIN::PROBE_REQ);
    EXPECT_EQ(r1[0].sink, 1u);
    // One order over the whole target.
    EXPECT_LT(r0[0].order, r1[0].order);
    EXPECT_LT(r1[0].order, r0[1].order);
    EXPECT_LT(r0[1].order, r0[2].order);

    // Clearing with a sink index empties only that sink; the call without an argument empties all.
    emulator.clearRequests(1);
    EXPECT_TRUE(emulator.requests(1).empty());
    EXPECT_EQ(emulator.requests(0).size(), 3u);
    emulator.clearRequests();
    EXPECT_TRUE(emulator.requests(0).empty());
    // After clearing, no SUPPORT_REQ is recorded, so the wait gives up after 20 ms and returns
    // false.
    EXPECT_FALSE(emulator.waitForRequests(0, QUORVIN::SUPPORT_REQ, 1, 20ms));
}

TEST_F(Emulator, TheListenerSeesEachRequest)
{
    std::atomic<int> seen{0};
    std::atomic<int> lastMessage{-1};
    // The callback can run off the test thread, hence the atomic counters.
    emulator.onRequest([&](const Request& r) {
        lastMessage = r.message;
        ++seen;
    });
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::DATASIZE_REQ, 0)));
    ASSERT_TRUE(host.send(sink0, message(QUORVIN::PARAMETER_REQ, 0)));
    EXPECT_EQ(host.untilFence(sink1).size(), 2u);
    emulator.onRequest(nullptr);
    // The fence is a request too; since it is sent last, the last id seen being DATASIZE_REQ
    // rather than PARAMETER_REQ means the fence carries that id.
    EXPECT_EQ(seen.load(), 3);  // the fence too
    EXPECT_EQ(lastMessage.load(), QUORVIN::DATASIZE_REQ);
}

TEST_F(Emulator, KeepsOnlyTheLatestRecordsWhenLimited)
{
    // The record limit is part of the config passed to start, so the target is restarted, and sink
    // 0's address is read again because its port may change.
    emulator.stop();
    config.recordLimit = 2;
    ASSERT_TRUE(emulator.start(config));
    sink0 = emulator.sinkAddress(0);
    for (uint16_t wanted : {1100, 1200, 1300}) {
        // Each exchange waits for its answer, so all three are recorded before the record is read.
        ASSERT_TRUE(host.exchange(sink0, message(QUORVIN::LATENCY_REQ, wanted)));
    }
    const std::vector<Request> r = emulator.requests(0);
    ASSERT_EQ(r.size(), 2u);
    // With a limit of 2, the oldest record (1100) is dropped and the two latest remain.
    EXPECT_EQ(r[0].option0, 1200);
    EXPECT_EQ(r[1].option0, 1300);
}

TEST(EmulatorLinkLocal, AnswersOnALinkLocalAddressWithItsScope)
{
    TIVRA::Socket::InterfaseMap local;
    ASSERT_TRUE(TIVRA::Socket::getMyLocalAddresV6(local, false));
    // The test needs a link-local address and skips itself when the machine has none.
    if (local.empty()) {
        GTEST_SKIP() << "no link-local address on this machine";
    }
    TargetConfig config = TargetConfig::withSinks(1);
    config.address = local.begin()->first;
    TargetEmulator emulator;
    ASSERT_TRUE(emulator.start(config));
    const TIVRA::IPAddress sink = emulator.sinkAddress(0);
    // The sink takes the configured scope index along with the address.
    EXPECT_EQ(sink.ifindex, config.address.ifindex);
    EXPECT_EQ(0, std::memcmp(sink.addr, config.address.addr, 16));

    HostSocket host(config.address);
    ASSERT_TRUE(host.ok());
    const auto answer = host.exchange(sink, message(QUORVIN::SUPPORT_REQ, 0));
    ASSERT_TRUE(answer);
    // The address and scope must match the sink's for this equality to hold, not just the bytes.
    EXPECT_EQ(answer->from, sink);  // the host's exchange compares the scope too
    EXPECT_EQ(answer->bytes.getMessage(), QUORVIN::SUPPORT_ANS);
    const std::vector<Request> r = emulator.requests(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].source, host.local());
}

TEST(EmulatorLifecycle, StartRefusesWhatCannotRun)
{
    TargetEmulator emulator;
    // A config with no sinks cannot start.
    EXPECT_FALSE(emulator.start(TargetConfig{}));  // no sink
    TargetConfig elsewhere = TargetConfig::withSinks(1);
    ASSERT_TRUE(testbed::parseAddress("2001:db8::1", elsewhere.address));  // not on this machine
    // An address not present on this machine cannot be bound, so start fails and the emulator
    // stays stopped.
    EXPECT_FALSE(emulator.start(elsewhere));
    EXPECT_FALSE(emulator.running());

    ASSERT_TRUE(emulator.start(TargetConfig::withSinks(1)));
    EXPECT_TRUE(emulator.running());
    // A second start while running is refused, and a second stop does nothing more.
    EXPECT_FALSE(emulator.start(TargetConfig::withSinks(1)));  // already running
    emulator.stop();
    emulator.stop();
    EXPECT_FALSE(emulator.running());
}

TEST(EmulatorLifecycle, RestartsOnAFixedPortWithFreshRecords)
{
    HostSocket host;
    ASSERT_TRUE(host.ok());
    TargetEmulator emulator;
    TargetConfig config = TargetConfig::withSinks(1);
    // A 10-second delay keeps the answer pending across the stop.
    config.sinks[0].behaviours[QUORVIN::SUPPORT_REQ] = Behaviour{.delayUs = 10'000'000};
    ASSERT_TRUE(emulator.start(config));
    const uint16_t port = emulator.sinkAddress(0).getPort();
    // Stops at once although an answer is still waiting for its delay.
    ASSERT_TRUE(host.send(emulator.sinkAddress(0), message(QUORVIN::SUPPORT_REQ, 0)));
    // Waiting on the record shows the request arrived before stop is called.
    ASSERT_TRUE(emulator.waitForRequests(0, QUORVIN::SUPPORT_REQ, 1, 5000ms));
    emulator.stop();
    // The record outlives stop and is cleared only by the next start.
    EXPECT_EQ(emulator.requests(0).size(), 1u);  // still readable after stop

    config.sinks[0].port = port;
    config.sinks[0].behaviours.clear();
    // The old port is given explicitly and behaviours are cleared, so the new run answers at once
    // on the same port with an empty record.
    ASSERT_TRUE(emulator.start(config));
    EXPECT_EQ(emulator.sinkAddress(0).getPort(), port);
    EXPECT_TRUE(emulator.requests(0).empty());
    const auto answer = host.exchange(emulator.sinkAddress(0), message(QUORVIN::SUPPORT_REQ, 0));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getMessage(), QUORVIN::SUPPORT_ANS);
}

}  // namespace
