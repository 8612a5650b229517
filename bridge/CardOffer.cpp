// The card's offer and the driver's choice within it (see CardOffer.h).
#include "bridge/CardOffer.h"

#include <cstdio>

#include "bridge/BridgeMemHeader.h"

using namespace QUORVIN;
using TIVRA::Clock;

namespace {

// Single capability bits naming the base-rate families; a rate is offered only when its base bit
// and one multiplier bit are both set.
constexpr uint64_t RATE_BASE_8000 = uint64_t{1} << 32;
constexpr uint64_t RATE_BASE_44100 = uint64_t{1} << 33;
constexpr uint64_t RATE_BASE_48000 = uint64_t{1} << 34;
// Multiplier k of a base rate is the capability bit at RATE_MULTI_SHIFT + k, so k = 0 is the base
// rate itself and k = 1 is twice it.
constexpr int RATE_MULTI_SHIFT = 35;
constexpr uint64_t DSD_WORD32 = 0x2000000;
// Sink volume floor in 0.01 dB and the card volume top; the card scale 1..10001 maps onto
// -6000..0.
constexpr int16_t SINK_VOLUME_MIN = -6000;
constexpr int32_t CARD_VOLUME_MAX = 10001;

// Pairs a bridge format code with its stream FormatID; decodeCardFormat needs an exact match, so a
// chosen value with two codes set matches no entry.
struct FormatCode {
    uint64_t code;
    FormatID id;
};
constexpr FormatCode FORMAT_CODES[] = {
    {QUORVIN_BR_FORMAT_PCM8, PCM8},
    {QUORVIN_BR_FORMAT_PCM16, PCM16},
    {QUORVIN_BR_FORMAT_PCM24, PCM24},
    {QUORVIN_BR_FORMAT_PCM32, PCM32},
    {QUORVIN_BR_FORMAT_PCM64, PCM64},
    {QUORVIN_BR_FORMAT_FLOAT32, FLOAT32},
    {QUORVIN_BR_FORMAT_FLOAT64, FLOAT64},
    {QUORVIN_BR_FORMAT_DSD1_LSB_LITTLE, DSD1_LSB_LITTLE},
    {QUORVIN_BR_FORMAT_DSD1_LSB_BIG, DSD1_LSB_BIG},
    {QUORVIN_BR_FORMAT_DSD1_MSB_LITTLE, DSD1_MSB_LITTLE},
    {QUORVIN_BR_FORMAT_DSD1_MSB_BIG, DSD1_MSB_BIG},
};

}  // namespace

// Builds the format offer: each PCM capability bit in the table adds its one bridge code, and the
// DSD_WORD32 bit in either DSD mask adds all four DSD1 codes at once, whichever of the two masks
// carries it.
uint64_t cardFormatMask(FormatSupport pcm, FormatSupport dsdLsb, FormatSupport dsdMsb)
{
    static constexpr struct {
        uint64_t capability;
        uint64_t code;
    } PCM_CODES[] = {
        {0x100, QUORVIN_BR_FORMAT_PCM8},     {0x200, QUORVIN_BR_FORMAT_PCM16},   {0x400, QUORVIN_BR_FORMAT_PCM24},
        {0x800, QUORVIN_BR_FORMAT_PCM32},    {0x1000, QUORVIN_BR_FORMAT_PCM64},  {0x2000, QUORVIN_BR_FORMAT_FLOAT32},
        {0x4000, QUORVIN_BR_FORMAT_FLOAT64},
    };
    uint64_t mask = 0;
    for (const auto& p : PCM_CODES) {
        if ((uint64_t{pcm} & p.capability) != 0) {
            mask |= p.code;
        }
    }
    if (((uint64_t{dsdLsb} | uint64_t{dsdMsb}) & DSD_WORD32) != 0) {
        mask |= QUORVIN_BR_FORMAT_DSD1_LSB_LITTLE | QUORVIN_BR_FORMAT_DSD1_LSB_BIG | QUORVIN_BR_FORMAT_DSD1_MSB_LITTLE
                | QUORVIN_BR_FORMAT_DSD1_MSB_BIG;
    }
    return mask;
}

// Builds the rate offer from the PCM mask and the union of both DSD masks. The 8000 bit needs its
// base bit and multiplier 0, and each 44100 or 48000 family bit k needs its base bit and
// multiplier k.
uint64_t cardRateMask(FormatSupport pcm, FormatSupport dsdLsb, FormatSupport dsdMsb)
{
    const uint64_t p = pcm;
    const uint64_t d = uint64_t{dsdLsb} | uint64_t{dsdMsb};
    auto multi = [](uint64_t m, int k) { return (m & (uint64_t{1} << (RATE_MULTI_SHIFT + k))) != 0; };
    uint64_t mask = 0;
    if ((p & RATE_BASE_8000) != 0 && multi(p, 0)) {
        mask |= QUORVIN_BR_RATE_8000;
    }
    for (int k = 0; k < BRIDGE_RATE_STEPS; ++k) {
        if ((p & RATE_BASE_44100) != 0 && multi(p, k)) {
            mask |= bridgeRateBit44100(k);
        }
        if ((p & RATE_BASE_48000) != 0 && multi(p, k)) {
            mask |= bridgeRateBit48000(k);
        }
    }
    // DSD x64 and up, at the bit of its bit rate / 32.
    for (int k = 6; k < BRIDGE_RATE_STEPS; ++k) {
        // Example: DSD at 44100 x 64 (k = 6) sets bridgeRateBit44100(1), the bit PCM 88200 uses;
        // decodeCardFormat then shifts by 5 more, giving 44100 << 6 = 2822400.
        if ((d & RATE_BASE_44100) != 0 && multi(d, k)) {
            mask |= bridgeRateBit44100(k - 5);
        }
        if ((d & RATE_BASE_48000) != 0 && multi(d, k)) {
            mask |= bridgeRateBit48000(k - 5);
        }
    }
    return mask;
}

// Capability bits 0..5, read from all three masks together, set offer bits 0, 1, 3, 5, 7 and 15.
// Since decodeCardFormat reads offer bit b as b + 1 channels, these stand for 1, 2, 4, 6, 8 and 16
// channels.
uint64_t cardChannelMask(FormatSupport pcm, FormatSupport dsdLsb, FormatSupport dsdMsb)
{
    static constexpr uint64_t CHANNEL_BITS[6] = {1U << 0, 1U << 1, 1U << 3, 1U << 5, 1U << 7, 1U << 15};
    const uint64_t codes = uint64_t{pcm} | uint64_t{dsdLsb} | uint64_t{dsdMsb};
    uint64_t mask = 0;
    for (int i = 0; i < 6; ++i) {
        if ((codes >> i) & 1) {
            mask |= CHANNEL_BITS[i];
        }
    }
    return mask;
}

// Starts from FormatConfigure(0) and fills in what it recognises; a rate it cannot place returns
// FormatConfigure(0) again, so callers test isValid.
FormatConfigure decodeCardFormat(uint64_t chosenFormat, uint64_t chosenRate, uint64_t chosenChannels)
{
    FormatConfigure format(0);
    for (const FormatCode& f : FORMAT_CODES) {
        if (chosenFormat == f.code) {
            format.setFormat(f.id);
        }
    }
    // DSD is offered at the bit of its bit rate / 32, so its rate comes back x 32.
    const int dsdShift = format.isDSD() ? 5 : 0;
    bool rated = false;
    if (chosenRate == QUORVIN_BR_RATE_8000) {
        rated = format.setSpeed(8000UL << dsdShift);
    } else {
        // Dropping bit 0 leaves pairs: bits 2i+1 and 2i+2 of chosenRate mean 44100 << i and 48000
        // << i. Example: bit 3 gives i = 1, pair 1, 88200 Hz. Because of the break below, only the
        // lowest non-empty pair is used.
        const uint64_t pairs = chosenRate >> 1;
        for (int i = 0; i < 30; ++i) {
            const uint64_t pair = (pairs >> (2 * i)) & 3;
            if (pair == 0) {
                continue;
            }
            if ((pair & 1) != 0) {
                // The || rated keeps an earlier success when both bits of the pair are set and the
                // second setSpeed fails.
                rated = format.setSpeed(44100UL << (i + dsdShift)) || rated;
            }
            if ((pair & 2) != 0) {
                rated = format.setSpeed(48000UL << (i + dsdShift)) || rated;
            }
            break;
        }
    }
    // A PCM format is valid without a speed; a stream is not.
    if (!rated) {
        return FormatConfigure(0);
    }
    // The lowest set channel bit b among 0..29 gives b + 1 channels; with none set, no channel
    // count is set.
    for (int b = 0; b < 30; ++b) {
        if ((chosenChannels >> b) & 1) {
            format.setChannel(static_cast<unsigned>(b + 1));
            break;
        }
    }
    return format;
}

bool checkCardRing(uint32_t ringBytes, uint32_t periodCount, const CardLimits& limits, unsigned frameBytes,
                   CardRing& ring)
{
    // periodCount < 1 is tested first, so the division below never sees zero; on any refusal, ring
    // is left untouched.
    if (periodCount < 1 || periodCount < limits.periodMin || periodCount > limits.periodMax
        || ringBytes % periodCount != 0 || frameBytes == 0) {
        return false;
    }
    // Within these the ring fits the mapping, and a stop never waits on
    // more queued silence than the card was made for.
    const uint32_t period = ringBytes / periodCount;
    // Example: 16384 bytes in 4 periods gives 4096-byte periods. These pass with 8-byte frames if
    // 4096 lies within periodSizeMin..periodSizeMax.
    if (period == 0 || period < limits.periodSizeMin || period > limits.periodSizeMax || period % frameBytes != 0) {
        return false;
    }
    ring = CardRing{ringBytes, periodCount, period};
    return true;
}

// Maps card 1..9999 linearly, truncating toward zero: 5001 gives (5001 - 10001) * 6000 / 10000 =
// -3000, and 9999 gives -1. Above 9999 is 0 dB, and 0 or below is the floor.
int16_t cardToSinkVolume(int32_t card)
{
    if (card > 9999) {
        return 0;
    }
    if (card <= 0) {
        return SINK_VOLUME_MIN;
    }
    return static_cast<int16_t>((card - CARD_VOLUME_MAX) * 6000 / 10000);
}

// Inverse of cardToSinkVolume: -3000 gives 3000 * 10000 / 6000 + 1 = 5001, and -1 gives 9999. 0 dB
// and up gives 10001, the floor and below gives 1, so the result is never 0 (none).
int32_t sinkToCardVolume(int16_t sink)
{
    if (sink >= 0) {
        return CARD_VOLUME_MAX;
    }
    if (sink <= SINK_VOLUME_MIN) {
        return 1;
    }
    return (sink + 6000) * 10000 / 6000 + 1;
}

// Truncates: 1999999 ps gives 1 us.
uint64_t wholeMicroseconds(Clock c)
{
    return static_cast<uint64_t>(c.picoseconds / 1000000);
}

std::string cardStartLine(Clock cycle, int64_t cycleSize, Clock minCycle, TransferMode mode, const CardRing& ring,
                          unsigned frameBytes)
{
    const uint64_t us = wholeMicroseconds(cycle);
    // A cycle below one microsecond has no rate to show.
    double rate = us == 0 ? 0.0 : 1000000.0 / static_cast<double>(us);
    // Hz is printed twice. In TransferSinkCycle mode the second value comes from integer division,
    // so a 3 us cycle prints 333333.333333, then 333333.000000.
    double again = rate;
    if (mode == TransferSinkCycle) {
        again = us == 0 ? 0.0 : static_cast<double>(1000000 / us);
    }
    // snprintf cuts the line at 255 characters.
    char line[256];
    std::snprintf(line, sizeof line, "start cycle=%lluusec %lfHz size=%lld cycleMin=%lluusec %lf5Buffer count=%u size=%u frameSize=%u",
                  static_cast<unsigned long long>(us), rate, static_cast<long long>(cycleSize),
                  static_cast<unsigned long long>(wholeMicroseconds(minCycle)), again, ring.periodCount, ring.ringBytes,
                  frameBytes);
    return line;
}
