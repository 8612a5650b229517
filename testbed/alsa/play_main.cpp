// alsa-play: an ALSA application that plays the counter pattern into any
// PCM (the quorvin plugin's card, in the tests) and misbehaves as real ones
// do: it asks for a pause, falling back to drop and prepare when the device
// refuses, or stops writing for a while. One line per event, so that a test
// can tell what the application saw.
//
//   alsa-play -D PCM [--format s16|s24|s32] [--rate HZ] [--channels N]
//             [--frames N] [--buffer-frames N] [--period-frames N]
//             [--pause-at F --pause-ms MS] [--stop-at F --stop-ms MS]
//
// Frame i of the pattern carries the counter i + 1 (testbed/player/Sources.h),
// so no frame is mute. --pause-at F: once F frames are written, snd_pcm_pause;
// paused, it waits MS and resumes; refused, it drops, waits MS and prepares,
// and writes on from frame F (what the device had not played is gone).
// --stop-at F: once F frames are written it writes nothing for MS. A write
// that reports an underrun (EPIPE) is answered with a prepare and made again.
//
// Lines: "open PCM", "hw buffer=B period=P can-pause=0|1", "pause at F
// refused: ERROR" / "pause at F", "drop", "resume", "prepare", "stop at F
// for MS ms", "write on at F", "underrun at F", "drain", "done written=N
// underruns=U"; "error: ..." with exit status 1.
#include <alsa/asoundlib.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/BridgeMemHeader.h"
#include "testbed/RealtimeGuard.h"
#include "testbed/StandinPriority.h"
#include "testbed/player/Sources.h"

namespace {

struct Options {
    std::string device;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    uint64_t code = QUORVIN::QUORVIN_BR_FORMAT_PCM16;
    unsigned rate = 48000;
    unsigned channels = 2;
    uint64_t frames = 0;  // 0: a second
    snd_pcm_uframes_t bufferFrames = 0;
    snd_pcm_uframes_t periodFrames = 0;
    int64_t pauseAt = -1;
    unsigned pauseMs = 200;
    int64_t stopAt = -1;
    unsigned stopMs = 200;
};

int fail(const std::string& what, int err = 0)
{
    std::printf("error: %s%s%s\n", what.c_str(), err != 0 ? ": " : "", err != 0 ? snd_strerror(err) : "");
    std::fflush(stdout);
    return 1;
}

void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    std::fflush(stdout);
}

void pauseFor(unsigned ms)
{
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (at.tv_nsec >= 1000000000) {
        at.tv_nsec -= 1000000000;
        ++at.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

bool number(const char* text, uint64_t& out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
        return false;
    }
    out = n;
    return true;
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        uint64_t n = 0;
        if (arg == "-D") {
            o.device = value;
        } else if (arg == "--format") {
            const std::string f = value;
            if (f == "s16") {
                o.format = SND_PCM_FORMAT_S16_LE;
                o.code = QUORVIN::QUORVIN_BR_FORMAT_PCM16;
            } else if (f == "s24") {
                o.format = SND_PCM_FORMAT_S24_3LE;
                o.code = QUORVIN::QUORVIN_BR_FORMAT_PCM24;
            } else if (f == "s32") {
                o.format = SND_PCM_FORMAT_S32_LE;
                o.code = QUORVIN::QUORVIN_BR_FORMAT_PCM32;
            } else {
                return false;
            }
        } else if (!number(value, n)) {
            return false;
        } else if (arg == "--rate") {
            o.rate = static_cast<unsigned>(n);
        } else if (arg == "--channels") {
            o.channels = static_cast<unsigned>(n);
        } else if (arg == "--frames") {
            o.frames = n;
        } else if (arg == "--buffer-frames") {
            o.bufferFrames = n;
        } else if (arg == "--period-frames") {
            o.periodFrames = n;
        } else if (arg == "--pause-at") {
            o.pauseAt = static_cast<int64_t>(n);
        } else if (arg == "--pause-ms") {
            o.pauseMs = static_cast<unsigned>(n);
        } else if (arg == "--stop-at") {
            o.stopAt = static_cast<int64_t>(n);
        } else if (arg == "--stop-ms") {
            o.stopMs = static_cast<unsigned>(n);
        } else {
            return false;
        }
    }
    return !o.device.empty() && o.rate > 0 && o.channels > 0;
}

int setup(snd_pcm_t* pcm, const Options& o, snd_pcm_uframes_t& buffer, snd_pcm_uframes_t& period)
{
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err >= 0) {
        err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_format(pcm, hw, o.format);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_channels(pcm, hw, o.channels);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_rate(pcm, hw, o.rate, 0);
    }
    if (err >= 0 && o.periodFrames != 0) {
        snd_pcm_uframes_t p = o.periodFrames;
        err = snd_pcm_hw_params_set_period_size(pcm, hw, p, 0);
    }
    if (err >= 0 && o.bufferFrames != 0) {
        err = snd_pcm_hw_params_set_buffer_size(pcm, hw, o.bufferFrames);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params(pcm, hw);
    }
    if (err < 0) {
        return err;
    }
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    line("hw buffer=%lu period=%lu can-pause=%d", static_cast<unsigned long>(buffer),
         static_cast<unsigned long>(period), snd_pcm_hw_params_can_pause(hw));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs("usage: alsa-play -D PCM [--format s16|s24|s32] [--rate HZ] [--channels N] [--frames N]\n"
                   "                 [--buffer-frames N] [--period-frames N] [--pause-at F --pause-ms MS]\n"
                   "                 [--stop-at F --stop-ms MS]\n",
                   stderr);
        return 1;
    }
    const uint64_t total = o.frames != 0 ? o.frames : o.rate;
    // An application feeds its device from a real-time thread; the plugin's
    // watch thread inherits the class.
    testbed::requireRealtimeLock("alsa-play");
    if (!testbed::becomeStandinRealtime()) {
        std::fputs("alsa-play: no real-time priority; playing at normal priority\n", stderr);
    }
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, o.device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        return fail("open " + o.device, err);
    }
    line("open %s", o.device.c_str());
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    if ((err = setup(pcm, o, buffer, period)) < 0) {
        snd_pcm_close(pcm);
        return fail("hardware parameters", err);
    }
    const uint32_t frameBytes = snd_pcm_format_physical_width(o.format) / 8 * o.channels;
    std::vector<uint8_t> chunk(size_t{period} * frameBytes);
    uint64_t written = 0;
    uint64_t underruns = 0;
    bool paused = false;
    bool stopped = false;
    while (written < total) {
        if (!paused && o.pauseAt >= 0 && written >= static_cast<uint64_t>(o.pauseAt)) {
            paused = true;
            err = snd_pcm_pause(pcm, 1);
            if (err == 0) {
                line("pause at %llu", static_cast<unsigned long long>(written));
                pauseFor(o.pauseMs);
                if ((err = snd_pcm_pause(pcm, 0)) < 0) {
                    return fail("resume", err);
                }
                line("resume");
            } else {
                line("pause at %llu refused: %s", static_cast<unsigned long long>(written), snd_strerror(err));
                if ((err = snd_pcm_drop(pcm)) < 0) {
                    return fail("drop", err);
                }
                line("drop");
                pauseFor(o.pauseMs);
                if ((err = snd_pcm_prepare(pcm)) < 0) {
                    return fail("prepare", err);
                }
                line("prepare");
            }
        }
        if (!stopped && o.stopAt >= 0 && written >= static_cast<uint64_t>(o.stopAt)) {
            stopped = true;
            line("stop at %llu for %u ms", static_cast<unsigned long long>(written), o.stopMs);
            pauseFor(o.stopMs);
            line("write on at %llu", static_cast<unsigned long long>(written));
        }
        snd_pcm_uframes_t n = period;
        if (n > total - written) {
            n = total - written;
        }
        if (o.pauseAt >= 0 && !paused) {
            n = std::min<uint64_t>(n, static_cast<uint64_t>(o.pauseAt) - written);
        }
        if (o.stopAt >= 0 && !stopped) {
            n = std::min<uint64_t>(n, static_cast<uint64_t>(o.stopAt) - written);
        }
        for (snd_pcm_uframes_t i = 0; i < n; ++i) {
            testbed::writeCounterFrame(chunk.data() + size_t{i} * frameBytes, o.code, o.channels, written + i + 1);
        }
        snd_pcm_uframes_t done = 0;
        while (done < n) {
            const snd_pcm_sframes_t got = snd_pcm_writei(pcm, chunk.data() + size_t{done} * frameBytes, n - done);
            if (got == -EPIPE) {
                ++underruns;
                line("underrun at %llu", static_cast<unsigned long long>(written + done));
                if ((err = snd_pcm_prepare(pcm)) < 0) {
                    return fail("prepare", err);
                }
                line("prepare");
                continue;
            }
            if (got < 0) {
                return fail("write at " + std::to_string(written + done), static_cast<int>(got));
            }
            done += static_cast<snd_pcm_uframes_t>(got);
        }
        written += n;
    }
    line("drain");
    if ((err = snd_pcm_drain(pcm)) < 0) {
        return fail("drain", err);
    }
    snd_pcm_close(pcm);
    line("done written=%llu underruns=%llu", static_cast<unsigned long long>(written),
         static_cast<unsigned long long>(underruns));
    return 0;
}
