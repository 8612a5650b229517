/*
 * Records one stream a sink receives and decides the sink's replies to it. Each data packet goes
 * through packet(). It widens the 16-bit counter, logs bursts, applies configured drops and
 * advances a simulated playback at the format's byte rate. It then files the payload in counter
 * order, holding later packets in pending_ until gaps fill, and adds resend requests and feedback
 * to the caller's StreamAnswers. finish() ends a stream once, freezing its missing counts and
 * flushing held packets. report() copies the counters into a StreamReport, which describeStream()
 * prints as one line.
 */
#include "testbed/emulator/StreamRecord.h"

#include <algorithm>
#include <iterator>
#include <cstring>

#include "protocol/Format.h"

namespace testbed {

namespace {

using QUORVIN::StatusID;
using TIVRA::Clock;

// Only these two bits of a configured streamPhase are carried into a feedback answer's status.
constexpr StatusID kPhaseBits = QUORVIN::STATUS_PHASE_VALID | QUORVIN::STATUS_PHASE_NORMAL;
// Caps the stored intervals at 4,194,304. Count, sum, minimum and maximum still take every
// interval, but the percentiles come only from those stored.
constexpr size_t kMaxIntervals = size_t{1} << 22;
// Past this many answers the feedback log stops growing, while feedbackAnswers_ keeps counting.
constexpr size_t kMaxFeedback = 65536;
// Caps burstLog_; bursts_ and the per-burst figures keep counting past it.
constexpr size_t kMaxBurstLog = 4096;
// A resend request not answered by the host is repeated at the second
// cycle end after it (the host serves it with its next burst), then after
// twice as many each time: packets already on their way when the host took
// the request still bring cycle ends, and asking again for each of them
// would make the host resend the same run over and over, falling behind.
constexpr uint64_t kResendRetryCycles = 2;
// Doubling stops here, so retries come after 2, 4, 8, 16 and 32 cycle ends, then every 64.
constexpr uint64_t kResendRetryCyclesMax = 64;
// The played bytes are rate x time x (10^6 + ppm) / (10^12 ps x 10^6).
constexpr uint64_t kPlayScale = 1'000'000'000'000'000'000ULL;
// ppm below -10^6 would play backwards.
constexpr int32_t kMinPpm = -999'999;
// Size of the full stdio buffer set on the audio file once it opens.
constexpr size_t kFileBuffer = 256 * 1024;
// What the sink holds above a gap: a host's counters are not trusted to stay
// near each other.
constexpr size_t kMaxPendingBytes = size_t{64} << 20;
// Caps held packets even when no bytes are kept, since each still takes a map entry.
constexpr size_t kMaxPendingPackets = 65536;

int64_t clampTo(int64_t v, int64_t low, int64_t high)
{
    return v < low ? low : (v > high ? high : v);
}

// Nearest rank: of 10 sorted values, p 50 gives rank (500 + 99) / 100 = 5, the fifth value, and p
// 99 gives rank 10, the largest. sorted must not be empty.
uint64_t percentile(const std::vector<uint64_t>& sorted, unsigned p)
{
    const size_t rank = (p * sorted.size() + 99) / 100;  // nearest rank, from 1
    return sorted[rank == 0 ? 0 : rank - 1];
}

// Zero-padded to `digits` hex digits after 0x; the 16 digits used for a format need 18 characters,
// inside the buffer.
std::string hex(uint64_t value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

// Picoseconds shown as microseconds with one decimal.
std::string microseconds(Clock c)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(c.picoseconds) / static_cast<double>(Clock::US));
    return text;
}

}  // namespace

// A value outside the enum gives "?".
const char* streamEndName(StreamEnd end)
{
    switch (end) {
    case StreamEnd::OPEN:
        return "open";
    case StreamEnd::DISCONNECT_REQ:
        return "disconnect";
    case StreamEnd::UNASKED:
        return "unasked";
    case StreamEnd::NEW_CONNECT:
        return "new-connect";
    case StreamEnd::STOPPED:
        return "stopped";
    }
    return "?";
}

// An invalid format gives 0, which makes every bytesFor 0: nothing plays and the target is 0. DSD
// multiplies frames by bits over 8, PCM by getWid. getSpeed 48000, getChannel 2 and getWid 4 give
// 384,000.
uint64_t bytesPerSecond(uint64_t format)
{
    const QUORVIN::FormatConfigure f(format);
    if (!f.isValid()) {
        return 0;
    }
    const uint64_t frames = uint64_t{f.getSpeed()} * f.getChannel();
    return f.isDSD() ? frames * f.getBits() / 8 : frames * f.getWid();
}

// With FEEDBACK_NONE the options stay as FeedbackOptions builds them, whatever the target.
FeedbackOptions encodeFeedback(StreamBehaviour::Feedback kind, int64_t level, int64_t target)
{
    FeedbackOptions o;
    // Each neutral code decodes to 0: 0x2000 gives 2 x 8192 - 16384, 0x8000 is offset 0, and 1
    // over 1 is a ratio of one.
    if (target <= 0) {
        // No rate, no target: the sink has nothing to correct.
        if (kind == StreamBehaviour::FEEDBACK_RATE) {
            o.option0 = 0x2000;
        } else if (kind == StreamBehaviour::FEEDBACK_OFFSET) {
            o.option0 = 0x8000;
        } else if (kind == StreamBehaviour::FEEDBACK_RATIO) {
            o.option1 = 1;
            o.option2 = 1;
        }
        return o;
    }
    // The level's distance from target, in units where 16384 is the whole target: level 12,000
    // against 10,000 gives 3276.
    const int64_t error = (level - target) * 16384 / target;
    switch (kind) {
    case StreamBehaviour::FEEDBACK_NONE:
        break;
    case StreamBehaviour::FEEDBACK_RATE: {
        // option0 1 .. 0x7FFF carries -16382 .. 49150; the host keeps 16 bits.
        const int64_t v = clampTo(error, -16382, 32766);
        // The rate code halves the error, so an odd error loses one. 3277 gives option0 (3277 +
        // 16384) / 2 = 9830, whose value is 2 x 9830 - 16384 = 3276.
        o.option0 = static_cast<uint16_t>((v + 16384) / 2);
        o.value = 2 * int32_t{o.option0} - 16384;
        break;
    }
    case StreamBehaviour::FEEDBACK_OFFSET: {
        const int64_t v = clampTo(error, -16384, 16383);
        // The top bit marks the offset form, and the low 15 bits carry the error in two's
        // complement: -1 becomes 0xFFFF, 100 becomes 0x8064.
        o.option0 = static_cast<uint16_t>(0x8000 | (static_cast<uint64_t>(v) & 0x7FFF));
        o.value = static_cast<int32_t>(v);
        break;
    }
    case StreamBehaviour::FEEDBACK_RATIO: {
        // Both numbers shifted alike until they fit 16 bits; the host
        // divides them, so the ratio survives the shift.
        const uint64_t l = static_cast<uint64_t>(level < 0 ? 0 : level);
        const uint64_t t = static_cast<uint64_t>(target);
        unsigned shift = 0;
        // Level 200,000 against target 100,000 needs shift 2, because 200,000 >> 1 is still above
        // 0xFFFF. That gives option1 50,000, option2 25,000 and value (50,000 - 25,000) x 16384 /
        // 25,000 = 16384.
        while ((std::max(l, t) >> shift) > 0xFFFF) {
            ++shift;
        }
        uint64_t o2 = t >> shift;
        // A target far below the level can shift to 0; 1 keeps the division defined.
        if (o2 == 0) {
            o2 = 1;
        }
        // Held below twice the target above it, so the value stays within 16 bits.
        const uint64_t o1 = std::min({l >> shift, uint64_t{0xFFFF}, o2 + (32767 * o2) / 16384});
        o.option1 = static_cast<uint16_t>(o1);
        o.option2 = static_cast<uint16_t>(o2);
        o.value = ((static_cast<int32_t>(o.option1) - static_cast<int32_t>(o.option2)) * 16384)
                  / static_cast<int32_t>(o.option2);
        break;
    }
    }
    return o;
}

void ByteChunks::append(const uint8_t* bytes, size_t count)
{
    // Fills the last chunk's free space first. A new chunk starts only when size_ sits exactly at
    // the end of the chunks held. Earlier chunks are never moved or copied as the store grows.
    while (count > 0) {
        const size_t used = size_ % kChunk;
        if (used == 0 && size_ / kChunk == chunks_.size()) {
            chunks_.emplace_back(new uint8_t[kChunk]);  // left uninitialised: it is written before it is read
        }
        const size_t n = count < kChunk - used ? count : kChunk - used;
        std::memcpy(chunks_[size_ / kChunk].get() + used, bytes, n);
        size_ += n;
        bytes += n;
        count -= n;
    }
}

void ByteChunks::appendTo(TIVRA::Buffer& out) const
{
    out.reserve(out.size() + size_);
    for (size_t i = 0; i < chunks_.size(); ++i) {
        // Every chunk but the last is full. The last holds size_ % kChunk bytes, or a whole chunk
        // when that remainder is 0. It is never empty, since a chunk is allocated only for a byte
        // about to be written.
        const size_t n = i + 1 < chunks_.size() || size_ % kChunk == 0 ? kChunk : size_ % kChunk;
        out.insert(out.end(), chunks_[i].get(), chunks_[i].get() + n);
    }
}

StreamRecorder::StreamRecorder(size_t index, uint64_t format, const TIVRA::IPAddress& host, Clock now,
                               uint64_t latencyUs, bool keepAudio, const std::string& audioFile)
    : index_(index),
      format_(format),
      bps_(bytesPerSecond(format)),
      host_(host),
      connected_(now),
      latencyUs_(latencyUs),
      keepAudio_(keepAudio),
      seed_(0)
{
    // An invalid format mutes on zero bytes. The file opens for appending, so a path already used
    // gets the new stream after its old contents.
    const QUORVIN::FormatConfigure f(format);
    muteByte_ = f.isValid() ? f.getMuteByte() : 0;
    random_.seed(seed_);
    if (!audioFile.empty()) {
        // A file that cannot be opened leaves the stream unwritten, as a
        // full disk would; the report still has the counts.
        file_ = std::fopen(audioFile.c_str(), "ab");
        if (file_ != nullptr) {
            std::setvbuf(file_, nullptr, _IOFBF, kFileBuffer);
        }
    }
}

StreamRecorder::~StreamRecorder()
{
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

// With highest_ 65535 the next counter is 65536, whose low 16 bits are 0. Counter 3 then gives
// 65539, while counter 65530 is read as 6 back and gives 65530. A counter more than 32768 behind
// the next one reads as ahead instead.
int64_t StreamRecorder::extend(uint16_t counter) const
{
    // The nearest counter to the next expected one, within half the 16-bit range.
    const int64_t next = highest_ + 1;
    return next + static_cast<int16_t>(static_cast<uint16_t>(counter - static_cast<uint16_t>(next)));
}

// Everything below contiguous_ has been appended; above it, only pending_ holds what came.
bool StreamRecorder::recorded(int64_t counter) const
{
    return counter < contiguous_ || pending_.count(counter) != 0;
}

// Tried in order. First info packets when dropInfo is set. Then each listed counter, once only, so
// its resend can get through. Then every dropEvery-th arrival, counting dropped ones (3 drops
// arrivals 3, 6, 9). Then a random share. A change of dropSeed restarts the generator, so equal
// seeds give equal draws.
bool StreamRecorder::dropNow(int64_t counter, StatusID status, const StreamBehaviour& b)
{
    if (b.dropInfo && (status & QUORVIN::STATUS_INFO) != 0) {
        return true;
    }
    if (counter >= 0 && droppedOnce_.count(counter) == 0
        && std::find(b.dropCounters.begin(), b.dropCounters.end(), static_cast<uint64_t>(counter))
               != b.dropCounters.end()) {
        droppedOnce_.insert(counter);
        return true;
    }
    if (b.dropEvery != 0 && arrived_ % b.dropEvery == 0) {
        return true;
    }
    if (b.dropShare > 0.0) {
        if (b.dropSeed != seed_) {
            seed_ = b.dropSeed;
            random_.seed(seed_);
        }
        // 53 random bits as a fraction in [0, 1), the same on every platform.
        return static_cast<double>(random_() >> 11) * 0x1.0p-53 < b.dropShare;
    }
    return false;
}

// A burst opens at the first packet after a cycle end and closes at the packet marked CYCLE_END,
// which it counts. Intervals run from one opening to the next, and a clock that stands or steps
// back gives 0. This runs before drops are decided, so bursts describe what arrived, dropped
// packets included.
void StreamRecorder::burst(Clock now, int64_t counter, StatusID status)
{
    if (!inBurst_) {
        inBurst_ = true;
        burstPackets_ = 0;
        burstFirst_ = counter;
        if (haveBurstStart_) {
            const uint64_t interval = now.Comp(burstStart_) > 0 ? (now - burstStart_).picoseconds : 0;
            intervalMin_ = intervalCount_ == 0 ? interval : std::min(intervalMin_, interval);
            intervalMax_ = intervalCount_ == 0 ? interval : std::max(intervalMax_, interval);
            ++intervalCount_;
            intervalSum_ += interval;
            if (intervals_.size() < kMaxIntervals) {
                intervals_.push_back(interval);
            }
        }
        burstStart_ = now;
        haveBurstStart_ = true;
    }
    ++burstPackets_;
    if ((status & QUORVIN::STATUS_CYCLE_END) != 0) {
        inBurst_ = false;
        burstPacketsMin_ = bursts_ == 0 ? burstPackets_ : std::min(burstPacketsMin_, burstPackets_);
        burstPacketsMax_ = bursts_ == 0 ? burstPackets_ : std::max(burstPacketsMax_, burstPackets_);
        burstPacketsSum_ += burstPackets_;
        ++bursts_;
        if (burstLog_.size() < kMaxBurstLog) {
            burstLog_.push_back(BurstArrival{burstStart_, burstFirst_, static_cast<uint32_t>(burstPackets_),
                                             (status & QUORVIN::STATUS_INFO) != 0});
        }
    }
}

// Payloads go to memory only with keepAudio_ set, and to the file only while it is open, so
// nothing more is written after finish.
void StreamRecorder::append(const uint8_t* payload, size_t size)
{
    if (keepAudio_) {
        audio_.append(payload, size);
    }
    if (file_ != nullptr && size != 0) {
        std::fwrite(payload, 1, size, file_);
    }
}

// Called only for a counter not yet recorded and not below contiguous_. With contiguous_ 5 and 6,
// 7 and 9 held, counter 5 appends 5, 6 and 7, leaving contiguous_ at 8 and 9 still held. When no
// bytes are kept, an empty buffer marks the held counter. False means a cap was reached and
// nothing was stored.
bool StreamRecorder::record(int64_t counter, const uint8_t* payload, size_t size)
{
    if (counter != contiguous_) {
        const bool keep = keepAudio_ || file_ != nullptr;
        if (pending_.size() >= kMaxPendingPackets || (keep && pendingBytes_ + size > kMaxPendingBytes)) {
            return false;
        }
        pending_.emplace(counter, keep ? TIVRA::Buffer(payload, payload + size) : TIVRA::Buffer());
        pendingBytes_ += keep ? size : 0;
        return true;
    }
    append(payload, size);
    ++contiguous_;
    while (!pending_.empty() && pending_.begin()->first == contiguous_) {
        const TIVRA::Buffer& bytes = pending_.begin()->second;
        append(bytes.data(), bytes.size());
        pendingBytes_ -= bytes.size();
        pending_.erase(pending_.begin());
        ++contiguous_;
    }
    return true;
}

uint64_t StreamRecorder::bytesFor(uint64_t us) const
{
    // A 128-bit product, so large rates over long spans do not wrap: 384,000 B/s for 20,000 us
    // gives 7680 bytes.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(bps_) * us / 1'000'000U);
}

// A set targetLevelUs overrides the latency the stream was connected with.
int64_t StreamRecorder::targetBytes(const StreamBehaviour& b) const
{
    return static_cast<int64_t>(bytesFor(b.targetLevelUs != 0 ? b.targetLevelUs : latencyUs_));
}

// Extremes are taken only once playing.
void StreamRecorder::levelSeen()
{
    if (playing_) {
        levelMin_ = std::min(levelMin_, level());
        levelMax_ = std::max(levelMax_, level());
    }
}

// Playback starts here startAfterUs after the first packet, when that is set; otherwise in
// packet(), once the level reaches the start level. A start here is back-dated to that moment, so
// the time since then plays at once. A remainder carries fractions across calls: 1 ms is 10^9 ps,
// and at 384,000 B/s with ppm 0 that gives 10^9 x 384,000 x 10^6 / 10^18 = 384 bytes. Running dry
// counts an underrun, caps played_ at received_ and clears the remainder. packet() calls this
// before adding the current packet's bytes.
void StreamRecorder::advance(Clock now, const StreamBehaviour& b)
{
    if (!playing_) {
        if (b.startAfterUs == 0 || !haveFirst_ || (now - firstPacket_).picoseconds < b.startAfterUs * Clock::US) {
            return;
        }
        playing_ = true;
        playbackStart_ = firstPacket_ + Clock(b.startAfterUs * Clock::US);
        playedAt_ = playbackStart_;
        levelMin_ = levelMax_ = level();
    }
    if (now.Comp(playedAt_) <= 0) {
        return;  // a clock that stands or steps back plays nothing
    }
    const int32_t ppm = b.ppm < kMinPpm ? kMinPpm : b.ppm;
    const unsigned __int128 played = static_cast<unsigned __int128>((now - playedAt_).picoseconds) * bps_
                                         * static_cast<uint64_t>(1'000'000 + int64_t{ppm})
                                     + remainder_;
    playedAt_ = now;
    played_ += static_cast<uint64_t>(played / kPlayScale);
    remainder_ = played % kPlayScale;
    if (played_ > received_) {
        ++underruns_;
        played_ = received_;
        remainder_ = 0;
    }
    levelSeen();
    capacitySeen(b);
}

void StreamRecorder::capacitySeen(const StreamBehaviour& b)
{
    // Counted once per rise above the capacity: the level must have come
    // down to it before the next one counts.
    const uint64_t capacity = bytesFor(b.capacityUs);
    // A capacityUs of 0 never counts an overflow.
    if (capacity != 0 && static_cast<uint64_t>(level()) > capacity) {
        overflows_ += over_ ? 0 : 1;
        over_ = true;
    } else {
        over_ = false;
    }
}

// The answer names the first counter wanted, in 16 bits, and the counter just received.
void StreamRecorder::resend(int64_t first, uint16_t received, StreamAnswers& out)
{
    out.add(QUORVIN::STREAM_ANS, QUORVIN::STATUS_OK | QUORVIN::STATUS_RESEND, 0, static_cast<uint16_t>(first),
            received);
    ++resendRequests_;
}

void StreamRecorder::maybeResend(uint16_t received, StreamAnswers& out)
{
    if (silent_ || contiguous_ > highest_) {
        return;
    }
    // The host resends everything from the first missing counter on, so one
    // request covers every gap; it is asked again only when the host's
    // resend did not fill it.
    if (contiguous_ != lastAsked_) {
        // A new first gap is asked at once, with the wait reset to 2 cycle ends. The same gap is
        // asked again only after that wait, which doubles each time: after 2, then 4 more, then 8
        // more, up to 64.
        resendRetryCycles_ = kResendRetryCycles;
    } else if (cycleEndsSinceAsk_ >= resendRetryCycles_) {
        resendRetryCycles_ = std::min(resendRetryCycles_ * 2, kResendRetryCyclesMax);
    } else {
        return;
    }
    resend(contiguous_, received, out);
    lastAsked_ = contiguous_;
    cycleEndsSinceAsk_ = 0;
}

void StreamRecorder::feedback(int64_t counter, const StreamBehaviour& b, StreamAnswers& out)
{
    if (silent_) {
        return;
    }
    // Until it plays, the sink is only filling up: nothing to correct yet.
    const int64_t target = lastTarget_;
    const FeedbackOptions o = encodeFeedback(b.feedback, playing_ ? level() : target, target);
    const StatusID status = static_cast<StatusID>(QUORVIN::STATUS_OK | (b.streamPhase & kPhaseBits));
    out.add(QUORVIN::STREAM_ANS, status, o.option0, o.option1, o.option2);
    ++feedbackAnswers_;
    lastFeedback_ = o.value;
    // The log records the level even before play; its error stays 0 until playing.
    if (feedback_.size() < kMaxFeedback) {
        FeedbackAnswer a;
        a.counter = counter;
        a.level = level();
        a.error = target > 0 && playing_ ? (level() - target) * 16384 / target : 0;
        a.value = o.value;
        a.status = status;
        a.option0 = o.option0;
        a.option1 = o.option1;
        a.option2 = o.option2;
        feedback_.push_back(a);
    }
}

void StreamRecorder::packet(uint16_t counter, StatusID status, const uint8_t* payload, size_t size,
                            const TIVRA::IPAddress& from, Clock now, const StreamBehaviour& b, StreamAnswers& out)
{
    // Packets after the end count only in afterEnd_, and do not change the host.
    if (ended()) {
        ++afterEnd_;
        return;
    }
    // The host answered is whichever sent the latest packet.
    host_ = from;
    ++arrived_;
    if (!haveFirst_) {
        haveFirst_ = true;
        firstPacket_ = now;
    }
    const int64_t ext = extend(counter);
    burst(now, ext, status);
    // From the packet after silentAfter arrivals on, the sink sends no resends, feedback or
    // disconnect answers, while recording goes on.
    if (b.silentAfter != 0 && arrived_ > b.silentAfter) {
        silent_ = true;
    }

    lastTarget_ = targetBytes(b);
    // A dropped packet acts as lost on the wire: no playback step and no recording, and its cycle
    // end and info flag are ignored.
    if (dropNow(ext, status, b)) {
        ++dropped_;
    } else {
        advance(now, b);
        // Each kept packet lands in exactly one case: a negative counter, a repeat, a packet
        // refused by the pending caps, or a recorded one.
        if (ext < 0) {
            ++outside_;
        } else if (recorded(ext)) {
            ++duplicates_;
        } else if (!record(ext, payload, size)) {
            ++outside_;
        } else {
            // beyond means counters were skipped between highest_ and this one; a packet below
            // highest_ fills an earlier gap.
            const bool beyond = ext > highest_ + 1;
            if (ext < highest_) {
                ++filled_;
            }
            ++packets_;
            bytes_ += size;
            if (ext > lastAudio_ && !mute(payload, size)) {
                lastAudio_ = ext;
            }
            received_ += size;
            highest_ = std::max(highest_, ext);
            // Playback starts at startLevelUs worth of bytes if that is set, otherwise at the
            // target level.
            const uint64_t start = b.startLevelUs != 0 ? bytesFor(b.startLevelUs) : static_cast<uint64_t>(lastTarget_);
            if (!playing_ && static_cast<uint64_t>(level()) >= start) {
                playing_ = true;
                playbackStart_ = now;
                playedAt_ = now;
                levelMin_ = levelMax_ = level();
            }
            levelSeen();
            capacitySeen(b);
            if (beyond) {
                ++gaps_;
                // The raw 16-bit counter goes out as the received one in the resend answer.
                maybeResend(counter, out);
            }
        }
        // Cycle ends and info flags are handled for repeats and refused packets too.
        if ((status & QUORVIN::STATUS_CYCLE_END) != 0) {
            ++cycleEnds_;
            ++cycleEndsSinceAsk_;
            maybeResend(counter, out);
        }
        if ((status & QUORVIN::STATUS_INFO) != 0) {
            ++infoRequests_;
            feedback(ext, b, out);
        }
    }

    // One far resend, resendBack counters behind the newest, once resendBackAfter arrivals are
    // reached. A silent sink marks it done without sending it.
    if (!farAsked_ && b.resendBackAfter != 0 && arrived_ >= b.resendBackAfter) {
        farAsked_ = true;
        if (!silent_) {
            askResend(b.resendBack, out);
        }
    }
    // A silent sink ends the stream without sending the disconnect answer.
    if (b.endAfter != 0 && arrived_ >= b.endAfter) {
        if (silent_) {
            finish(StreamEnd::UNASKED);
        } else {
            endUnasked(out);
        }
    }
}

bool StreamRecorder::disconnectRequest(const StreamBehaviour& b)
{
    // Every request counts, even after the end, but only the first ends the stream. With
    // disconnectAnswer 3, the first two go unanswered and the third and later are answered; 0
    // answers none. The result says whether to answer.
    ++disconnectRequests_;
    if (!ended()) {
        finish(StreamEnd::DISCONNECT_REQ);
    }
    const bool answer = !silent_ && b.disconnectAnswer != 0 && disconnectRequests_ >= b.disconnectAnswer;
    disconnectAnswers_ += answer ? 1 : 0;
    return answer;
}

bool StreamRecorder::endUnasked(StreamAnswers& out)
{
    // Once ended, false with nothing added.
    if (ended()) {
        return false;
    }
    finish(StreamEnd::UNASKED);
    out.add(QUORVIN::DSICONNECT_ANS, QUORVIN::STATUS_OK, 0, 0, 0);
    return true;
}

void StreamRecorder::askResend(uint16_t back, StreamAnswers& out)
{
    // Counters wrap in 16 bits: highest_ 70000 is newest 4464, and back 10 asks from 4454.
    const uint16_t newest = static_cast<uint16_t>(highest_);
    resend(static_cast<uint16_t>(newest - back), newest, out);
}

uint64_t StreamRecorder::missingNow() const
{
    // contiguous_ 5, highest_ 9, with 7 and 9 held, gives 5 - 2 = 3 missing (5, 6 and 8).
    if (highest_ < contiguous_) {
        return 0;
    }
    return static_cast<uint64_t>(highest_ + 1 - contiguous_) - pending_.size();
}

uint64_t StreamRecorder::missingBelow(int64_t limit) const
{
    // Counts only below limit, the last audible packet's counter, so gaps among later mute packets
    // are left out. contiguous_ 5 with 7 and 9 held and limit 9 gives 4 - 1 = 3.
    if (limit <= contiguous_) {
        return 0;
    }
    const auto recordedBelow = std::distance(pending_.begin(), pending_.lower_bound(limit));
    return static_cast<uint64_t>(limit - contiguous_) - static_cast<uint64_t>(recordedBelow);
}

// An empty payload counts as mute, so it never moves lastAudio_.
bool StreamRecorder::mute(const uint8_t* payload, size_t size) const
{
    // A host that inverts the phase inverts its mute too.
    for (const uint8_t m : {muteByte_, static_cast<uint8_t>(~muteByte_)}) {
        size_t i = 0;
        while (i < size && payload[i] == m) {
            ++i;
        }
        if (i == size) {
            return true;
        }
    }
    return false;
}

void StreamRecorder::finish(StreamEnd reason)
{
    // Only the first end reason is kept. The missing counts are frozen before held packets are
    // flushed. Those are appended in counter order, with nothing standing for the gaps between
    // them.
    if (ended()) {
        return;
    }
    end_ = reason;
    missingAtEnd_ = missingNow();
    missingAudioAtEnd_ = missingBelow(lastAudio_);
    // What came after a gap that was never filled still belongs to the
    // stream: it follows the gap in the audio.
    for (const auto& [counter, bytes] : pending_) {
        append(bytes.data(), bytes.size());
    }
    pending_.clear();
    pendingBytes_ = 0;
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

StreamReport StreamRecorder::report(bool withAudio) const
{
    StreamReport r;
    r.index = index_;
    r.format = format_;
    r.bytesPerSecond = bps_;
    r.host = host_;
    r.connected = connected_;
    if (haveFirst_) {
        r.firstPacket = firstPacket_;
    }
    r.arrived = arrived_;
    r.packets = packets_;
    r.bytes = bytes_;
    r.highest = highest_;
    // Before the end, the missing counts are taken live.
    r.missing = ended() ? missingAtEnd_ : missingNow();
    r.missingAudio = ended() ? missingAudioAtEnd_ : missingBelow(lastAudio_);
    r.lastAudio = lastAudio_;
    r.gaps = gaps_;
    r.resendRequests = resendRequests_;
    r.filled = filled_;
    r.duplicates = duplicates_;
    r.dropped = dropped_;
    r.outside = outside_;
    r.afterEnd = afterEnd_;
    r.cycleEnds = cycleEnds_;
    r.infoRequests = infoRequests_;

    r.bursts = bursts_;
    if (bursts_ != 0) {
        r.burstPacketsMin = burstPacketsMin_;
        r.burstPacketsMax = burstPacketsMax_;
        r.burstPacketsMean = static_cast<double>(burstPacketsSum_) / static_cast<double>(bursts_);
    }
    r.burstLog = burstLog_;
    if (intervalCount_ != 0) {
        // Percentiles come from a sorted copy, so intervals_ keeps arrival order.
        std::vector<uint64_t> sorted = intervals_;
        std::sort(sorted.begin(), sorted.end());
        r.burstInterval.count = intervalCount_;
        r.burstInterval.mean = Clock(intervalSum_ / intervalCount_);
        r.burstInterval.min = Clock(intervalMin_);
        r.burstInterval.max = Clock(intervalMax_);
        r.burstInterval.p50 = Clock(percentile(sorted, 50));
        r.burstInterval.p99 = Clock(percentile(sorted, 99));
    }

    r.feedbackAnswers = feedbackAnswers_;
    r.lastFeedback = lastFeedback_;
    r.feedback = feedback_;

    r.playing = playing_;
    r.playbackStart = playbackStart_;
    r.targetBytes = lastTarget_;
    r.level = level();
    r.levelMin = levelMin_;
    r.levelMax = levelMax_;
    r.underruns = underruns_;
    r.overflows = overflows_;

    r.end = end_;
    r.endedByDisconnect = end_ == StreamEnd::DISCONNECT_REQ;
    r.disconnectRequests = disconnectRequests_;
    r.disconnectAnswers = disconnectAnswers_;
    r.silent = silent_;

    r.audioGap = r.missing != 0;
    // Before the end, held packets follow the contiguous audio in counter order. After it they are
    // already in audio_, and pending_ is empty.
    if (withAudio && keepAudio_) {
        audio_.appendTo(r.audio);
        for (const auto& [counter, bytes] : pending_) {
            r.audio.insert(r.audio.end(), bytes.begin(), bytes.end());
        }
    }
    return r;
}

// Fields come in a fixed order: per-burst as min/mean/max, level as min/max and disconnects as
// requests/answers. first-packet-ns divides picoseconds by 1000.
std::string describeStream(size_t sink, const StreamReport& r)
{
    std::string host;
    r.host.get_str(host);
    std::string line = "stream sink " + std::to_string(sink) + " #" + std::to_string(r.index) + " "
                       + streamEndName(r.end) + " from " + host + " format " + hex(r.format, 16);
    line += " packets " + std::to_string(r.packets) + " bytes " + std::to_string(r.bytes);
    line += " arrived " + std::to_string(r.arrived) + " missing " + std::to_string(r.missing);
    line += " missing-audio " + std::to_string(r.missingAudio);
    line += " gaps " + std::to_string(r.gaps) + " resends " + std::to_string(r.resendRequests);
    line += " filled " + std::to_string(r.filled) + " duplicates " + std::to_string(r.duplicates);
    line += " dropped " + std::to_string(r.dropped);
    line += " bursts " + std::to_string(r.bursts);
    if (r.bursts != 0) {
        char mean[32];
        std::snprintf(mean, sizeof(mean), "%.2f", r.burstPacketsMean);
        line +=
            " per-burst " + std::to_string(r.burstPacketsMin) + "/" + mean + "/" + std::to_string(r.burstPacketsMax);
    }
    if (r.burstInterval.count != 0) {
        line += " interval-us mean " + microseconds(r.burstInterval.mean) + " min " + microseconds(r.burstInterval.min)
                + " max " + microseconds(r.burstInterval.max) + " p50 " + microseconds(r.burstInterval.p50) + " p99 "
                + microseconds(r.burstInterval.p99);
    }
    line += " feedback " + std::to_string(r.feedbackAnswers) + " last " + std::to_string(r.lastFeedback);
    line += " level " + std::to_string(r.levelMin) + "/" + std::to_string(r.levelMax);
    line += " underruns " + std::to_string(r.underruns) + " overflows " + std::to_string(r.overflows);
    line += " disconnects " + std::to_string(r.disconnectRequests) + "/" + std::to_string(r.disconnectAnswers);
    // The program's stream clock is the monotonic one, which other programs
    // on the machine can compare against (a start's latency, for one).
    if (r.arrived != 0) {
        line += " first-packet-ns " + std::to_string(r.firstPacket.picoseconds / 1000);
    }
    return line;
}

}  // namespace testbed
