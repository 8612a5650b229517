// What the stream tests of the emulator share: the format they stream in
// and how a host reads the emulator's feedback answers.
#pragma once

#include <cstdint>

#include "Formats.h"
#include "protocol/Format.h"
#include "protocol/Message.h"

namespace testbed_test {

inline uint64_t stereo16(unsigned long rate)
{
    return testformat::make(QUORVIN::PCM16, 2, rate).value;
}

// stereo16(48000): 192 bytes per millisecond.
inline constexpr uint64_t kBytesPerMs = 192;

// What the host decodes from a feedback answer.
inline int32_t hostValue(const QUORVIN::Receive& a)
{
    const uint16_t o0 = a.getOption0();
    if (o0 != 0 && (o0 & 0x8000) == 0) {
        return 2 * int32_t{o0} - 16384;
    }
    if ((o0 & 0x8000) != 0) {
        return static_cast<int32_t>((o0 & 0x7FFF) ^ 0x4000) - 0x4000;
    }
    if (a.getOption2() != 0) {
        return ((int32_t{a.getOption1()} - int32_t{a.getOption2()}) * 16384) / int32_t{a.getOption2()};
    }
    return 0;
}

}  // namespace testbed_test
