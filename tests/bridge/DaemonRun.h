// The daemon as it ships, run end to end: a host namespace holding the daemon
// under the driver stand-in, joined by a veth (or, with the options asking
// for it, through the link emulator) to a target namespace where the
// emulator program runs two targets (fe80::2: "Main" and "Feed"; fe80::3:
// "Tail", chained behind "Feed"). Both programs write their output to files
// in a scratch directory, which the test follows; the stand-in's directory
// is in there too, and the daemon's syslog datagrams are taken in the host
// namespace. A failed test prints all of it. Programs, namespaces and files
// go with the fixture.
//
// The daemon's own windows are fixed (a 30 ms search, 10 ms answer waits),
// and a pause of the machine can make a scan miss a target; the daemon
// repeats its scan every 20 s, so whatever a scan brings is waited for
// through several of them (timerule::scans), never only the first.
#pragma once

#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "HostStreamLines.h"
#include "Loopback.h"
#include "Namespaces.h"
#include "Programs.h"
#include "StandinRun.h"
#include "TimeRule.h"
#include "bridge/BridgeMemHeader.h"
#include "testbed/driver/DriverStandin.h"
#include "testbed/player/CounterCheck.h"

namespace daemonrun {

using namespace std::chrono_literals;
using standin::count;

// The card file's ring is the default one (32 periods of 38400 bytes).
inline constexpr uint64_t kRingBytes = 1228800;
// Where the daemon sends its syslog datagrams.
inline constexpr uint16_t kLogPort = 19640;

struct CardNames {
    std::string target;
    std::string sink;
};

// name1 and name2 of a card's header, read from the stand-in's card file.
inline std::optional<CardNames> cardNames(const std::string& cardFile, uint64_t ringBytes = kRingBytes)
{
    const std::string bytes = testfile::read(cardFile);
    if (bytes.size() < ringBytes + 160) {
        return std::nullopt;
    }
    const char* header = bytes.data() + ringBytes;
    return CardNames{std::string(header + 32, strnlen(header + 32, 64)), std::string(header + 96, strnlen(header + 96, 64))};
}

// The daemon's log datagrams, taken on [::1]:19640 where it sends them
// (its standard output loses what is queued when it exits at once).
// The daemon sends each line from the thread that logs it, before it acts
// on what the line says, so a line is in this socket before any effect of
// it that a test can see (a driver request, a card): what is read and
// counted is taken under one lock, together with what the socket still
// holds, and a reader kept from running on a busy machine neither hides a
// line from a count nor, with a large receive buffer, loses one.
class LogReceiver {
public:
    // Binds in the calling thread's namespace.
    bool open()
    {
        fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in6 a = testnet::loopbackSocketAddress(kLogPort);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
            return false;
        }
        // The daemon's sends do not wait: what the socket refuses is lost.
        const int bytes = 32 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        reader = std::thread([this] {
            while (!stopping) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) {
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex);
                take();
            }
        });
        return true;
    }
    ~LogReceiver()
    {
        stopping = true;
        if (reader.joinable()) {
            reader.join();
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        take();
        return datagrams.size();
    }
    // Datagrams that hold the text.
    size_t count(const std::string& line) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        take();
        size_t n = 0;
        for (const auto& d : datagrams) {
            n += d.find(line) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // Each datagram's line as the daemon logged it (its header cut off), in order.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        take();
        std::vector<std::string> out;
        out.reserve(datagrams.size());
        for (const auto& d : datagrams) {
            out.push_back(message(d));
        }
        return out;
    }
    // For a failure's output: one line each, other bytes (the binary send
    // statistics) shown as their count.
    std::string text() const
    {
        std::string out;
        for (const std::string& line : lines()) {
            size_t odd = 0;
            for (const char c : line) {
                odd += (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f ? 1 : 0;
            }
            out += odd == 0 ? line : "<" + std::to_string(line.size()) + " bytes, not text>";
            out += "\n";
        }
        return out;
    }

private:
    // "<PRI>" and 26 characters of stamp and host go before the line.
    static std::string message(const std::string& datagram)
    {
        const size_t close = datagram.find('>');
        const size_t at = close == std::string::npos || close > 4 ? 0 : close + 27;
        return at < datagram.size() ? datagram.substr(at) : std::string();
    }
    // Everything the socket holds now; the caller holds the lock.
    void take() const
    {
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                return;
            }
            datagrams.emplace_back(buffer.data(), static_cast<size_t>(n));
        }
    }

    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread reader;
    mutable std::mutex mutex;
    mutable std::vector<char> buffer = std::vector<char>(65536);
    mutable std::vector<std::string> datagrams;
};

class DaemonRun : public ::testing::Test {
protected:
    using Side = testnet::Namespaces::Side;

    DaemonRun() = default;
    // The namespaces as the options say (the link emulator between them).
    explicit DaemonRun(const testnet::Namespaces::Options& options) : net(options) {}

    // Emulator sink of each card's sink name: its line prefix and recording.
    struct SinkOut {
        std::string prefix;  // "[0] sink 1"
        std::string stream;  // "[0] stream sink 1"
        std::string audio;
    };

    void SetUp() override
    {
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_TRUE(net.addTargetAddress(1));
        ASSERT_TRUE(net.inHost([&] { return log.open(); }));
        ASSERT_TRUE(scratch.ok());
        dir = scratch.path();
        standinDir = dir + "/driver";
        std::filesystem::create_directory(standinDir);
        writeConfigs();
    }
    void TearDown() override
    {
        daemon.stop();
        emulator.stop();
        if (HasFailure()) {
            std::cout << "---- the daemon's standard output\n" << daemonOutput()
                      << "---- the daemon's syslog datagrams\n" << log.text()
                      << "---- the driver stand-in's journal\n" << testfile::read(standinDir + "/journal")
                      << "---- the emulator's output\n" << emulatorOutput()
                      << "---- what the streams show\n" << streamDiagnosis() << std::flush;
        }
    }

    void writeConfigs()
    {
        writeAlpha("");
        writeBeta("");
        writeSettings("[global]\nDebug = stdout\n");
        sinks["Main"] = {"[0] sink 0", "[0] stream sink 0", dir + "/main.raw"};
        sinks["Feed"] = {"[0] sink 1", "[0] stream sink 1", dir + "/feed.raw"};
        sinks["Tail"] = {"[1] sink 0", "[1] stream sink 0", dir + "/tail.raw"};
    }

    // Alpha, with the extra lines in its target group and in Main's.
    void writeAlpha(const std::string& mainLines, const std::string& targetLines = "") const
    {
        testfile::write(dir + "/alpha.inf",
                        "[target]\nname = Alpha\naddress = fe80::2%" + std::string(testnet::Namespaces::kTargetLink)
                            + "\n" + targetLines + "[sink.0]\nname = Main\naudioFile = " + dir + "/main.raw\n"
                            + mainLines + "[sink.1]\nname = Feed\naudioFile = " + dir + "/feed.raw\n");
    }
    // Tail is fed by Alpha's sink number 2 (Feed): the end of Feed's chain.
    void writeBeta(const std::string& tailLines) const
    {
        testfile::write(dir + "/beta.inf",
                        "[target]\nname = Beta\naddress = fe80::3%" + std::string(testnet::Namespaces::kTargetLink)
                            + "\n[status.1]\nstate = 0\nsink = 0\npeer = fe80::2\npeerSink = 2\n"
                            + "[sink.0]\nname = Tail\naudioFile = " + dir + "/tail.raw\n" + tailLines);
    }

    // A program in the namespace with its output appended to the file.
    testprog::Program startLogged(Side side, const std::vector<std::string>& argv, const std::string& output)
    {
        return net.start(side, argv, output);
    }

    // The emulator's control pipe (its --control option), and a command sent
    // on it, waited for until the emulator carried it out.
    std::string controlPipe() const { return dir + "/control"; }
    // Sends a command to the emulator and waits for it to be carried out.
    void command(const std::string& line)
    {
        const std::string done = "control: " + line + " done\n";
        const size_t before = testfile::occurrences(emulatorOutput(), done);
        // Without waiting: the emulator holds the pipe open, or it is gone.
        const int fd = ::open(controlPipe().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string text = line + "\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        ASSERT_TRUE(written) << line;
        ASSERT_TRUE(waitEmulator(done, before + 1, 5s)) << emulatorOutput();
    }

    // The emulator on both targets, with more options.
    void startEmulator(const std::vector<std::string>& options = {})
    {
        const size_t ready = testfile::occurrences(emulatorOutput(), "ready\n");
        std::vector<std::string> argv{testprog::emulator(), "--config", dir + "/alpha.inf", "--config",
                                      dir + "/beta.inf"};
        argv.insert(argv.end(), options.begin(), options.end());
        emulator = net.start(Side::Target, argv, emulatorFile());
        ASSERT_TRUE(emulator.started());
        ASSERT_TRUE(waitEmulator("ready\n", ready + 1, 10s)) << emulatorOutput();
    }

    // The daemon under the stand-in with its options, and the daemon's own
    // arguments after the settings file.
    void startDaemon(const std::vector<std::string>& standinOptions = {}) { startDaemonWith(settingsFile(), standinOptions); }
    void startDaemonWith(const std::string& settings, const std::vector<std::string>& standinOptions = {},
                         const std::vector<std::string>& daemonArguments = {})
    {
        std::vector<std::string> argv{testprog::standin(), "--dir", standinDir};
        argv.insert(argv.end(), standinOptions.begin(), standinOptions.end());
        argv.insert(argv.end(), {"--", testprog::daemon(), settings});
        argv.insert(argv.end(), daemonArguments.begin(), daemonArguments.end());
        daemon = net.start(Side::Host, argv, daemonFile());
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(events.open(standinDir, 10s));
    }

    // Emulator and daemon, and the three cards attached.
    void startAll()
    {
        ASSERT_NO_FATAL_FAILURE(startEmulator());
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_TRUE(waitAttached(3));
    }

    // The daemon and the emulator anew, on an empty stand-in directory and
    // without recordings, all three cards attached: an attempt made again
    // from the start. (Outputs and log lines go on: count from before.)
    void restartAll()
    {
        daemon.stop();
        emulator.stop();
        std::filesystem::remove_all(standinDir);
        std::filesystem::create_directory(standinDir);
        for (const auto& [name, out] : sinks) {
            std::filesystem::remove(out.audio);
        }
        ASSERT_NO_FATAL_FAILURE(startAll());
    }

    // Whether a play's output shows that the daemon could not start its
    // stream (the card's error status): an answer it waits for in its own
    // fixed windows (three sends of 10 ms) came late.
    static bool startRefused(int status, const std::string& output)
    {
        return status != 0 && output.find("error status=0x8") != std::string::npos;
    }

    // The daemon's first scan usually brings every card; a search that a
    // pause made miss leaves a sink to a later one.
    bool waitAttached(size_t cards, std::chrono::milliseconds timeout = timerule::scans(3)) const
    {
        return timerule::waitFor([&] { return attachedCards() >= cards; }, timeout);
    }
    size_t attachedCards() const
    {
        size_t n = 0;
        for (int card = 0; card < testbed::DriverEvents::kCards; ++card) {
            n += events.attaches(card) > events.removes(card) ? 1 : 0;
        }
        return n;
    }

    // The journal with every request counted so far (the stand-in bumps a
    // request's counter before it writes the request's line).
    std::vector<testbed::JournalLine> journal() const
    {
        std::vector<testbed::JournalLine> lines;
        uint32_t want = 0;
        for (int card = 0; card < testbed::DriverEvents::kCards; ++card) {
            want += events.creates(card) + events.removes(card) + events.attaches(card) + events.wakeups(card) +
                    events.notifies(card);
        }
        want += events.inits();
        timerule::waitFor([&] {
            lines = testbed::readJournal(standinDir);
            return lines.size() >= want;
        }, 5s);
        return lines;
    }

    // Every card made was closed and removed once (its removal carries the
    // header's state), and the final request (card 0's number, no state)
    // came last.
    void expectEveryCardRemoved() const
    {
        const auto journal = this->journal();
        for (const auto& line : journal) {
            if (line.request == "CREATE") {
                const int card = static_cast<int>(line.result);
                size_t removed = 0;
                for (const auto& l : journal) {
                    removed += l.request == "REMOVE" && l.card == card
                                       && l.hostStatus == uint32_t{QUORVIN::QUORVIN_BR_STATUS_CLOSED}
                                   ? 1
                                   : 0;
                }
                EXPECT_EQ(removed, 1U) << card;
            }
        }
        ASSERT_FALSE(journal.empty());
        const auto& last = journal.back();
        EXPECT_EQ(last.request, "REMOVE");
        EXPECT_EQ(last.card, 0);
        EXPECT_EQ(last.arg, 0U);
        EXPECT_FALSE(last.hostStatus);
    }

    // A start that ended after INIT: the journal holds INIT, answered so,
    // and the final request from the bridge's end, nothing else.
    void expectOnlyInitAndTheFinalRequest(bool initRefused) const
    {
        const auto journal = this->journal();
        ASSERT_EQ(journal.size(), 2U);
        EXPECT_EQ(journal[0].request, "INIT");
        if (initRefused) {
            EXPECT_LT(journal[0].result, 0);
        } else {
            EXPECT_EQ(journal[0].result, 0);
        }
        EXPECT_EQ(journal[1].request, "REMOVE");
        EXPECT_FALSE(journal[1].hostStatus);
    }

    // The card whose header names the sink, -1 if none.
    int cardOf(const std::string& sink) const
    {
        for (int card = 0; card < 16; ++card) {
            const auto names = cardNames(testbed::driverCardFile(standinDir, card), ringBytes);
            if (names && names->sink == sink && events.attaches(card) > events.removes(card)) {
                return card;
            }
        }
        return -1;
    }

    // The volume the card's header shows, -1 when it cannot be read.
    int32_t cardVolume(int card) const
    {
        const std::string file = testfile::read(testbed::driverCardFile(standinDir, card));
        int32_t volume = -1;
        if (file.size() >= ringBytes + offsetof(QUORVIN::BridgeMemHeader, volume) + sizeof volume) {
            std::memcpy(&volume, file.data() + ringBytes + offsetof(QUORVIN::BridgeMemHeader, volume), sizeof volume);
        }
        return volume;
    }

    // The daemon's log lines scan by scan: block i holds the i-th scan's
    // "SCAN Target interval" and the lines after it up to the next scan.
    std::vector<std::vector<std::string>> scanBlocks() const
    {
        std::vector<std::vector<std::string>> blocks;
        for (const std::string& line : log.lines()) {
            if (line == "SCAN Target interval") {
                blocks.emplace_back();
            }
            if (!blocks.empty()) {
                blocks.back().push_back(line);
            }
        }
        return blocks;
    }
    // Nodes the daemon set up under the name ("Alpha:Main"): set-ups that
    // named it and ended in a node (one that came too late for the daemon's
    // own windows ends in "setSink Err" and is made again by a later scan).
    size_t builtAs(const std::string& name) const
    {
        size_t built = 0;
        bool naming = false;
        for (const std::string& line : log.lines()) {
            if (line.rfind("TargetName : ", 0) == 0) {
                naming = line == "TargetName : " + name;
            } else if (naming && line.rfind("add node:", 0) == 0) {
                ++built;
                naming = false;
            } else if (line == "setSink Err" || line == "Socket Err" || line.rfind("card number not usable", 0) == 0) {
                naming = false;
            }
        }
        return built;
    }
    // Whether one of the lines starts with `prefix`.
    static bool hasLine(const std::vector<std::string>& lines, const std::string& prefix)
    {
        for (const std::string& line : lines) {
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::string settingsFile() const { return dir + "/setting.inf"; }
    void writeSettings(const std::string& text) const { testfile::write(settingsFile(), text); }
    std::string emulatorFile() const { return dir + "/emulator.out"; }
    std::string daemonFile() const { return dir + "/daemon.out"; }
    std::string emulatorOutput() const { return testfile::read(emulatorFile()); }
    std::string daemonOutput() const { return testfile::read(daemonFile()); }

    bool waitEmulator(const std::string& what, size_t times, std::chrono::milliseconds timeout) const
    {
        return timerule::waitFor([&] { return testfile::occurrences(emulatorOutput(), what) >= times; }, timeout);
    }
    bool waitDaemon(const std::string& what, size_t times, std::chrono::milliseconds timeout) const
    {
        return timerule::waitFor([&] { return testfile::occurrences(daemonOutput(), what) >= times; }, timeout);
    }

    // Output lines of the emulator that start with `prefix` and hold `part`.
    size_t emulatorLines(const std::string& prefix, const std::string& part) const
    {
        std::istringstream in(emulatorOutput());
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            n += line.rfind(prefix + " ", 0) == 0 && line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // The exchanges among them: the daemon sends a request again when its
    // answer is late, and the emulator counts such a run of one datagram,
    // so only the first send of each exchange says "repeat 1".
    size_t emulatorExchanges(const std::string& prefix, const std::string& part) const
    {
        std::istringstream in(emulatorOutput());
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            n += line.rfind(prefix + " ", 0) == 0 && line.find(part) != std::string::npos
                         && line.size() >= 9 && line.compare(line.size() - 9, 9, " repeat 1") == 0
                     ? 1
                     : 0;
        }
        return n;
    }

    // The card player on a card, to its end; its exit status.
    int play(int card, const std::vector<std::string>& options, std::string* output = nullptr) const
    {
        std::vector<std::string> argv{testprog::player(), testbed::driverCardFile(standinDir, card), "--events",
                                      standinDir + "/" + testbed::kDriverEventsFile};
        // A ring of 640 ms, so that a player starved on a loaded machine
        // (sanitizers, parallel tests) does not run the card dry.
        argv.insert(argv.end(), {"--periods", "16", "--period-frames", "1920"});
        argv.insert(argv.end(), options.begin(), options.end());
        return testprog::run(argv, output);
    }

    // The counter recorded by a sink from byte `from` of its recording.
    testbed::CounterCheck recording(const std::string& sink, size_t from = 0) const
    {
        const std::string audio = testfile::read(sinks.at(sink).audio);
        const size_t at = std::min(from, audio.size());
        return testbed::checkCounter(reinterpret_cast<const uint8_t*>(audio.data()) + at, audio.size() - at,
                                     QUORVIN::QUORVIN_BR_FORMAT_PCM16, 2);
    }

    // What explains a stream's damage, from both ends: the host ring's
    // silence blocks (each time it ran dry while playing), the worker's
    // largest lateness, and per sink stream its lowest level, underruns and
    // longest gap between bursts.
    std::string streamDiagnosis() const
    {
        teststream::HostLines host;
        std::istringstream daemon(daemonOutput());
        for (std::string line; std::getline(daemon, line);) {
            host.take(line);
        }
        std::ostringstream out;
        out << "host: " << host.describe() << "\n";
        std::istringstream target(emulatorOutput());
        for (std::string line; std::getline(target, line);) {
            const size_t at = line.find("stream sink ");
            if (at == std::string::npos) {
                continue;
            }
            const auto field = [&](const std::string& key) {
                const size_t k = line.find(" " + key + " ");
                if (k == std::string::npos) {
                    return std::string("-");
                }
                const size_t from = k + key.size() + 2;
                return line.substr(from, line.find(' ', from) - from);
            };
            const size_t interval = line.find(" interval-us ");
            std::string longest = "-";
            if (interval != std::string::npos) {
                const size_t k = line.find(" max ", interval);
                longest = k == std::string::npos ? "-" : line.substr(k + 5, line.find(' ', k + 5) - k - 5) + " us";
            }
            out << line.substr(at, line.find(' ', line.find('#', at)) - at) << ": level min/max " << field("level")
                << " bytes, underruns " << field("underruns") << ", missing " << field("missing")
                << ", longest gap between bursts " << longest << "\n";
        }
        return out.str();
    }

    // One attempt's play into the sink's card (waited for through the
    // scans): the player's exit status. Nothing when the daemon could not
    // start the stream (the card showed its error status): an answer it
    // waits for in its own fixed windows (three sends of 10 ms) came late,
    // which is reported to `attempts` as a missed deadline; the daemon then
    // drops the node and builds the card anew, and the card's removal is
    // awaited here.
    std::optional<int> playAttempt(const std::string& sink, const std::vector<std::string>& options,
                                   std::string& output, timerule::Attempts& attempts)
    {
        int card = -1;
        if (!timerule::waitFor([&] { return (card = cardOf(sink)) >= 0; }, timerule::scans(3))) {
            ADD_FAILURE() << "no card for " << sink;
            return std::nullopt;
        }
        const uint32_t removed = events.removes(card);
        const timerule::Ns from = timerule::now();
        const int status = play(card, options, &output);
        if (startRefused(status, output)) {
            attempts.deadline(false, "the daemon could not start the stream on " + sink + "'s card", from,
                              timerule::now(), 20ms);
            EXPECT_TRUE(events.waitRemoves(card, removed + 1, timerule::scans(1)));
            refusedStarts.push_back(card);
            return std::nullopt;
        }
        return status;
    }

    // A second of counter into the sink's card, recorded clean from its
    // start (what the sink's recording file gained over the stream).
    void playsClean(const std::string& sink)
    {
        timerule::Attempts attempts("a second of counter into " + sink + "'s card");
        while (attempts.next()) {
            const size_t before = testfile::read(sinks.at(sink).audio).size();
            const size_t ended = testfile::occurrences(emulatorOutput(), sinks.at(sink).stream + " #");
            std::string output;
            const auto status = playAttempt(sink, {"--rate", "48000", "--format", "pcm16", "--frames", "48000"},
                                            output, attempts);
            if (!status) {
                continue;
            }
            ASSERT_EQ(*status, 0) << output;
            ASSERT_TRUE(waitEmulator(sinks.at(sink).stream + " #", ended + 1, 10s));
            const testbed::CounterCheck check = recording(sink, before);
            EXPECT_TRUE(check.clean()) << check.describe() << "\n" << streamDiagnosis();
            EXPECT_EQ(check.firstIndex, 0U) << check.describe();
            EXPECT_EQ(check.frames, 48000U) << check.describe();
        }
    }

    testnet::Namespaces net;
    // Cards the daemon dropped, and made anew, for a stream it could not start.
    std::vector<int> refusedStarts;
    // The ring of the daemon's cards, as its settings make it.
    uint64_t ringBytes = kRingBytes;
    testfile::Scratch scratch{"quorvin-daemon"};
    std::string dir;
    std::string standinDir;
    std::map<std::string, SinkOut> sinks;
    testbed::DriverEventBlock events;
    LogReceiver log;
    // Last, so that they stop before the namespaces and the files go.
    testprog::Program emulator;
    testprog::Program daemon;
};

}  // namespace daemonrun
