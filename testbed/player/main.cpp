// card-player NODE [options]: plays into a card node file the way an
// application and the driver together do. See testbed/README.md.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testbed/RealtimeGuard.h"
#include "testbed/StandinPriority.h"
#include "testbed/player/CardFormat.h"
#include "testbed/player/CardMap.h"
#include "testbed/player/CardPlayer.h"
#include "testbed/player/CounterCheck.h"
#include "testbed/player/Sources.h"

namespace {

// The player the signal handler reaches; it is set just before play and cleared after it, so a
// signal outside play does nothing.
testbed::CardPlayer* g_player = nullptr;

// Only calls requestStop, which stores an atomic flag, so SIGINT or SIGTERM ends the play as an
// orderly stop with the teardown rather than killing the process.
void onSignal(int)
{
    if (g_player != nullptr) {
        g_player->requestStop();
    }
}

// Both forms of the command go to standard error, for --help as for a bad option.
void usage()
{
    std::fputs(
        "usage: card-player NODE [options]\n"
        "  --events FILE        the driver stand-in's event block (else the header is polled)\n"
        "  --card N             card number in it (default: the node name's _N)\n"
        "  --ring-bytes N       ring bytes before the header (default: file size - 232)\n"
        "  --source counter|sine|wav   what to play (default counter)\n"
        "  --wav FILE           play a WAV file (PCM 16/24/32): format, rate, channels from it\n"
        "  --format F           pcm16 pcm24 pcm32 dsd dsd-lsb-little dsd-lsb-big dsd-msb-little dsd-msb-big\n"
        "  --rate HZ            sample rate; for DSD the one-bit rate (default 44100, DSD 2822400)\n"
        "  --channels N         (default 2)\n"
        "  --periods N          periods in the ring (default 8)\n"
        "  --period-frames N    frames per period (default about 10 ms)\n"
        "  --frames N           frames of the counter or sine (default endless)\n"
        "  --seconds S          stop after S seconds of RUN\n"
        "  --freq HZ            sine frequency (default 1000)\n"
        "  --amplitude A        sine amplitude, 0..1 (default 0.5)\n"
        "  --volume V           set the card volume to V (1..10001)\n"
        "  --volume-after P     ... once the host has read P periods (default 0)\n"
        "  --underrun-after N   stop refilling after N refills\n"
        "  --invalid KIND       period-count-0 period-count-high ring-too-big not-divisible\n"
        "                       partial-frame channel-bit format-not-offered format-code\n"
        "  --timeout MS         each wait on the host (default 10000)\n"
        "  --hold               keep the requests while the host shows the card open but\n"
        "                       not connected (it may connect again); end on its error\n"
        "                       status, when the card is no longer open, or on --timeout\n"
        "  --report-every N     a \"periods written\" line every N periods (default 16)\n"
        "usage: card-player --check FILE [--format F] [--channels N]\n"
        "  checks parts of a recording of the counter: one \"OFFSET BYTES\" line per part on\n"
        "  standard input, one line per part out: \"OFFSET BYTES found=... frames=... first=...\"\n",
        stderr);
}

// Base 0 takes decimal, 0x hex and leading-0 octal. The whole text must be consumed and must not
// be empty. A range error sets errno, and a text starting with '-' is refused, because strtoull
// would negate it and wrap: "-1" would otherwise become the largest unsigned value.
bool number(const char* text, unsigned long long& value)
{
    char* end = nullptr;
    // strtoull only sets errno on failure, so it is cleared first to tell a stale value from a
    // range error.
    errno = 0;
    value = std::strtoull(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

// Returns PLAY_FAILED, so `return fail(...)` from main exits with status 1.
int fail(const std::string& message)
{
    std::fprintf(stderr, "card-player: %s\n", message.c_str());
    return testbed::PLAY_FAILED;
}

// The recording a sink made of several plays, each a part of the file: the
// counter checked part by part, so a script compares what each play played
// with what the sink got of it.
int checkParts(int argc, char** argv)
{
    // Options come strictly in pairs after the program name. The loop stops before a dangling last
    // argument, and the argc check below catches it: with pairs, argc is odd.
    std::string path;
    uint64_t format = QUORVIN::QUORVIN_BR_FORMAT_PCM16;
    unsigned long long channels = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--check") {
            path = value;
        } else if (arg == "--format") {
            if (!testbed::parseFormatName(value, format)) {
                return fail(std::string("bad value for --format: ") + value);
            }
        } else if (arg == "--channels") {
            // At most 16 channels here, while a play takes up to 64.
            if (!number(value, channels) || channels == 0 || channels > 16) {
                return fail(std::string("bad value for --channels: ") + value);
            }
        } else {
            usage();
            return fail("with --check only --format and --channels: " + arg);
        }
    }
    if (path.empty() || argc % 2 == 0) {
        usage();
        return fail("--check needs a file and values for its options");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail("cannot open " + path + ": " + std::strerror(errno));
    }
    std::vector<uint8_t> bytes;
    char line[128];
    int result = 0;
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        unsigned long long offset = 0;
        unsigned long long size = 0;
        // A part above 4 GiB is refused before the buffer is resized to it. A size of 0 is allowed
        // and reads nothing.
        if (std::sscanf(line, "%llu %llu", &offset, &size) != 2 || size > (1ULL << 32)) {
            std::printf("bad part: %s", line);
            result = 1;
            continue;
        }
        bytes.resize(size);
        // pread reads at the part's offset without moving the file position, so parts may come in
        // any order or overlap. A read past the end or an error (-1) shows up as a short count.
        const ssize_t got = size == 0 ? 0 : ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
        if (got != static_cast<ssize_t>(size)) {
            std::printf("%llu %llu short: %lld bytes\n", offset, size, static_cast<long long>(got));
            result = 1;
            continue;
        }
        const testbed::CounterCheck check =
            testbed::checkCounter(bytes.data(), bytes.size(), format, static_cast<uint32_t>(channels));
        // The counter's findings are only printed; they do not change the exit status, which only
        // bad or short parts set to 1.
        std::printf("%llu %llu %s\n", offset, size, check.describe().c_str());
    }
    ::close(fd);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    // --check anywhere on the line switches to checking before any play option is parsed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            return checkParts(argc, argv);
        }
    }
    std::string node;
    std::string eventsPath;
    std::string wavPath;
    std::string sourceName = "counter";
    // -1: no --card given, so the number is taken from the node name when events are used.
    long long card = -1;
    unsigned long long ringBytes = 0;
    unsigned long long frames = 0;
    double frequency = 1000.0;
    double amplitude = 0.5;
    // These let a WAV file fix format, rate and channels, while an option that was given and
    // disagrees with the file is an error rather than silently overridden.
    bool formatGiven = false;
    bool rateGiven = false;
    bool channelsGiven = false;
    testbed::PlayerOptions options;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        // Any argument not starting with "--" is the node, and only one is allowed; "-h" was
        // handled above.
        if (arg.rfind("--", 0) != 0) {
            if (!node.empty()) {
                usage();
                return fail("one node only");
            }
            node = arg;
            continue;
        }
        if (arg == "--hold") {
            options.hold = true;
            continue;
        }
        // Every option but --hold and --help takes the next argument as its value.
        if (i + 1 >= argc) {
            usage();
            return fail(arg + " needs a value");
        }
        const char* value = argv[++i];
        unsigned long long n = 0;
        // Parsed once for every option; those whose value is text ignore the result.
        const bool isNumber = number(value, n);
        const auto bad = [&] { return fail("bad value for " + arg + ": " + value); };
        if (arg == "--events") {
            eventsPath = value;
        } else if (arg == "--card") {
            if (!isNumber || n >= testbed::DriverEvents::kCards) {
                return bad();
            }
            card = static_cast<long long>(n);
        } else if (arg == "--ring-bytes") {
            // A multiple of 8, since the header after the ring is 8-byte aligned.
            if (!isNumber || n == 0 || n % 8 != 0) {
                return bad();
            }
            ringBytes = n;
        } else if (arg == "--source") {
            sourceName = value;
            if (sourceName != "counter" && sourceName != "sine" && sourceName != "wav") {
                return bad();
            }
        } else if (arg == "--wav") {
            wavPath = value;
            sourceName = "wav";
        } else if (arg == "--format") {
            // Plain "dsd" asks for kDsdFormats, whatever DSD code the host offers, rather than one
            // bit order.
            if (std::strcmp(value, "dsd") == 0 || std::strcmp(value, "DSD") == 0) {
                options.format = testbed::kDsdFormats;
            } else if (!testbed::parseFormatName(value, options.format)) {
                return bad();
            }
            formatGiven = true;
        } else if (arg == "--rate") {
            if (!isNumber || n == 0) {
                return bad();
            }
            options.rate = n;
            rateGiven = true;
        } else if (arg == "--channels") {
            if (!isNumber || n == 0 || n > 64) {
                return bad();
            }
            options.channels = static_cast<uint32_t>(n);
            channelsGiven = true;
        } else if (arg == "--periods") {
            if (!isNumber || n == 0 || n > UINT32_MAX) {
                return bad();
            }
            options.periods = static_cast<uint32_t>(n);
        } else if (arg == "--period-frames") {
            if (!isNumber || n == 0 || n > UINT32_MAX) {
                return bad();
            }
            options.periodFrames = static_cast<uint32_t>(n);
        } else if (arg == "--frames") {
            if (!isNumber || n == 0) {
                return bad();
            }
            frames = n;
        } else if (arg == "--seconds" || arg == "--freq" || arg == "--amplitude") {
            char* end = nullptr;
            const double d = std::strtod(value, &end);
            // !(d > 0) also refuses NaN, and the amplitude may be at most 1.
            if (end == value || *end != '\0' || !(d > 0) || (arg == "--amplitude" && d > 1)) {
                return bad();
            }
            (arg == "--seconds" ? options.seconds : arg == "--freq" ? frequency : amplitude) = d;
        } else if (arg == "--volume") {
            if (!isNumber || n == 0 || n > 10001) {
                return bad();
            }
            options.volume = static_cast<int32_t>(n);
        } else if (arg == "--volume-after") {
            if (!isNumber) {
                return bad();
            }
            options.volumeAfter = n;
        } else if (arg == "--underrun-after") {
            // Keeps the value non-negative after the cast, since -1 is the option's "never".
            if (!isNumber || n > INT64_MAX) {
                return bad();
            }
            options.underrunAfter = static_cast<int64_t>(n);
        } else if (arg == "--invalid") {
            if (!testbed::parseInvalidHeader(value, options.invalid)) {
                return bad();
            }
        } else if (arg == "--timeout") {
            // The limit is one day in milliseconds: 24 × 3600 × 1000 = 86,400,000.
            if (!isNumber || n == 0 || n > 24ull * 3600 * 1000) {
                return bad();
            }
            options.timeout = std::chrono::milliseconds(n);
        } else if (arg == "--report-every") {
            // 0 is allowed and means a report only at the end.
            if (!isNumber || n > UINT32_MAX) {
                return bad();
            }
            options.reportEvery = static_cast<uint32_t>(n);
        } else {
            usage();
            return fail("unknown option " + arg);
        }
    }
    if (node.empty()) {
        usage();
        return fail("no card node given");
    }

    // The source, and from a WAV file the format it fixes.
    std::unique_ptr<testbed::Source> source;
    if (sourceName == "wav") {
        if (wavPath.empty()) {
            return fail("--source wav needs --wav FILE");
        }
        auto wav = std::make_unique<testbed::WavSource>();
        std::string error;
        if (!wav->open(wavPath, error)) {
            return fail(wavPath + ": " + error);
        }
        const testbed::WavInfo& info = wav->info();
        if ((formatGiven && options.format != info.format) || (rateGiven && options.rate != info.rate)
            || (channelsGiven && options.channels != info.channels)) {
            return fail(wavPath + ": the file is " + testbed::formatName(info.format) + " " + std::to_string(info.rate)
                        + " Hz " + std::to_string(info.channels) + " channels, not what the options ask");
        }
        options.format = info.format;
        options.rate = info.rate;
        options.channels = info.channels;
        source = std::move(wav);
    } else if (testbed::isDsdFormat(options.format) || options.format == testbed::kDsdFormats) {
        if (!rateGiven) {
            options.rate = 2822400;
        }
    }

    std::string error;
    // One application plays into a card at a time, as the plugin does.
    const int lock = testbed::lockCard(node, error);
    if (lock < 0) {
        return fail(error);
    }
    testbed::CardMapping mapping;
    // A ringBytes of 0 leaves the ring size to the mapping (the file size less the 232-byte
    // header, per usage).
    if (!testbed::mapCard(node, ringBytes, mapping, error)) {
        return fail(error);
    }
    testbed::CardPlayer player(mapping.ring, mapping.ringBytes);
    const testbed::DriverEvents* block = nullptr;
    if (!eventsPath.empty()) {
        if (card < 0) {
            // Takes the card number from the node name's _N suffix; a name without one gives -1
            // and the error below.
            card = testbed::cardOfNode(node);
        }
        if (card < 0) {
            return fail("--events needs --card N: no card number in " + node);
        }
        block = testbed::mapEvents(eventsPath, error);
        if (block == nullptr) {
            return fail(error);
        }
        player.setEvents(block, static_cast<int>(card));
    }

    // Called by play with the format it chose. The WAV source is moved out, so a second call would
    // return an empty pointer. The counter and sine are built for the chosen format, which for
    // kDsdFormats is the DSD code the host offers.
    const auto make = [&](uint64_t format) -> std::unique_ptr<testbed::Source> {
        if (sourceName == "wav") {
            return std::move(source);
        }
        if (sourceName == "sine") {
            return std::make_unique<testbed::SineSource>(format, options.channels, options.rate, frequency, amplitude,
                                                         frames);
        }
        return std::make_unique<testbed::CounterSource>(format, options.channels, frames);
    };

    // Set before the handlers are installed, so a signal never finds a dangling player.
    g_player = &player;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // An application feeds its ring from a real-time thread: a busy machine
    // must not starve the ring, nor may the player outrank the daemon. What
    // it plays the host streams on the clock.
    testbed::requireRealtimeLock("card-player");
    // Failing to get real-time priority is only reported; the play goes on at normal priority.
    if (!testbed::becomeStandinRealtime()) {
        std::fputs("card-player: no real-time priority; playing at normal priority\n", stderr);
    }
    const int result = player.play(make, options);
    // Cleared once play returns. The events, the card mapping and then the lock are released in
    // the reverse order of setup.
    g_player = nullptr;
    testbed::unmapEvents(block);
    testbed::unmapCard(mapping);
    testbed::unlockCard(lock);
    return result;
}
