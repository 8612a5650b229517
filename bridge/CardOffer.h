// The rules between a sink and the card that stands for it: the offer the
// card makes from the sink's capability masks, the format and ring the
// driver chose within it, the two volume scales and the start line. Pure
// functions; the values they read from the card's header are untrusted.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/BridgeSettings.h"
#include "foundation/Clock.h"
#include "protocol/Format.h"
#include "stream/Profile.h"

// The card's ring as one stream uses it: taken once, on the turn that
// starts the stream, and checked against the card's limits.
struct CardRing {
    uint32_t ringBytes = 0;
    uint32_t periodCount = 0;
    uint32_t periodBytes = 0;
};

// The card's offer, from the sink's capability masks.
uint64_t cardFormatMask(QUORVIN::FormatSupport pcm, QUORVIN::FormatSupport dsdLsb, QUORVIN::FormatSupport dsdMsb);
uint64_t cardRateMask(QUORVIN::FormatSupport pcm, QUORVIN::FormatSupport dsdLsb, QUORVIN::FormatSupport dsdMsb);
uint64_t cardChannelMask(QUORVIN::FormatSupport pcm, QUORVIN::FormatSupport dsdLsb, QUORVIN::FormatSupport dsdMsb);

// The stream format the driver chose; not valid when any part is unknown
// (a rate no stream can have included).
QUORVIN::FormatConfigure decodeCardFormat(uint64_t chosenFormat, uint64_t chosenRate, uint64_t chosenChannels);

// The ring pair the driver wrote, refused (false) unless it is the card's
// limits as written into its header: periodMin <= periodCount <= periodMax
// (and at least 1), ringBytes divisible by periodCount, and a period of
// periodSizeMin..periodSizeMax bytes in whole, non-zero frames.
bool checkCardRing(uint32_t ringBytes, uint32_t periodCount, const CardLimits& limits, unsigned frameBytes,
                   CardRing& ring);

// Card volume 1..10001 (10001 = 0 dB, 1 = -60 dB, 0 = none) and sink
// volume in 0.01 dB, -6000..0.
int16_t cardToSinkVolume(int32_t card);
int32_t sinkToCardVolume(int16_t sink);

// Whole microseconds, as the card's log lines show a time.
uint64_t wholeMicroseconds(TIVRA::Clock c);

// The "start cycle=" line; a cycle of under a microsecond prints rate 0.
std::string cardStartLine(TIVRA::Clock cycle, int64_t cycleSize, TIVRA::Clock minCycle, QUORVIN::TransferMode mode,
                          const CardRing& ring, unsigned frameBytes);
