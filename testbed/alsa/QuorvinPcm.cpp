// ALSA PCM plugin "quorvin": an ALSA application plays into a card of the
// driver stand-in, with this plugin in the driver's place. It maps the card,
// offers what the host wrote into the header as the hardware parameters,
// writes the chosen format and ring, raises and clears the request bits as
// the application prepares, starts, drains and closes, and moves the
// application's ring position on as the host reads periods. One application
// holds a card at a time; the host's reads are watched while a stream is up,
// so that an underrun stops play before the host reads on into old audio.
//
//   pcm_type.quorvin { lib "/path/libasound_module_pcm_quorvin.so" }
//   pcm.main { type quorvin card "/path/quorvin-alsa_0" events "/path/events" }
//
// Options: card (the card file, required), events (the stand-in's event
// block; without it the header is polled), timeout (ms for each wait on the
// host, default 10000).
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/BridgeMemHeader.h"
#include "testbed/RealtimeGuard.h"
#include "testbed/player/CardFormat.h"
#include "testbed/player/CardMap.h"

namespace {

using Clock = std::chrono::steady_clock;
using QUORVIN::loadField;
using QUORVIN::storeField;
using testbed::kConnected;
using testbed::kError;
using testbed::kInUse;
using testbed::kOpen;
using testbed::kPlaying;
using testbed::kRun;
using testbed::kStream;

// The card formats an ALSA format stands for. Every one is mute at zero bytes.
struct FormatPair {
    uint64_t code;
    snd_pcm_format_t alsa;
};
constexpr FormatPair kFormats[] = {
    {QUORVIN::QUORVIN_BR_FORMAT_PCM16, SND_PCM_FORMAT_S16_LE},
    {QUORVIN::QUORVIN_BR_FORMAT_PCM24, SND_PCM_FORMAT_S24_3LE},
    {QUORVIN::QUORVIN_BR_FORMAT_PCM32, SND_PCM_FORMAT_S32_LE},
    {QUORVIN::QUORVIN_BR_FORMAT_FLOAT32, SND_PCM_FORMAT_FLOAT_LE},
    {QUORVIN::QUORVIN_BR_FORMAT_FLOAT64, SND_PCM_FORMAT_FLOAT64_LE},
};

struct Card {
    snd_pcm_ioplug_t io{};
    testbed::CardMapping mapping;
    int lock = -1;         // the card held for this application
    bool claimed = false;  // INUSE raised by this application
    QUORVIN::BridgeMemHeader* header = nullptr;
    const testbed::DriverEvents* events = nullptr;
    const uint32_t* wakeups = nullptr;
    const uint32_t* notifies = nullptr;
    std::chrono::milliseconds timeout{10000};
    int timer = -1;

    // From hw_params.
    uint64_t format = 0;
    uint64_t rate = 0;
    uint64_t channels = 0;
    uint32_t frameBytes = 0;
    uint32_t ringBytes = 0;
    uint32_t periodCount = 0;
    snd_pcm_uframes_t bufferFrames = 0;  // ALSA's: how far the application may write ahead
    snd_pcm_uframes_t ringFrames = 0;    // the card's, whole periods, at least ALSA's buffer
    snd_pcm_uframes_t periodFrames = 0;  // the card's period, which the host reads at once
    snd_pcm_uframes_t availMin = 0;
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_uframes_t stopThreshold = 0;

    std::atomic<bool> streaming{false};  // the host holds a stream for these parameters

    // Where ALSA's frame 0 lies in the ring, what the application has written
    // and what the host has read since; shared with the watch thread.
    std::mutex mutex;
    uint32_t base = 0;
    uint32_t lastPos = 0;
    uint64_t consumed = 0;            // bytes
    snd_pcm_uframes_t written = 0;    // ALSA's application position
    bool lost = false;
    bool running = false;   // RUN raised by the start, not yet taken back
    bool draining = false;
    bool underrun = false;  // play stopped: the host had read all that was written
    Clock::time_point progress;  // when the host last read a period

    // The callbacks, of this card: pause is there only while running (below).
    snd_pcm_ioplug_callback_t callbacks{};
    std::thread watch;
    std::atomic<bool> watching{false};

    uint32_t status() const { return loadField(header->hostStatus); }
    void request(uint32_t bits) { storeField(header->driverRequest, bits); }
    template <typename Done>
    bool waitStatus(Done done, std::chrono::milliseconds within)
    {
        return testbed::waitCard(wakeups, Clock::now() + within, done);
    }
};

Card* cardOf(snd_pcm_ioplug_t* io)
{
    return static_cast<Card*>(io->private_data);
}

// What the host has read is old audio from then on: it goes mute, so that
// a host that reads on past what was written (this application held up,
// its underrun not yet seen) plays silence, never a lap of old audio. Every
// format offered is mute at zero bytes.
void muteRead(Card& c, uint32_t from, uint32_t bytes)
{
    const uint32_t first = std::min(bytes, c.ringBytes - from);
    std::memset(c.mapping.ring + from, 0, first);
    std::memset(c.mapping.ring, 0, bytes - first);
}

// The host has read all that was written (by the application's stop
// threshold: by default, the whole buffer free): RUN goes at once, as a
// driver stops at the period the application did not fill, so that the
// host reads no further, and the application gets its underrun. The host
// reads a period the moment play starts, so a position that has just come
// level with what was written is given half a period for the application's
// next write. A stop threshold above the buffer asks never to stop.
void checkUnderrun(Card& c, Clock::time_point now)
{
    if (!c.running || c.draining || c.underrun || c.stopThreshold > c.bufferFrames) {
        return;
    }
    const uint64_t hw = c.consumed / c.frameBytes;
    const uint64_t early = uint64_t{c.bufferFrames} - c.stopThreshold;  // still queued when the threshold stops
    const auto halfPeriod = std::chrono::nanoseconds(uint64_t{c.periodFrames} * 500000000 / c.io.rate);
    if (hw + early > c.written || (hw + early == c.written && now - c.progress >= halfPeriod)) {
        c.underrun = true;
        c.running = false;
        c.request(kInUse | kStream);
    }
}

// Takes in the host's reads since the last look. The host moves
// hostReadPos a period at a time and wraps at ringBytes; a look at least
// once a ring's time sees every lap (the watch thread looks every few
// milliseconds).
void update(Card& c)
{
    const uint32_t pos = loadField(c.header->hostReadPos);
    const uint32_t s = c.status();
    if ((s & kError) != 0 || (s & kConnected) == 0 || pos >= c.ringBytes || pos % c.frameBytes != 0) {
        c.lost = true;
        return;
    }
    const auto now = Clock::now();
    if (pos != c.lastPos) {
        const uint32_t moved = (pos + c.ringBytes - c.lastPos) % c.ringBytes;
        muteRead(c, c.lastPos, moved);
        c.consumed += moved;
        c.lastPos = pos;
        c.progress = now;
    }
    checkUnderrun(c, now);
}

snd_pcm_uframes_t hwFrames(const Card& c)
{
    return static_cast<snd_pcm_uframes_t>(c.consumed / c.frameBytes);
}

// The ring as ALSA areas: interleaved, frame 0 at the ring's start.
void ringAreas(const Card& c, snd_pcm_channel_area_t* areas, unsigned channels, unsigned sampleBits)
{
    for (unsigned ch = 0; ch < channels; ++ch) {
        areas[ch].addr = c.mapping.ring;
        areas[ch].first = ch * sampleBits;
        areas[ch].step = c.frameBytes * 8;
    }
}

snd_pcm_uframes_t ringFrame(const Card& c, snd_pcm_uframes_t alsaFrame)
{
    return (c.base / c.frameBytes + alsaFrame) % c.ringFrames;
}

// The watch thread looks at the host's reads while a stream is up, at a
// quarter of a card period (at most every 5 ms, at least every 0.5 ms):
// between the host's read of the last period written and its next read
// (a period later), the underrun must be seen and RUN taken back. It runs
// in the application's scheduling class, which it inherits.
void watchLoop(Card& c)
{
    const uint64_t quarter = uint64_t{c.periodFrames} * 250000000 / c.io.rate;
    const long ns = static_cast<long>(std::clamp<uint64_t>(quarter, 500000, 5000000));
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (c.watching.load(std::memory_order_acquire)) {
        next.tv_nsec += ns;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        // Held up past several looks: one look takes them all in.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) {
            next = now;
        }
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.streaming) {
            update(c);
        }
    }
}

void startWatch(Card& c)
{
    c.watching = true;
    c.watch = std::thread([&c] { watchLoop(c); });
}

void stopWatch(Card& c)
{
    c.watching = false;
    if (c.watch.joinable()) {
        c.watch.join();
    }
}

// STREAM off, and the host seen to let the stream go: a next STREAM is
// then a new stream, not the old one kept.
int streamOff(Card& c)
{
    stopWatch(c);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.streaming = false;
        c.running = false;
        c.request(kInUse);
    }
    const bool down = c.waitStatus([&] { return (c.status() & kConnected) == 0; }, c.timeout);
    if (!down) {
        SNDERR("quorvin: the host kept the stream for %lld ms (status 0x%x)", static_cast<long long>(c.timeout.count()),
               c.status());
        return -EIO;
    }
    return 0;
}

int armTimer(Card& c, bool on)
{
    itimerspec spec{};
    if (on) {
        // A quarter period: the host reads a card period at a time.
        const uint64_t ns = std::max<uint64_t>(uint64_t{c.periodFrames} * 1000000000 / 4 / c.io.rate, 1000000);
        spec.it_interval.tv_sec = static_cast<time_t>(ns / 1000000000);
        spec.it_interval.tv_nsec = static_cast<long>(ns % 1000000000);
        spec.it_value = spec.it_interval;
    }
    return timerfd_settime(c.timer, 0, &spec, nullptr) == 0 ? 0 : -errno;
}

// The card's ring for ALSA's buffer. ALSA gives the period no more than a
// range, so its buffer need not hold a whole number of periods (at 44.1 kHz
// a buffer of 22050 frames and periods of 5512; a plug's buffer of 22051
// frames holds none), while the card needs whole periods of whole frames.
// So the card's ring is whole periods of at least ALSA's buffer: the
// application never writes more than its buffer ahead of the host, and a
// ring a few frames longer only means that frame f lies at f modulo the
// ring. Of the counts within the card's limits, the one whose period is
// nearest to ALSA's (then the shortest ring): ALSA's own where it divides
// the buffer. False when none fits.
struct CardRing {
    uint32_t periods = 0;
    uint64_t periodFrames = 0;
};
bool cardRing(uint64_t bufferFrames, uint64_t alsaPeriod, uint32_t frameBytes, uint64_t mappingRing,
              const QUORVIN::BridgeMemHeader& h, CardRing& out)
{
    const uint64_t sizeMin = loadField(h.periodSizeMin);
    const uint64_t sizeMax = loadField(h.periodSizeMax);
    const uint32_t countMin = std::max<uint32_t>(loadField(h.periodMin), 1);
    const uint32_t countMax = loadField(h.periodMax);
    bool found = false;
    uint64_t bestDistance = 0;
    uint64_t bestRing = 0;
    for (uint32_t count = countMin; count <= countMax && count <= bufferFrames; ++count) {
        const uint64_t period = (bufferFrames + count - 1) / count;
        const uint64_t ring = period * count;
        if (period * frameBytes < sizeMin || period * frameBytes > sizeMax || ring * frameBytes > mappingRing) {
            continue;
        }
        const uint64_t distance = period > alsaPeriod ? period - alsaPeriod : alsaPeriod - period;
        if (!found || distance < bestDistance || (distance == bestDistance && ring < bestRing)) {
            found = true;
            bestDistance = distance;
            bestRing = ring;
            out.periods = count;
            out.periodFrames = period;
        }
    }
    return found;
}

int cbHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*)
{
    Card& c = *cardOf(io);
    const FormatPair* f = std::find_if(std::begin(kFormats), std::end(kFormats),
                                       [&](const FormatPair& p) { return p.alsa == io->format; });
    if (f == std::end(kFormats) || io->period_size == 0 || io->buffer_size == 0) {
        return -EINVAL;
    }
    c.format = f->code;
    c.rate = testbed::rateBit(io->rate);
    c.channels = testbed::channelBit(io->channels);
    c.frameBytes = static_cast<uint32_t>(snd_pcm_format_physical_width(io->format) / 8 * io->channels);
    CardRing ring;
    if (c.rate == 0 || c.channels == 0) {
        return -EINVAL;
    }
    if (!cardRing(io->buffer_size, io->period_size, c.frameBytes, c.mapping.ringBytes, *c.header, ring)) {
        SNDERR("quorvin: no ring of whole periods holds a buffer of %lu frames of %u bytes "
               "(%u..%u periods of %u..%u bytes)",
               static_cast<unsigned long>(io->buffer_size), c.frameBytes, loadField(c.header->periodMin),
               loadField(c.header->periodMax), loadField(c.header->periodSizeMin), loadField(c.header->periodSizeMax));
        return -EINVAL;
    }
    c.periodCount = ring.periods;
    c.periodFrames = ring.periodFrames;
    c.ringFrames = ring.periodFrames * ring.periods;
    c.ringBytes = static_cast<uint32_t>(c.ringFrames * c.frameBytes);
    c.bufferFrames = io->buffer_size;
    c.availMin = io->period_size;
    c.stopThreshold = io->buffer_size;
    // alsa-lib's own rule, until the software parameters tell it.
    c.boundary = io->buffer_size;
    while (c.boundary * 2 <= LONG_MAX - io->buffer_size) {
        c.boundary *= 2;
    }
    return 0;
}

int cbSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    Card& c = *cardOf(io);
    std::lock_guard<std::mutex> lock(c.mutex);
    snd_pcm_uframes_t value = 0;
    if (snd_pcm_sw_params_get_avail_min(params, &value) == 0) {
        c.availMin = std::max<snd_pcm_uframes_t>(value, 1);
    }
    if (snd_pcm_sw_params_get_boundary(params, &value) == 0 && value != 0) {
        c.boundary = value;
    }
    if (snd_pcm_sw_params_get_stop_threshold(params, &value) == 0 && value != 0) {
        c.stopThreshold = value;
    }
    return 0;
}

// Every prepare asks for a fresh stream. The host, restarting play in a
// stream it stopped, refills all its free slots from the ring at once,
// more periods than a small ring holds: the application would hear the
// ring's old bytes.
int cbPrepare(snd_pcm_ioplug_t* io)
{
    Card& c = *cardOf(io);
    armTimer(c, false);
    c.callbacks.pause = nullptr;
    if (c.streaming || (c.status() & kConnected) != 0) {
        const int err = streamOff(c);
        if (err < 0) {
            return err;
        }
    }
    storeField(c.header->chosenFormat, c.format);
    storeField(c.header->chosenRate, c.rate);
    storeField(c.header->chosenChannels, c.channels);
    storeField(c.header->ringBytes, c.ringBytes);
    storeField(c.header->periodCount, c.periodCount);
    testbed::requireRealtimeLock("quorvin ALSA plugin: asks the host for a stream");
    c.request(kInUse | kStream);
    const auto answered = [&] {
        const uint32_t now = c.status();
        return (now & (kConnected | kError)) != 0 || (now & kOpen) != kOpen;
    };
    const bool gotAnswer = c.waitStatus(answered, c.timeout);
    const uint32_t answer = c.status();
    if (!gotAnswer || (answer & kError) != 0 || (answer & kOpen) != kOpen) {
        SNDERR("quorvin: the host did not take the stream (status 0x%x)", answer);
        streamOff(c);
        return -EIO;
    }
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        // The host reads from here (0 after its connect).
        c.base = loadField(c.header->hostReadPos);
        if (c.base >= c.ringBytes || c.base % c.frameBytes != 0) {
            return -EIO;
        }
        c.streaming = true;
        c.lastPos = c.base;
        c.consumed = 0;
        c.written = 0;
        c.lost = false;
        c.running = false;
        c.draining = false;
        c.underrun = false;
        c.progress = Clock::now();
    }
    startWatch(c);
    return armTimer(c, true);
}

// The card cannot pause: the host, playing again in the stream it stopped,
// refills all its free slots from the ring at once and would replay old
// audio from a small ring. The pause is refused, so that an application
// drops and prepares (a fresh stream) instead, and the capabilities say so.
// alsa-lib's ioplug offers a pause exactly when the plugin has a pause
// callback, when it works out the capabilities, and without one it pauses
// by changing its state alone while the host reads on. So the callback,
// which refuses, is there only while the PCM runs (the one state ALSA
// pauses from), never while the parameters are worked out.
int cbPause(snd_pcm_ioplug_t*, int)
{
    return -ENOSYS;
}

int cbStart(snd_pcm_ioplug_t* io)
{
    Card& c = *cardOf(io);
    if (!c.streaming) {
        return -EBADFD;
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    c.running = true;
    c.progress = Clock::now();
    c.request(kInUse | kStream | kRun);
    c.callbacks.pause = cbPause;
    return 0;
}

int cbStop(snd_pcm_ioplug_t* io)
{
    Card& c = *cardOf(io);
    std::lock_guard<std::mutex> lock(c.mutex);
    c.running = false;
    c.draining = false;
    c.request(c.streaming ? kInUse | kStream : kInUse);
    c.callbacks.pause = nullptr;
    return 0;
}

// An underrun seen, by the watch thread or here: ALSA's state says it.
bool inUnderrun(Card& c)
{
    if (c.underrun && c.io.state != SND_PCM_STATE_XRUN) {
        snd_pcm_ioplug_set_state(&c.io, SND_PCM_STATE_XRUN);
    }
    return c.underrun;
}

snd_pcm_sframes_t cbPointer(snd_pcm_ioplug_t* io)
{
    Card& c = *cardOf(io);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.streaming) {
        return -EBADFD;
    }
    c.written = io->appl_ptr;
    update(c);
    if (c.lost || inUnderrun(c)) {
        return -EPIPE;
    }
    // Up to the boundary, not the buffer: a host a whole buffer on (the
    // drain's last frames read) must not look like a host that stood still.
    return static_cast<snd_pcm_sframes_t>(hwFrames(c) % c.boundary);
}

snd_pcm_sframes_t cbTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                             snd_pcm_uframes_t size)
{
    Card& c = *cardOf(io);
    if (!c.streaming) {
        return -EBADFD;
    }
    snd_pcm_channel_area_t ring[64];
    if (io->channels > 64) {
        return -EINVAL;
    }
    ringAreas(c, ring, io->channels, static_cast<unsigned>(snd_pcm_format_physical_width(io->format)));
    std::lock_guard<std::mutex> lock(c.mutex);
    snd_pcm_uframes_t done = 0;
    while (done < size) {
        const snd_pcm_uframes_t at = ringFrame(c, io->appl_ptr + done);
        const snd_pcm_uframes_t n = std::min(size - done, c.ringFrames - at);
        snd_pcm_areas_copy(ring, at, areas, offset + done, io->channels, n, io->format);
        done += n;
    }
    c.written = io->appl_ptr + size;
    return static_cast<snd_pcm_sframes_t>(size);
}

// The rest of the ring goes mute, so that what the host reads after the
// last frame is silence, and the drain ends once it has read that frame.
int cbDrain(snd_pcm_ioplug_t* io)
{
    Card& c = *cardOf(io);
    if (!c.streaming) {
        return 0;
    }
    const snd_pcm_uframes_t end = io->appl_ptr;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (inUnderrun(c)) {
            return -EPIPE;
        }
        c.written = end;
        c.draining = true;
        // A drain before the start threshold was reached (less to play than
        // the buffer holds) comes without a start: what was written plays now.
        if (!c.running) {
            c.running = true;
            c.request(kInUse | kStream | kRun);
            c.progress = Clock::now();
        }
        update(c);
        const snd_pcm_uframes_t hw = std::min(hwFrames(c), end);
        for (snd_pcm_uframes_t f = end; f < hw + c.ringFrames;) {
            const snd_pcm_uframes_t at = ringFrame(c, f);
            const snd_pcm_uframes_t n = std::min(hw + c.ringFrames - f, c.ringFrames - at);
            std::memset(c.mapping.ring + uint64_t{at} * c.frameBytes, 0, uint64_t{n} * c.frameBytes);
            f += n;
        }
    }
    const auto playTime = std::chrono::milliseconds(uint64_t{c.ringFrames} * 1000 / io->rate);
    const bool drained = testbed::waitCard(c.notifies, Clock::now() + playTime + c.timeout, [&] {
        std::lock_guard<std::mutex> lock(c.mutex);
        update(c);
        return c.lost || hwFrames(c) >= end;
    });
    if (!drained) {
        SNDERR("quorvin: the host stopped reading (status 0x%x)", c.status());
        return -EIO;
    }
    return 0;
}

int cbHwFree(snd_pcm_ioplug_t* io)
{
    Card& c = *cardOf(io);
    armTimer(c, false);
    return c.streaming ? streamOff(c) : 0;
}

int cbPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents)
{
    Card& c = *cardOf(io);
    uint64_t ticks = 0;
    if (nfds >= 1 && (pfd[0].revents & POLLIN) != 0) {
        [[maybe_unused]] const ssize_t got = read(c.timer, &ticks, sizeof(ticks));
    }
    *revents = 0;
    if (io->state == SND_PCM_STATE_XRUN) {
        *revents = POLLERR;
        return 0;
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.streaming) {
        *revents = POLLERR;
        return 0;
    }
    c.written = io->appl_ptr;
    update(c);
    // A host that stopped reading: an I/O error, as a driver's write gives
    // when its interrupts stop, rather than an endless wait.
    const bool running = io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING;
    if (c.lost || inUnderrun(c) || (running && Clock::now() - c.progress > c.timeout)) {
        *revents = POLLERR;
        return 0;
    }
    const snd_pcm_uframes_t hw = hwFrames(c);
    const snd_pcm_uframes_t queued = io->appl_ptr > hw ? io->appl_ptr - hw : 0;
    const snd_pcm_uframes_t avail = queued < c.bufferFrames ? c.bufferFrames - queued : 0;
    if (avail >= c.availMin || io->state == SND_PCM_STATE_DRAINING) {
        *revents = POLLOUT;
    }
    return 0;
}

void release(Card* c)
{
    stopWatch(*c);
    if (c->timer >= 0) {
        close(c->timer);
    }
    testbed::unmapEvents(c->events);
    testbed::unmapCard(c->mapping);
    testbed::unlockCard(c->lock);
    delete c;
}

// Only what this application raised goes: a card another one holds was
// never touched.
int cbClose(snd_pcm_ioplug_t* io)
{
    Card* c = cardOf(io);
    if (c->streaming) {
        streamOff(*c);
    }
    if (c->claimed) {
        c->request(0);
    }
    release(c);
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = cbStart;
    cb.stop = cbStop;
    cb.pointer = cbPointer;
    cb.transfer = cbTransfer;
    cb.close = cbClose;
    cb.hw_params = cbHwParams;
    cb.hw_free = cbHwFree;
    cb.sw_params = cbSwParams;
    cb.prepare = cbPrepare;
    cb.drain = cbDrain;
    cb.poll_revents = cbPollRevents;
    return cb;
}();

// The header's offer as ALSA's parameter space.
int setConstraints(Card& c)
{
    const auto* h = c.header;
    const uint64_t formatMask = loadField(h->formatMask);
    const uint64_t rateMask = loadField(h->rateMask);
    const uint64_t channelMask = loadField(h->channelMask);
    static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    unsigned formats[std::size(kFormats)];
    unsigned nFormats = 0;
    for (const FormatPair& f : kFormats) {
        if ((formatMask & f.code) != 0) {
            formats[nFormats++] = static_cast<unsigned>(f.alsa);
        }
    }
    unsigned rates[64];
    unsigned nRates = 0;
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t hz = testbed::rateOfBit(rateMask & (uint64_t{1} << bit));
        if (hz != 0 && hz <= UINT32_MAX) {
            rates[nRates++] = static_cast<unsigned>(hz);
        }
    }
    std::sort(rates, rates + nRates);
    unsigned channels[64];
    unsigned nChannels = 0;
    for (unsigned n = 1; n <= 64; ++n) {
        if ((channelMask & testbed::channelBit(n)) != 0) {
            channels[nChannels++] = n;
        }
    }
    if (nFormats == 0 || nRates == 0 || nChannels == 0) {
        SNDERR("quorvin: the card offers nothing to play (formats 0x%llx rates 0x%llx channels 0x%llx)",
               static_cast<unsigned long long>(formatMask), static_cast<unsigned long long>(rateMask),
               static_cast<unsigned long long>(channelMask));
        return -EINVAL;
    }
    const unsigned sizeMin = loadField(h->periodSizeMin);
    const unsigned sizeMax = loadField(h->periodSizeMax);
    const unsigned periodMin = loadField(h->periodMin);
    const unsigned periodMax = loadField(h->periodMax);
    snd_pcm_ioplug_t* io = &c.io;
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, std::size(accesses), accesses);
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, nFormats, formats);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, nRates, rates);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_CHANNELS, nChannels, channels);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, sizeMin, sizeMax);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, periodMin, periodMax);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, sizeMin * periodMin,
                                              static_cast<unsigned>(c.mapping.ringBytes));
    }
    return err;
}

int openCard(Card& c, const std::string& cardPath, const std::string& eventsPath)
{
    std::string error;
    // Before anything else: a card another application holds is not
    // touched, so its stream plays on.
    c.lock = testbed::lockCard(cardPath, error);
    if (c.lock < 0) {
        const int err = errno;
        SNDERR("quorvin: %s", error.c_str());
        return err == EBUSY ? -EBUSY : -ENODEV;
    }
    if (!testbed::mapCard(cardPath, 0, c.mapping, error)) {
        SNDERR("quorvin: %s", error.c_str());
        return -ENODEV;
    }
    c.header = reinterpret_cast<QUORVIN::BridgeMemHeader*>(c.mapping.ring + c.mapping.ringBytes);
    if (!eventsPath.empty()) {
        const int card = testbed::cardOfNode(cardPath);
        if (card < 0) {
            SNDERR("quorvin: no card number in %s for the event block", cardPath.c_str());
            return -EINVAL;
        }
        c.events = testbed::mapEvents(eventsPath, error);
        if (c.events == nullptr) {
            SNDERR("quorvin: %s", error.c_str());
            return -ENODEV;
        }
        c.wakeups = &c.events->wakeups[card];
        c.notifies = &c.events->notifies[card];
    }
    if (!c.waitStatus([&] { return (c.status() & kOpen) == kOpen; }, c.timeout)) {
        SNDERR("quorvin: %s is not open (status 0x%x)", cardPath.c_str(), c.status());
        return -ENODEV;
    }
    const uint64_t ring = QUORVIN::bridgeRingBytes(loadField(c.header->periodMax), loadField(c.header->periodSizeMax));
    if (ring != c.mapping.ringBytes) {
        SNDERR("quorvin: the header's limits give a ring of %llu bytes, the card holds %llu",
               static_cast<unsigned long long>(ring), static_cast<unsigned long long>(c.mapping.ringBytes));
        return -EINVAL;
    }
    c.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    return c.timer >= 0 ? 0 : -errno;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(quorvin)
{
    (void)root;
    std::string cardPath;
    std::string eventsPath;
    long timeoutMs = 10000;
    snd_config_iterator_t i;
    snd_config_iterator_t next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0) {
            continue;
        }
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") {
            continue;
        }
        const char* text = nullptr;
        if ((key == "card" || key == "events") && snd_config_get_string(n, &text) >= 0) {
            (key == "card" ? cardPath : eventsPath) = text;
            continue;
        }
        if (key == "timeout" && snd_config_get_integer(n, &timeoutMs) >= 0 && timeoutMs > 0) {
            continue;
        }
        SNDERR("quorvin: unknown or bad option %s", id);
        return -EINVAL;
    }
    if (cardPath.empty()) {
        SNDERR("quorvin: no card given");
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_PLAYBACK) {
        SNDERR("quorvin: a card only plays");
        return -EINVAL;
    }

    auto* c = new Card;
    c->timeout = std::chrono::milliseconds(timeoutMs);
    int err = openCard(*c, cardPath, eventsPath);
    if (err < 0) {
        release(c);
        return err;
    }
    c->io.version = SND_PCM_IOPLUG_VERSION;
    c->io.name = "Quorvin card";
    c->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    c->io.poll_fd = c->timer;
    c->io.poll_events = POLLIN;
    c->io.mmap_rw = 0;
    c->callbacks = kCallbacks;
    c->io.callback = &c->callbacks;
    c->io.private_data = c;
    err = snd_pcm_ioplug_create(&c->io, name, stream, mode);
    if (err < 0) {
        release(c);
        return err;
    }
    err = setConstraints(*c);
    if (err < 0) {
        snd_pcm_ioplug_delete(&c->io);  // closes through cbClose
        return err;
    }
    // Request bits found here were left by an application that ended
    // without closing; the host lets their stream go.
    c->request(kInUse);
    c->claimed = true;
    *pcmp = c->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(quorvin);

}  // extern "C"
