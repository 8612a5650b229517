// The target-emulator program run as a child process: its start-up lines,
// its answers, its request log, its control pipe and its end on a signal.
// (Its stream is a realtime test of its own.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EmulatorProgram.h"
#include "Files.h"
#include "FreshNetwork.h"
#include "HostSocket.h"
#include "Loopback.h"
#include "TargetConfigText.h"
#include "protocol/Identifiers.h"
#include "protocol/Message.h"

namespace {

using namespace std::chrono_literals;
using testbed_test::EmulatorChild;
using testbed_test::portOf;
using testbed_test::Program;
using testnet::loopback;

// The program's stdout is read line by line, in a fixed order: first the start-up lines up to
// "ready", then one log line per request in the order the requests arrive, then "stopped on" after
// a signal.
TEST_F(Program, StartsFromAConfigurationAnswersAndLogsEveryRequest)
{
    EmulatorChild child;
    // The behaviour "0:LATENCY_REQ=refuse" applies only to sink 0. It is echoed at 49 and is why
    // the LATENCY_ANS at 74 carries status 0.
    ASSERT_TRUE(child.start(
        {"--config", testbed_test::samplePath(), "--name", "Program Test", "--behaviour", "0:LATENCY_REQ=refuse"}));
    std::string text;
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text, "target Program Test address ::1 ifindex 0");
    ASSERT_TRUE(child.line(text));
    ASSERT_EQ(text.rfind("sink 0 name Main port ", 0), 0u) << text;
    // Each sink's control port is taken from its "name ... port" line. That port is ephemeral, so
    // it is only known once the program has printed it.
    const TIVRA::IPAddress main = loopback(portOf(text));
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text.rfind("sink 0 data-port ", 0), 0u) << text;
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text, "sink 0 behaviour LATENCY_REQ refuse");
    ASSERT_TRUE(child.line(text));
    ASSERT_EQ(text.rfind("sink 1 name Headphones port ", 0), 0u) << text;
    const TIVRA::IPAddress headphones = loopback(portOf(text));
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text.rfind("sink 1 data-port ", 0), 0u) << text;
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text.rfind("other-port ", 0), 0u) << text;
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text.rfind("discovery-port ", 0), 0u) << text;
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text, "ready");

    testbed_test::HostSocket host;
    ASSERT_TRUE(host.ok());
    // exchange sends one datagram and waits for an answer. The checks below also require that the
    // answer comes from the sink's own address and port.
    auto answer = host.exchange(main, QUORVIN::Send(QUORVIN::SUPPORT_REQ, 0, 0UL));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->from, main);
    EXPECT_EQ(answer->bytes.getMessage(), QUORVIN::SUPPORT_ANS);
    EXPECT_EQ(answer->bytes.getStatus(), QUORVIN::STATUS_OK);
    EXPECT_EQ(answer->bytes.getOption(), 0x110E00u);

    // The first option, 2000, reappears in the log at 85 as option 0x00000000000007d0.
    answer = host.exchange(main, QUORVIN::Send(QUORVIN::LATENCY_REQ, 0, 2000, 0, 0, 0));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getMessage(), QUORVIN::LATENCY_ANS);
    EXPECT_EQ(answer->bytes.getStatus(), 0);

    // The request carries 0x0064 (100) in bits 16-31. The answer at 78 carries 0x01F4 (500) there
    // and leaves the other bits unchanged.
    answer = host.exchange(headphones, QUORVIN::Send(QUORVIN::CONNECTPRE_REQ, 0, 0x0000000A00640102UL));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getOption(), 0x0000000A01F40102UL);  // the sink's 500 in bits 16-31
    EXPECT_GT(answer->bytes.size_data(), 0u);                    // it wants the host's name

    // Log lines name the sender as address and port, so the expected text is built from the host
    // socket's own local port.
    const std::string from = " from ::1," + std::to_string(host.local().getPort()) + " ";
    ASSERT_TRUE(child.line(text));
    // Request numbers count across all sinks rather than per sink, so the request to sink 1 at 87
    // is #3.
    EXPECT_EQ(text, "sink 0 #1" + from + "SUPPORT_REQ(4) status 0x0000 option 0x0000000000000000 data 0 repeat 1");
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text, "sink 0 #2" + from + "LATENCY_REQ(6) status 0x0000 option 0x00000000000007d0 data 0 repeat 1");
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text, "sink 1 #3" + from + "CONNECTPRE_REQ(18) status 0x0000 option 0x0000000a00640102 data 0 repeat 1");

    // signal delivers the signal and, as used here, is expected to return 0.
    EXPECT_EQ(child.signal(SIGTERM), 0);
    ASSERT_TRUE(child.line(text));
    EXPECT_EQ(text.rfind("stopped on ", 0), 0u) << text;
    // The one-second wait shows that "stopped on" is the last line the program writes.
    EXPECT_FALSE(child.line(text, 1000ms));  // nothing after it
}

TEST_F(Program, ServesDiscoveryOnTheWellKnownPortByDefault)
{
    // An ASSERT inside the lambda returns only from the lambda. join makes the test wait for the
    // whole body, and any failure still counts for this test.
    std::thread([] {
        ASSERT_TRUE(testnet::enterFreshNetwork());
        EmulatorChild child;
        // Unlike the other tests, this child keeps the fixed discovery port.
        child.wellKnownPort = true;
        ASSERT_TRUE(child.start({"--name", "Default Port"}));
        std::string text;
        ASSERT_TRUE(child.lineStarting("discovery-port ", text));
        // The line names 19642, while the request at 108 goes to QUORVIN::TARGET_PORT. The answer
        // can only arrive if the two are the same port.
        EXPECT_EQ(text, "discovery-port 19642");
        ASSERT_TRUE(child.lineStarting("ready", text));
        testbed_test::HostSocket host;
        ASSERT_TRUE(host.ok());
        const auto answer = host.exchange(loopback(QUORVIN::TARGET_PORT), QUORVIN::Send(QUORVIN::FIND_REQ, 0));
        ASSERT_TRUE(answer);
        std::string name;
        answer->bytes.get_str(name);
        EXPECT_EQ(name, "Default Port");
        EXPECT_EQ(child.signal(SIGTERM), 0);
    }).join();
}

TEST_F(Program, RunsSeveralTargetsEachWithItsDiscoveryPort)
{
    testfile::Scratch dir("target-emulator");
    ASSERT_TRUE(dir.ok());
    // discoveryPort = 0 gives each target a port of its own. The test reads that port back from
    // the target's "] discovery-port " line.
    ASSERT_TRUE(testfile::write(dir / "first.inf", "[target]\nname = First\ndiscoveryPort = 0\nproductId = 7\n"));
    ASSERT_TRUE(testfile::write(dir / "second.inf", "[target]\nname = Second\ndiscoveryPort = 0\nsinks = 2\n"));
    EmulatorChild child;
    ASSERT_TRUE(child.start(
        {"--config", dir / "first.inf", "--config", dir / "second.inf", "--discovery", "PORT_REQ#2=silent"}));
    std::string text;
    std::vector<uint16_t> discovery;
    std::vector<std::string> lines;
    // With more than one target, every start-up line is prefixed "[n]" with the target's index.
    // The loop keeps every line before "ready" for the searches below.
    while (child.line(text) && text != "ready") {
        lines.push_back(text);
        if (text.find("] discovery-port ") != std::string::npos) {
            discovery.push_back(portOf(text));
        }
    }
    ASSERT_EQ(text, "ready");
    ASSERT_EQ(discovery.size(), 2u);
    EXPECT_EQ(lines.front(), "[0] target First address ::1 ifindex 0");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[0] discovery behaviour PORT_REQ#2 silent"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[1] target Second address ::1 ifindex 0"), lines.end());
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("[1] sink 1 name Output 1 port ", 0) == 0; }),
              lines.end());

    testbed_test::HostSocket host;
    ASSERT_TRUE(host.ok());
    const std::string names[] = {"First", "Second"};
    for (size_t t = 0; t < 2; ++t) {
        const auto answer = host.exchange(loopback(discovery[t]), QUORVIN::Send(QUORVIN::FIND_REQ, 0));
        ASSERT_TRUE(answer);
        std::string name;
        answer->bytes.get_str(name);
        EXPECT_EQ(name, names[t]);
        // The first target's productId 7 comes back as the FIND answer's option. The second target
        // sets no productId and answers 0.
        EXPECT_EQ(answer->bytes.getOption(), t == 0 ? 7u : 0u);
        // Discovery requests are logged per target and numbered from #1 in each target, so both
        // targets log their request as #1.
        ASSERT_TRUE(child.lineStarting("[" + std::to_string(t) + "] discovery #1 from ", text));
        EXPECT_NE(text.find(" to ::1 FIND_REQ(0)"), std::string::npos) << text;
    }
    // Sink 2 of the first target does not answer, sink 1 does.
    ASSERT_TRUE(host.send(loopback(discovery[0]), QUORVIN::Send(QUORVIN::PORT_REQ, 0, 2, 0, 1, 1)));
    // The PORT_REQ for sink 2 is sent first and gets no answer, so the first answer to arrive is
    // the one for sink 1. getOption0 == 1 confirms this.
    const auto one = host.exchange(loopback(discovery[0]), QUORVIN::Send(QUORVIN::PORT_REQ, 0, 1, 0, 1, 1));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->bytes.getOption0(), 1);
    EXPECT_EQ(child.signal(SIGTERM), 0);
}

TEST_F(Program, RunsWithoutAConfigurationAndEndsOnSigint)
{
    EmulatorChild child;
    // With no "--config", "--sinks 3" creates three sinks, and the "*" in the behaviour rule
    // applies it to every sink.
    ASSERT_TRUE(child.start({"--sinks", "3", "--behaviour", "*:PROBE_REQ=silent"}));
    std::string text;
    std::vector<uint16_t> ports;
    while (child.line(text) && text != "ready") {
        // Only "sink N name ... port" lines are collected, so ports[i] is sink i's control port.
        // Lines such as "data-port" are skipped.
        if (text.rfind("sink ", 0) == 0 && text.find(" name ") != std::string::npos) {
            ports.push_back(portOf(text));
        }
    }
    ASSERT_EQ(text, "ready");
    ASSERT_EQ(ports.size(), 3u);
    testbed_test::HostSocket host;
    ASSERT_TRUE(host.ok());
    const auto answer = host.exchange(loopback(ports[2]), QUORVIN::Send(QUORVIN::DATASIZE_REQ, 0));
    ASSERT_TRUE(answer);
    // An unconfigured sink answers DATASIZE_REQ with 1500.
    EXPECT_EQ(answer->bytes.getOption0(), 1500);
    ASSERT_TRUE(host.send(loopback(ports[1]), QUORVIN::Send(QUORVIN::PROBE_REQ, 0)));
    // The DATASIZE_REQ to sink 2 was #1, so the PROBE_REQ to sink 1 is logged as #2.
    ASSERT_TRUE(child.lineStarting("sink 1 #2 ", text));
    EXPECT_NE(text.find("PROBE_REQ(42)"), std::string::npos) << text;
    // An empty result with fenced set means the fence came back and nothing arrived before it.
    // That is, the silent PROBE_REQ got no answer.
    EXPECT_TRUE(host.untilFence(loopback(ports[1])).empty());
    EXPECT_TRUE(host.fenced);
    // SIGINT is expected to end the program with the same result as SIGTERM.
    EXPECT_EQ(child.signal(SIGINT), 0);
}

TEST_F(Program, RefusesBadArgumentsWithAMessage)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 2 marks arguments refused while parsing. Status 1 marks failures found while starting
    // up: an address that cannot be bound, or a control pipe that cannot be created or is not a
    // FIFO.
    const Case cases[] = {
        {{"--config", "/nonexistent/target.inf"}, 2, "/nonexistent/target.inf"},
        {{"--behaviour", "0:LATENCY_REQ=sulk"}, 2, "bad behaviour"},
        {{"--behaviour", "LATENCY_REQ=silent"}, 2, "bad behaviour"},
        {{"--behaviour", "4:LATENCY_REQ=silent"}, 2, "does not exist"},
        {{"--sinks", "0"}, 2, "bad sink count"},
        {{"--ifindex", "x"}, 2, "bad interface index"},
        {{"--address", "nowhere"}, 2, "bad address"},
        {{"--colour", "red"}, 2, "unknown option"},
        {{"--config"}, 2, "missing value"},
        {{"--set", "0:ppm=lots"}, 2, "bad setting: ppm"},
        {{"--set", "0:colour=red"}, 2, "bad setting: colour"},
        {{"--set", "ppm=1"}, 2, "bad setting"},
        {{"--set", "3:ppm=1"}, 2, "does not exist"},
        {{"--log-port", "x"}, 2, "bad log port"},
        {{"--discovery-port", "x"}, 2, "bad discovery port"},
        {{"--discovery", "PORT_REQ#x=silent"}, 2, "bad discovery behaviour"},
        {{"--address", "2001:db8::1"}, 1, "cannot bind"},
        {{"--control", "/nonexistent/control"}, 1, "cannot make the control pipe /nonexistent/control"},
        {{"--control", "/dev/null"}, 1, "not a named pipe: /dev/null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EmulatorChild child;
        // start succeeds even when the program refuses its arguments. The refusal shows up only in
        // the exit status and in stderr.
        ASSERT_TRUE(child.start(c.args));
        EXPECT_EQ(child.wait(), c.status);
        EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
    }
}

// The program with two sinks and its control pipe, up to "ready".
class ControlledProgram : public Program {
protected:
    // SetUp leaves the program running with its sink addresses, discovery address and control line
    // already collected. Each test then drives it through command and volume.
    void SetUp() override
    {
        // The base fixture's set-up runs before the child is started.
        Program::SetUp();
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(host.ok());
        pipe = dir / "control";
        ASSERT_TRUE(child.start({"--sinks", "2", "--name", "Den", "--control", pipe}));
        std::string text;
        while (child.line(text) && text != "ready") {
            if (text.rfind("sink ", 0) == 0 && text.find(" name ") != std::string::npos) {
                sinks.push_back(loopback(portOf(text)));
            } else if (text.rfind("discovery-port ", 0) == 0) {
                discovery = loopback(portOf(text));
            } else if (text.rfind("control ", 0) == 0) {
                announced = text;
            }
        }
        ASSERT_EQ(text, "ready");
        ASSERT_EQ(sinks.size(), 2u);
        // The "control" line must name exactly the path that was passed in.
        ASSERT_EQ(announced, "control " + pipe);
        struct stat st {};
        ASSERT_EQ(stat(pipe.c_str(), &st), 0);
        ASSERT_TRUE(S_ISFIFO(st.st_mode));
    }

    // Writes the text to the pipe; the answer line to the command in it.
    std::string command(const std::string& text)
    {
        // When a FIFO has no reader, open with O_NONBLOCK and O_WRONLY fails at once instead of
        // blocking. A program that is not reading gives "cannot open the pipe" and the test does
        // not hang.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return "cannot open the pipe";
        }
        // A short write counts as a failure, just like an error.
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        std::string answer;
        // The answer is the next stdout line starting "control: ". If the write failed or no such
        // line arrives, the result is "no answer".
        return written && child.lineStarting("control: ", answer) ? answer : "no answer";
    }

    // The sink's volume item (item 2) as the control channel reads it.
    std::optional<int16_t> volume(size_t sink)
    {
        // The item number, 2, goes in the first option of the CONTROLVALUE_REQ.
        const auto answer = host.exchange(sinks[sink], QUORVIN::Send(QUORVIN::CONTROLVALUE_REQ, 0, 2, 0, 0, 0));
        if (!answer || answer->bytes.getMessage() != QUORVIN::CONTROLVALUE_ANS) {
            return std::nullopt;
        }
        // The option is reinterpreted as int16_t so that negative volumes come back signed. For
        // example, -1200 set at 294 reads back as -1200 at 295.
        return static_cast<int16_t>(answer->bytes.getOption1());
    }

    // Members are initialised before SetUp runs, so dir already exists when the pipe path is built
    // from it.
    testfile::Scratch dir{"target-emulator"};
    std::string pipe;
    EmulatorChild child;
    testbed_test::HostSocket host;
    // Sink addresses are stored in the order of the sink lines, so sinks[i] is sink i.
    std::vector<TIVRA::IPAddress> sinks;
    TIVRA::IPAddress discovery;
    std::string announced;
};

// A volume set at the device is what the host reads next; a hidden sink is
// gone from the discovery answers and its port is silent, until it is
// shown again with its state as it was.
TEST_F(ControlledProgram, CommandsChangeTheRunningTargetAndAreAnswered)
{
    // Both sinks start at volume 0. Setting sink 1 must leave sink 0 unchanged, which 296 checks.
    EXPECT_EQ(volume(1), 0);
    EXPECT_EQ(command("volume 0 1 -1200\n"), "control: volume 0 1 -1200 done");
    EXPECT_EQ(volume(1), -1200);
    EXPECT_EQ(volume(0), 0);

    // The tab splits "Output" and "1" into separate words, so there is one word too many. The echo
    // joins the words with single spaces.
    EXPECT_EQ(command("hide Den Output\t1\n"), "control: hide Den Output 1 refused: usage: hide TARGET SINK");
    // Leading and trailing spaces, repeated spaces and the CR are all ignored. The target is named
    // "Den" here, not by its index.
    EXPECT_EQ(command("  hide   Den 1 \r\n"), "control: hide Den 1 done");
    auto answer = host.exchange(discovery, QUORVIN::Send(QUORVIN::PORT_REQ, 0, 0, 0, 0, 1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getOption0(), 2);  // the numbers stay
    ASSERT_EQ(answer->bytes.size_data(), 1024u);
    EXPECT_EQ(answer->bytes.get_data()[0], 0x02);  // sink number 1 alone
    EXPECT_EQ(answer->bytes.get_data()[512], 0x02);
    // Hidden sink 1 is asked for under number 2: discovery numbers start at 1. After "show", the
    // same request returns sinks[1]'s port at 327.
    answer = host.exchange(discovery, QUORVIN::Send(QUORVIN::PORT_REQ, 0, 2, 0, 1, 1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getOption2(), 0);  // no sink under number 2
    // Its status entry is refused; the other keeps its number.
    answer = host.exchange(discovery, QUORVIN::Send(QUORVIN::STATUS_REQ, 0, 2, 0, 0, 1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getStatus(), 0);
    answer = host.exchange(discovery, QUORVIN::Send(QUORVIN::STATUS_REQ, 0, 1, 0, 0, 1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getStatus(), QUORVIN::STATUS_OK);
    EXPECT_EQ(answer->bytes.getOption2(), sinks[0].getPort());
    // The hidden sink's port takes requests and answers none of them.
    ASSERT_TRUE(host.send(sinks[1], QUORVIN::Send(QUORVIN::SUPPORT_REQ, 0, 0UL)));
    ASSERT_TRUE(host.send(sinks[1], QUORVIN::Send(QUORVIN::CONTROLVALUE_REQ, 0, 2, 0, 0, 0)));
    // The fence goes through sink 0. Because nothing arrives before it, neither request sent to
    // hidden sink 1 was answered.
    EXPECT_TRUE(host.untilFence(sinks[0]).empty());
    EXPECT_TRUE(host.fenced);

    // Sinks are addressed by number. "Output" on its own matches no sink.
    EXPECT_EQ(command("show 0 Output\n"), "control: show 0 Output refused: no sink Output");
    EXPECT_EQ(command("show 0 1\n"), "control: show 0 1 done");
    answer = host.exchange(discovery, QUORVIN::Send(QUORVIN::PORT_REQ, 0, 2, 0, 1, 1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes.getOption2(), sinks[1].getPort());
    // The volume set before "hide" is still in place after "show".
    EXPECT_EQ(volume(1), -1200);

    EXPECT_EQ(child.signal(SIGTERM), 0);
    // After SIGTERM the FIFO the program created no longer exists.
    EXPECT_NE(access(pipe.c_str(), F_OK), 0);  // the pipe it made goes with it
}

// Every malformed command gets its refusal and changes nothing; the
// control goes on with the next line.
TEST_F(ControlledProgram, MalformedCommandsAreRefusedAndTheNextOneRuns)
{
    struct Case {
        std::string line;
        std::string answer;
    };
    // The accepted volume range is -32768..32767, so both 32768 and -32769 are refused. A leading
    // "+", a unit suffix and a lone "-" are refused as well. A control byte is echoed as "?". A
    // 2000-byte line is refused without an echo.
    const Case cases[] = {
        {"louder 0 0", "control: louder 0 0 refused: unknown command"},
        {"volume 0 0", "control: volume 0 0 refused: usage: volume TARGET SINK VALUE"},
        {"volume 0 0 -100 5", "control: volume 0 0 -100 5 refused: usage: volume TARGET SINK VALUE"},
        {"hide 0", "control: hide 0 refused: usage: hide TARGET SINK"},
        {"volume 1 0 -100", "control: volume 1 0 -100 refused: no target 1"},
        {"volume Attic 0 -100", "control: volume Attic 0 -100 refused: no target Attic"},
        {"hide 0 2", "control: hide 0 2 refused: no sink 2"},
        {"volume 0 0 32768", "control: volume 0 0 32768 refused: bad volume 32768"},
        {"volume 0 0 -32769", "control: volume 0 0 -32769 refused: bad volume -32769"},
        {"volume 0 0 -12dB", "control: volume 0 0 -12dB refused: bad volume -12dB"},
        {"volume 0 0 +5", "control: volume 0 0 +5 refused: bad volume +5"},
        {"volume 0 0 -", "control: volume 0 0 - refused: bad volume -"},
        {"hide\x01 0 0", "control: hide? 0 0 refused: unknown command"},
        {std::string(2000, 'x'), "control: refused: line too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        // Each case gets exactly one answer line. A second line would be read by the next case's
        // command and make it fail.
        EXPECT_EQ(command(c.line + "\n"), c.answer);
    }
    EXPECT_EQ(volume(0), 0);  // nothing refused took effect
    ASSERT_TRUE(host.send(sinks[0], QUORVIN::Send(QUORVIN::SUPPORT_REQ, 0, 0UL)));
    // After all the refusals, sink 0 still answers its one SUPPORT_REQ before the fence, so the
    // program keeps serving.
    EXPECT_EQ(host.untilFence(sinks[0]).size(), 1u);
    // Blank lines get no answer; two commands in one write both run.
    EXPECT_EQ(command("\n \nvolume 0 0 -32768\nhide 0 0\n"), "control: volume 0 0 -32768 done");
    std::string text;
    ASSERT_TRUE(child.lineStarting("control: ", text));
    EXPECT_EQ(text, "control: hide 0 0 done");
    // Sink 0 has to be shown again: a hidden sink answers nothing, so volume(0) would fail.
    EXPECT_EQ(command("show 0 0\n"), "control: show 0 0 done");
    EXPECT_EQ(volume(0), -32768);
}

}  // namespace
