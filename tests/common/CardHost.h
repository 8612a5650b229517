// The host's side of a card, played by a test against what plays into the
// card (the card player, in process or as a program on a shared file): the
// masks and limits, OPEN, the stream request checked and connected or
// refused, RUN consumed period by period through hostReadPos, and every step
// back down. A real host reads on its clock; this one reads a period only
// once the test's rule says that it has been written, so it never laps the
// writer however the machine holds either of them up.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "TimeRule.h"
#include "bridge/BridgeMemHeader.h"
#include "testbed/driver/DriverEvents.h"
#include "testbed/player/CardFormat.h"
#include "testbed/player/CardMap.h"
#include "testbed/player/CardPlayer.h"
#include "testbed/player/Sources.h"

namespace cardhost {

inline constexpr uint64_t PCM16 = QUORVIN::QUORVIN_BR_FORMAT_PCM16;
inline constexpr uint64_t PCM24 = QUORVIN::QUORVIN_BR_FORMAT_PCM24;
inline constexpr uint64_t PCM32 = QUORVIN::QUORVIN_BR_FORMAT_PCM32;

using testbed::kConnected;
using testbed::kError;
using testbed::kInUse;
using testbed::kOpen;
using testbed::kPlaying;
using testbed::kRun;
using testbed::kStream;

// A small card: 8 periods of at most 4096 bytes; the header follows the ring.
inline constexpr uint32_t kPeriodMax = 8;
inline constexpr uint32_t kPeriodSizeMax = 4096;
inline constexpr uint64_t kRing = uint64_t{kPeriodMax} * kPeriodSizeMax;
inline constexpr size_t kMappingBytes = kRing + QUORVIN::BRIDGE_HEADER_SIZE;

// The card mapping in ordinary memory, 8-byte aligned.
struct Memory {
    std::vector<uint64_t> words = std::vector<uint64_t>((kMappingBytes + 7) / 8, 0);
    uint8_t* ring() { return reinterpret_cast<uint8_t*>(words.data()); }
    QUORVIN::BridgeMemHeader* header() { return reinterpret_cast<QUORVIN::BridgeMemHeader*>(ring() + kRing); }
};

struct HostConfig {
    uint64_t formats = PCM16 | PCM24 | PCM32 | testbed::kDsdFormats;
    uint64_t rates = 0x7E;  // 44100, 48000 x1, x2, x4 (88200 is DSD64's word rate)
    uint64_t channels = 0x2 | 0x1;
    uint32_t periodMin = 2;
    bool validate = true;      // refuse a bad header as the host does
    int32_t volumeAnswer = 0;  // written back after the player's volume, as a sink's rounding would
    // After this many periods read the stream is lost: the card shows OPEN
    // alone until failNow() (0: never).
    uint64_t dropAfter = 0;
};

// What the host saw of one stream request.
struct Snapshot {
    uint64_t format = 0;
    uint64_t rate = 0;
    uint64_t channels = 0;
    uint32_t ringBytes = 0;
    uint32_t periodCount = 0;
};

class CardHost {
public:
    // Whether period `count` (from 0), at `period` in the ring, may be read now.
    using Ready = std::function<bool(uint64_t count, const uint8_t* period, uint32_t bytes)>;

    // On a mapping of kMappingBytes; with `events`, the driver stand-in's
    // counters of card 0 are bumped as the driver would on its requests.
    CardHost(uint8_t* mapping, HostConfig config, Ready ready, testbed::DriverEvents* events = nullptr)
        : ring_(mapping),
          header_(reinterpret_cast<QUORVIN::BridgeMemHeader*>(mapping + kRing)),
          config_(config),
          ready_(std::move(ready)),
          events_(events)
    {
        thread_ = std::thread([this] { loop(); });
    }
    ~CardHost()
    {
        quit();
        thread_.join();
    }
    CardHost(const CardHost&) = delete;
    CardHost& operator=(const CardHost&) = delete;

    // Every period read, in order.
    std::vector<uint8_t> collected()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return collected_;
    }
    // driverRequest each time it changed.
    std::vector<uint32_t> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<Snapshot> snapshots()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return snapshots_;
    }
    // (volume, periods read when it was first seen)
    std::vector<std::pair<int32_t, uint64_t>> volumes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return volumes_;
    }
    uint64_t consumed() const { return consumed_.load(); }
    // A lost stream (dropAfter) that the host then fails to connect again.
    void failNow() { failNow_ = true; }
    // When this host first saw STREAM (timerule::now); 0 never.
    timerule::Ns streamSeenNs() const { return streamSeenNs_.load(); }
    void quit() { quit_ = true; }

private:
    static void bump(uint32_t& counter)
    {
        std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_release);
        syscall(SYS_futex, &counter, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
    void publish(uint32_t status)
    {
        QUORVIN::storeField(header_->hostStatus, status);
        if (events_ != nullptr) {
            bump(events_->wakeups[0]);
        }
    }
    bool valid(const Snapshot& s) const
    {
        const uint32_t sample = testbed::sampleBytes(s.format);
        const uint64_t lowest = s.channels & (~s.channels + 1);
        const uint32_t count = static_cast<uint32_t>(__builtin_ctzll(lowest | (uint64_t{1} << 63))) + 1;
        const bool channelsOk = count == 1 || count == 2 || count == 4 || count == 6 || count == 8 || count == 16;
        if (sample == 0 || (config_.formats & s.format) != s.format || !channelsOk || (config_.channels & lowest) == 0
            || (config_.rates & s.rate) == 0) {
            return false;
        }
        if (s.periodCount < 1 || s.periodCount > kPeriodMax || s.ringBytes < s.periodCount || s.ringBytes > kRing
            || s.ringBytes % s.periodCount != 0) {
            return false;
        }
        const uint32_t period = s.ringBytes / s.periodCount;
        return period % (sample * count) == 0;
    }

    void loop()
    {
        using QUORVIN::loadField;
        using QUORVIN::storeField;
        storeField(header_->formatMask, config_.formats);
        storeField(header_->rateMask, config_.rates);
        storeField(header_->channelMask, config_.channels);
        storeField(header_->periodMin, config_.periodMin);
        storeField(header_->periodMax, kPeriodMax);
        storeField(header_->periodSizeMin, uint32_t{6});
        storeField(header_->periodSizeMax, kPeriodSizeMax);
        publish(kOpen);
        enum { IDLE, REFUSED, CONNECTED, PLAYING, DROPPED } state = IDLE;
        uint32_t seen = 0;
        int32_t volume = 0;
        bool answered = false;
        Snapshot s;
        uint32_t offset = 0;
        uint64_t count = 0;
        while (!quit_) {
            bool busy = false;
            const uint32_t req = loadField(header_->driverRequest);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (req != seen) {
                    requests_.push_back(req);
                    seen = req;
                    if ((req & kStream) != 0 && streamSeenNs_.load() == 0) {
                        streamSeenNs_ = timerule::now();
                    }
                }
                const int32_t v = loadField(header_->volume);
                if (v != volume) {
                    volumes_.emplace_back(v, count);
                    volume = v;
                    if (config_.volumeAnswer != 0 && !answered) {
                        answered = true;
                        storeField(header_->volume, config_.volumeAnswer);
                        volume = config_.volumeAnswer;
                    }
                }
            }
            switch (state) {
            case IDLE:
                if ((req & kStream) != 0) {
                    s = Snapshot{loadField(header_->chosenFormat), loadField(header_->chosenRate),
                                 loadField(header_->chosenChannels), loadField(header_->ringBytes),
                                 loadField(header_->periodCount)};
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        snapshots_.push_back(s);
                    }
                    if (config_.validate && !valid(s)) {
                        publish(kError | kConnected | kOpen);
                        state = REFUSED;
                    } else {
                        storeField(header_->hostReadPos, uint32_t{0});
                        std::memset(ring_, testbed::muteByte(s.format), std::min<uint64_t>(s.ringBytes, kRing));
                        offset = 0;
                        count = 0;
                        publish(kOpen | kConnected);
                        state = CONNECTED;
                    }
                }
                break;
            case REFUSED:
                if ((req & kStream) == 0) {
                    publish(kOpen);
                    state = IDLE;
                }
                break;
            case CONNECTED:
                if ((req & kStream) == 0) {
                    publish(kOpen);
                    state = IDLE;
                } else if ((req & kRun) != 0) {
                    publish(kOpen | kConnected | kPlaying);
                    state = PLAYING;
                }
                break;
            case PLAYING: {
                if ((req & kRun) == 0) {
                    publish(kOpen | kConnected);
                    state = CONNECTED;
                    break;
                }
                const uint32_t period = s.periodCount == 0 ? 0 : s.ringBytes / s.periodCount;
                if (period == 0 || !ready_(count, ring_ + offset, period)) {
                    break;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    collected_.insert(collected_.end(), ring_ + offset, ring_ + offset + period);
                }
                offset += period;
                if (offset >= s.ringBytes) {
                    offset = 0;
                }
                ++count;
                consumed_ = count;
                storeField(header_->hostReadPos, offset);
                if (events_ != nullptr) {
                    bump(events_->notifies[0]);
                }
                if (config_.dropAfter != 0 && count == config_.dropAfter) {
                    publish(kOpen);
                    state = DROPPED;
                }
                busy = true;
                break;
            }
            case DROPPED:
                if ((req & kStream) == 0) {
                    state = IDLE;
                } else if (failNow_) {
                    publish(kError | kConnected | kOpen);
                    state = REFUSED;
                }
                break;
            }
            timerule::sleepFor(busy ? std::chrono::microseconds(20) : std::chrono::microseconds(100));
        }
    }

    uint8_t* ring_;
    QUORVIN::BridgeMemHeader* header_;
    HostConfig config_;
    Ready ready_;
    testbed::DriverEvents* events_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> failNow_{false};
    std::atomic<uint64_t> consumed_{0};
    std::atomic<timerule::Ns> streamSeenNs_{0};
    std::mutex mutex_;
    std::vector<uint8_t> collected_;
    std::vector<uint32_t> requests_;
    std::vector<Snapshot> snapshots_;
    std::vector<std::pair<int32_t, uint64_t>> volumes_;
    std::thread thread_;
};

// ---- when a period may be read

// Any period at once.
inline CardHost::Ready atOnce()
{
    return [](uint64_t, const uint8_t*, uint32_t) { return true; };
}

// No period ever: a host that runs and never reads.
inline CardHost::Ready never()
{
    return [](uint64_t, const uint8_t*, uint32_t) { return false; };
}

// A player in the same process: the host stays less than a ring ahead of its
// refills, since a position a whole ring on looks like no move at all.
// Reading period c wants period c + 1 - periods refilled, which the player
// does once it has seen that period read.
inline CardHost::Ready pacedBy(const testbed::CardPlayer& player, uint32_t periods)
{
    return [&player, periods](uint64_t count, const uint8_t*, uint32_t) {
        return count + 1 < periods || player.periodsRefilled() >= count + 2 - periods || player.refillStopped();
    };
}

// A player in another process, playing the counter pattern of `frames`
// frames (UINT64_MAX: endless), which the host cannot ask what it wrote:
// before it reads period c it waits for the next slot to hold period c + 1
// (the counter frame due there, or mute past the end), so it stays less than
// a ring ahead.
inline CardHost::Ready pacedByContent(uint8_t* ring, uint64_t format, uint32_t channels, uint32_t periods,
                                      uint64_t frames)
{
    return [=](uint64_t count, const uint8_t*, uint32_t bytes) {
        if (count + 1 < periods) {
            return true;
        }
        const uint32_t frameBytes = testbed::sampleBytes(format) * channels;
        const uint64_t next = count + 1;
        const uint8_t* slot = ring + (next % periods) * bytes;
        const uint64_t first = next * (bytes / frameBytes);
        if (first >= frames) {
            return std::all_of(slot, slot + bytes, [&](uint8_t b) { return b == testbed::muteByte(format); });
        }
        uint8_t want[64];
        testbed::writeCounterFrame(want, format, channels, first);
        return std::memcmp(want, slot, frameBytes) == 0;
    };
}

}  // namespace cardhost
