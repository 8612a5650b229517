// target-emulator: one or more emulated targets on ::1 or link-local
// addresses, for running the bridge or its tests against. Prints the sinks'
// ports, then one line per datagram a sink or a discovery port receives
// (stream packets aside) and one report line per stream; ends on SIGINT,
// SIGTERM or SIGHUP. With --control, takes commands that change the
// targets while they run (RuntimeControl.h) and answers each with a line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testbed/emulator/MessageNames.h"
#include "testbed/emulator/PiMutex.h"
#include "testbed/emulator/Request.h"
#include "testbed/emulator/RuntimeControl.h"
#include "testbed/emulator/StreamRecord.h"
#include "testbed/emulator/TargetConfig.h"
#include "testbed/emulator/TargetEmulator.h"

namespace {

// A long run keeps only the latest requests per sink; the log has them all.
constexpr size_t kDefaultRecords = 1000;

// Printed to standard output for --help and to standard error after each usage error; the grammar
// it describes is the one parseSinkOption, parseMessageSelector, parseBehaviour and parseSinkKey
// accept.
const char* const kUsage =
    "usage: target-emulator [--config FILE] [--address ADDR[%SCOPE]] [--ifindex N] [--name NAME]\n"
    "                       [--sinks N] [--records N] [--behaviour SINK:MESSAGE=ACTION]...\n"
    "                       [--set SINK:KEY=VALUE]... [--log-port off|N] [--log-line TEXT]...\n"
    "                       [--discovery-port off|N] [--discovery MESSAGE=ACTION]...\n"
    "                       [--control FIFO|-]\n"
    "  SINK is a sink number or '*' for every sink; MESSAGE a request name (LATENCY_REQ) or number,\n"
    "  with #N for the requests about one sink, status entry or control item (PORT_REQ#2);\n"
    "  ACTION a mode (answer, silent, refuse, echo, other-port, other-address, wrong-echo,\n"
    "  malformed=short|tag|length|pad|low|other-id) and modifiers repeat=K,\n"
    "  before=short|tag|length|pad|low|other-id, delay=N (microseconds, or with ms), copies=K,\n"
    "  flood=N, stray=other-id|stale, nth=K;\n"
    "  KEY any key of a sink group of the configuration file (ppm, feedback, dropShare, ...).\n"
    "  Each further --config adds a target; the other options apply to the first.\n"
    "  --control reads commands, one a line, from a named pipe (made when missing) or standard\n"
    "  input: volume TARGET SINK VALUE (0.01 dB, set at the device), hide TARGET SINK (switched\n"
    "  off: out of the discovery answers, its port silent), show TARGET SINK, discovery TARGET\n"
    "  MESSAGE=ACTION (a behaviour of the discovery port, as --discovery); TARGET and SINK by\n"
    "  number or name. Each is answered with a line \"control: COMMAND done\" or \"... refused: WHY\".\n";

// The answering threads print the requests they take, before they answer
// them: the lines go to standard output from a thread of their own, so that
// an answer never waits for a write (a busy disk holds one for tens of
// milliseconds now and then). The queue is under priority inheritance, so
// a thread of normal priority preempted while it queues cannot hold an
// answer off either. Lines keep their order; what is queued at the end is
// written before the program exits.
class LinePrinter {
public:
    // The printer is a global, so this destructor also runs on the early error returns from main:
    // it joins the writer and writes whatever was still queued. A second stop after main's own
    // finds the thread not joinable and the queue empty, so it does nothing.
    ~LinePrinter() { stop(); }
    // Called once only: assigning to a thread that is still joinable would terminate the program.
    // Lines printed before this call stay queued and go out with the writer's first batch.
    void start()
    {
        writer = std::thread([this] { run(); });
    }
    // Takes the line by value and moves it into the queue, so the calling thread pays only for a
    // lock and a push. The waiter is woken after the lock is released, so it does not wake into a
    // held mutex.
    void print(std::string line)
    {
        {
            std::lock_guard<testbed::PiMutex> lock(mutex);
            pending.push_back(std::move(line));
        }
        changed.notifyAll();
    }
    // The flag is set under the same lock as the queue, so the writer's last swap takes every line
    // queued before it. The write after the join covers lines queued after that last swap, and the
    // case where the writer was never started.
    void stop()
    {
        {
            std::lock_guard<testbed::PiMutex> lock(mutex);
            stopping = true;
        }
        changed.notifyAll();
        if (writer.joinable()) {
            writer.join();
        }
        write(pending);  // lines printed before start or after the writer ended
        pending.clear();
    }

private:
    // One flush per batch rather than per line, so a burst of requests costs a single flush.
    static void write(const std::vector<std::string>& lines)
    {
        for (const std::string& line : lines) {
            std::fputs(line.c_str(), stdout);
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
    }
    // Swapping the two vectors moves the whole batch out under the lock, so the slow write to
    // standard output happens without holding it. The vectors trade places each round and clear
    // keeps their capacity. The one-second wait only bounds the sleep: on a time-out the swap
    // takes an empty queue and nothing is written.
    void run()
    {
        std::vector<std::string> taken;
        for (;;) {
            bool last = false;
            {
                std::unique_lock<testbed::PiMutex> lock(mutex);
                changed.waitFor(lock, std::chrono::seconds(1), [&] { return !pending.empty() || stopping; });
                taken.swap(pending);
                // Read in the same critical section as the swap, so when the writer returns it has
                // written every line queued before stopping was set.
                last = stopping;
            }
            write(taken);
            taken.clear();
            if (last) {
                return;
            }
        }
    }

    // Guards pending and stopping; changed is signalled after either changes.
    testbed::PiMutex mutex;
    testbed::PiChange changed;
    std::vector<std::string> pending;
    bool stopping = false;
    std::thread writer;
};

// Shared by main and by the listeners, which run on the emulators' receive threads.
LinePrinter printer;

void printLine(const std::string& line)
{
    printer.print(line);
}

// Exit status 2 is shared with a configuration file that fails to load; a failed bind or control
// start gives 1.
int usageError(const std::string& message)
{
    std::fprintf(stderr, "target-emulator: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// SINK:NAME=VALUE of --behaviour and --set.
struct SinkOption {
    bool allSinks = false;
    size_t sink = 0;
    std::string name;
    std::string value;

    // With allSinks set, sink is ignored and every index matches.
    bool applies(size_t i) const { return allSinks || i == sink; }
};

// The sink is split off at the first ':' and the name at the first '=' after it, so the value may
// hold further '=' signs. For example "*:PORT_REQ#2=delay=5ms" gives all sinks, name "PORT_REQ#2"
// and value "delay=5ms". The sink number is only bounded by parseNumber here; main checks it
// against the real sink count once the count is final. On failure out may be partly filled, and
// callers drop it.
bool parseSinkOption(const std::string& text, SinkOption& out)
{
    const size_t colon = text.find(':');
    const size_t eq = text.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || eq == std::string::npos) {
        return false;
    }
    const std::string sink = text.substr(0, colon);
    if (sink == "*") {
        out.allSinks = true;
    } else {
        uint64_t n = 0;
        if (!testbed::parseNumber(sink, 1000, n)) {
            return false;
        }
        out.sink = static_cast<size_t>(n);
    }
    out.name = text.substr(colon + 1, eq - colon - 1);
    out.value = text.substr(eq + 1);
    return true;
}

struct BehaviourOption {
    SinkOption where;
    QUORVIN::MessageID message = 0;
    std::optional<uint16_t> number;
    testbed::Behaviour behaviour;
};

bool parseBehaviourOption(const std::string& text, BehaviourOption& out)
{
    // The name part is read as the message selector and the value part as the action. The && stops
    // at the first part that fails.
    return parseSinkOption(text, out.where) && testbed::parseMessageSelector(out.where.name, out.message, out.number)
           && testbed::parseBehaviour(out.where.value, out.behaviour);
}

// MESSAGE=ACTION of --discovery.
bool parseDiscoveryOption(const std::string& text, BehaviourOption& out)
{
    // With no sink part, the first '=' splits, so "PORT_REQ#2=malformed=short" gives selector
    // "PORT_REQ#2" and action "malformed=short". out.where keeps its defaults and is not used for
    // discovery.
    const size_t eq = text.find('=');
    return eq != std::string::npos && testbed::parseMessageSelector(text.substr(0, eq), out.message, out.number)
           && testbed::parseBehaviour(text.substr(eq + 1), out.behaviour);
}

// With several targets every line says whose it is.
std::string prefix(size_t target, size_t targets)
{
    // With three targets, target 1 gives "[1] "; a single target gives an empty prefix, so its
    // lines carry no tag.
    return targets > 1 ? "[" + std::to_string(target) + "] " : std::string();
}

// Sink settings and addresses are read back from the running emulator, so this is called only
// after start has succeeded. It produces lines such as "[0] sink 1 port N", with numbered
// behaviours as NAME#N.
void printTarget(const testbed::TargetConfig& config, const testbed::TargetEmulator& emulator, const std::string& tag)
{
    std::string where;
    config.address.get_V6_str(where);
    printLine(tag + "target " + config.name + " address " + where + " ifindex "
              + std::to_string(config.address.ifindex));
    for (size_t i = 0; i < emulator.sinkCount(); ++i) {
        const testbed::SinkConfig sink = emulator.sinkConfig(i);
        const std::string s = tag + "sink " + std::to_string(i);
        printLine(s + " name " + sink.name + " port " + std::to_string(sink.port));
        printLine(s + " data-port " + std::to_string(sink.dataPort));
        for (const auto& [message, behaviour] : sink.behaviours) {
            printLine(s + " behaviour " + testbed::messageName(message) + " " + testbed::behaviourText(behaviour));
        }
        for (const auto& [key, behaviour] : sink.numberedBehaviours) {
            printLine(s + " behaviour " + testbed::messageName(key.first) + "#" + std::to_string(key.second) + " "
                      + testbed::behaviourText(behaviour));
        }
    }
    // The other-port socket is always printed; the discovery, other-address and log lines appear
    // only when the emulator has those sockets.
    printLine(tag + "other-port " + std::to_string(emulator.otherPortAddress().getPort()));
    if (const auto discovery = emulator.discoveryAddress()) {
        printLine(tag + "discovery-port " + std::to_string(discovery->getPort()));
        const testbed::DiscoveryConfig d = emulator.discoveryConfig();
        for (const auto& [message, behaviour] : d.behaviours) {
            printLine(tag + "discovery behaviour " + testbed::messageName(message) + " "
                      + testbed::behaviourText(behaviour));
        }
        for (const auto& [key, behaviour] : d.numberedBehaviours) {
            printLine(tag + "discovery behaviour " + testbed::messageName(key.first) + "#" + std::to_string(key.second)
                      + " " + testbed::behaviourText(behaviour));
        }
    }
    if (const auto other = emulator.otherAddress()) {
        printLine(tag + "other-address-port " + std::to_string(other->getPort()));
    }
    if (const auto log = emulator.logAddress()) {
        printLine(tag + "log-port " + std::to_string(log->getPort()));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> configPaths;
    std::string discoveryPort;
    std::vector<BehaviourOption> discoveryBehaviours;
    std::string address;
    std::string ifindex;
    std::string name;
    std::string sinks;
    std::string records;
    std::string logPort;
    std::vector<std::string> logLines;
    std::vector<BehaviourOption> behaviours;
    std::vector<SinkOption> settings;
    std::string controlPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Every option except --help takes a value. This check runs before the name is matched, so
        // an unknown flag in last position gets this message rather than "unknown option".
        if (i + 1 >= argc) {
            return usageError("unknown option or missing value: " + arg);
        }
        const std::string value = argv[++i];
        if (arg == "--config") {
            configPaths.push_back(value);
        } else if (arg == "--discovery-port") {
            discoveryPort = value;
        } else if (arg == "--discovery") {
            BehaviourOption option;
            if (!parseDiscoveryOption(value, option)) {
                return usageError("bad discovery behaviour: " + value);
            }
            discoveryBehaviours.push_back(option);
        } else if (arg == "--address") {
            address = value;
        } else if (arg == "--ifindex") {
            ifindex = value;
        } else if (arg == "--name") {
            name = value;
        } else if (arg == "--sinks") {
            sinks = value;
        } else if (arg == "--records") {
            records = value;
        } else if (arg == "--behaviour") {
            BehaviourOption option;
            if (!parseBehaviourOption(value, option)) {
                return usageError("bad behaviour: " + value);
            }
            behaviours.push_back(option);
        } else if (arg == "--set") {
            SinkOption option;
            if (!parseSinkOption(value, option)) {
                return usageError("bad setting: " + value);
            }
            settings.push_back(option);
        } else if (arg == "--log-port") {
            logPort = value;
        } else if (arg == "--log-line") {
            logLines.push_back(value);
        } else if (arg == "--control") {
            controlPath = value;
        } else {
            return usageError("unknown option: " + arg);
        }
    }

    // Files load in the order given. Only the first target is changed by the other command-line
    // options.
    std::vector<testbed::TargetConfig> configs;
    for (const std::string& path : configPaths) {
        testbed::TargetConfig loaded;
        std::string error;
        if (!testbed::loadTargetConfig(path, loaded, error)) {
            std::fprintf(stderr, "target-emulator: %s\n", error.c_str());
            return 2;
        }
        configs.push_back(std::move(loaded));
    }
    // Without --config there is one target with one sink, kDefaultRecords records per sink and
    // discovery on QUORVIN::TARGET_PORT.
    if (configs.empty()) {
        configs.push_back(testbed::TargetConfig::withSinks(1));
        configs[0].recordLimit = kDefaultRecords;
        configs[0].discovery.port = QUORVIN::TARGET_PORT;
    }
    testbed::TargetConfig& config = configs[0];
    uint64_t n = 0;
    if (!address.empty() && !testbed::parseAddress(address, config.address)) {
        return usageError("bad address: " + address);
    }
    if (!ifindex.empty()) {
        if (!testbed::parseNumber(ifindex, 0xFFFF, n)) {
            return usageError("bad interface index: " + ifindex);
        }
        config.address.ifindex = static_cast<uint32_t>(n);
    }
    if (!name.empty()) {
        config.name = name;
    }
    // Accepts 1 to 64 sinks. Shrinking drops the sinks at the end; growing names the new ones by
    // index, e.g. growing from 1 to 3 adds "Output 1" and "Output 2". This must come before the
    // behaviours and settings so they can address the new sinks.
    if (!sinks.empty()) {
        if (!testbed::parseNumber(sinks, 64, n) || n == 0) {
            return usageError("bad sink count: " + sinks);
        }
        const size_t had = config.sinks.size();
        config.sinks.resize(static_cast<size_t>(n));
        for (size_t i = had; i < config.sinks.size(); ++i) {
            config.sinks[i].name = "Output " + std::to_string(i);
        }
    }
    if (!records.empty()) {
        if (!testbed::parseNumber(records, UINT32_MAX, n)) {
            return usageError("bad record count: " + records);
        }
        config.recordLimit = static_cast<size_t>(n);
    }
    // Sink numbers are checked against the count after --sinks. A #N selector goes to
    // numberedBehaviours under (message, N), otherwise to behaviours, and a later option for the
    // same key replaces an earlier one.
    for (const BehaviourOption& b : behaviours) {
        if (!b.where.allSinks && b.where.sink >= config.sinks.size()) {
            return usageError("behaviour for a sink that does not exist: " + std::to_string(b.where.sink));
        }
        for (size_t i = 0; i < config.sinks.size(); ++i) {
            if (b.where.applies(i) && b.number) {
                config.sinks[i].numberedBehaviours[{b.message, *b.number}] = b.behaviour;
            } else if (b.where.applies(i)) {
                config.sinks[i].behaviours[b.message] = b.behaviour;
            }
        }
    }
    // Applied after the behaviours. With '*', the first sink whose key fails ends the program.
    for (const SinkOption& s : settings) {
        if (!s.allSinks && s.sink >= config.sinks.size()) {
            return usageError("setting for a sink that does not exist: " + std::to_string(s.sink));
        }
        for (size_t i = 0; i < config.sinks.size(); ++i) {
            std::string error;
            if (s.applies(i) && !testbed::parseSinkKey(s.name, s.value, config.sinks[i], error)) {
                return usageError("bad setting: " + error);
            }
        }
    }
    // "off" removes the log relay and a number replaces the port; without the option the
    // configuration's value stays.
    if (!logPort.empty()) {
        if (logPort == "off") {
            config.logPort.reset();
        } else if (testbed::parseNumber(logPort, 0xFFFF, n)) {
            config.logPort = static_cast<uint16_t>(n);
        } else {
            return usageError("bad log port: " + logPort);
        }
    }
    // Lines given on the command line replace the file's list rather than adding to it.
    if (!logLines.empty()) {
        config.logLines = logLines;
    }
    if (!discoveryPort.empty()) {
        if (discoveryPort == "off") {
            config.discovery.port.reset();
        } else if (testbed::parseNumber(discoveryPort, 0xFFFF, n)) {
            config.discovery.port = static_cast<uint16_t>(n);
        } else {
            return usageError("bad discovery port: " + discoveryPort);
        }
    }
    // Discovery behaviours, like every other command-line option, apply only to the first target.
    for (const BehaviourOption& b : discoveryBehaviours) {
        if (b.number) {
            config.discovery.numberedBehaviours[{b.message, *b.number}] = b.behaviour;
        } else {
            config.discovery.behaviours[b.message] = b.behaviour;
        }
    }
    // The report line needs only the counts; the audio, when wanted, goes to
    // the sink's audioFile.
    for (testbed::TargetConfig& c : configs) {
        c.keepAudio = false;
    }

    // Blocked before the receive thread exists, so only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader that goes away must not end the emulator in the middle of a line.
    signal(SIGPIPE, SIG_IGN);

    // Started after the signal mask is set, so the writer thread inherits the blocked signals as
    // well.
    printer.start();
    std::vector<std::unique_ptr<testbed::TargetEmulator>> emulators;
    for (size_t t = 0; t < configs.size(); ++t) {
        const std::string tag = prefix(t, configs.size());
        auto emulator = std::make_unique<testbed::TargetEmulator>();
        // The listeners are set before start, so the first datagram is already printed. They
        // capture the tag by value because they run on the receive thread long after this loop
        // iteration ends.
        emulator->onRequest(
            [tag](const testbed::Request& request) { printLine(tag + testbed::describeRequest(request)); });
        emulator->onStreamEnd([tag](size_t sink, const testbed::StreamReport& report) {
            printLine(tag + testbed::describeStream(sink, report));
        });
        // On failure, the targets already started are stopped by the vector's destructor, and the
        // printer's destructor writes the lines they queued.
        if (!emulator->start(configs[t])) {
            std::string where;
            configs[t].address.get_V6IFN_str(where);
            std::fprintf(stderr, "target-emulator: cannot bind the sockets on %s\n", where.c_str());
            return 1;
        }
        printTarget(configs[t], *emulator, tag);
        emulators.push_back(std::move(emulator));
    }
    // Holds raw pointers into emulators. control is declared after emulators, so it is destroyed
    // first and its callback never sees a dangling target.
    std::vector<testbed::ControlTarget> controlTargets;
    for (size_t t = 0; t < configs.size(); ++t) {
        controlTargets.push_back({configs[t].name, emulators[t].get()});
    }
    testbed::ControlReader control;
    if (!controlPath.empty()) {
        std::string error;
        const bool started = control.start(
            controlPath,
            [&controlTargets](const std::string& line, bool tooLong) {
                const std::string answer = tooLong ? "control: refused: line too long"
                                                   : testbed::runControlCommand(line, controlTargets);
                if (!answer.empty()) {
                    printLine(answer);
                }
            },
            error);
        if (!started) {
            std::fprintf(stderr, "target-emulator: %s\n", error.c_str());
            return 1;
        }
        printLine("control " + controlPath);
    }
    // Printed after every port line and the control line, so a reader that waits for "ready"
    // already has the addresses.
    printLine("ready");

    int signalNumber = 0;
    // sigwait returns a nonzero error number when it fails; the loop retries until one of the
    // three blocked signals is taken.
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    // Control stops first so that no command reaches a target while it stops. Stopping the
    // emulators then ends any open stream, and their listeners queue its report line.
    control.stop();
    for (auto& emulator : emulators) {
        emulator->stop();
    }
    printLine(std::string("stopped on ") + strsignal(signalNumber));
    // Runs after the emulators have stopped, so the final stream reports and the "stopped on" line
    // are written before the program exits.
    printer.stop();
    return 0;
}
