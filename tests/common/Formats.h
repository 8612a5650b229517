// Stream formats for the tests, made one way: format, channels, rate.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "protocol/Format.h"

namespace testformat {

// A format of that sample format, channel count and rate; a test failure
// when the descriptor refuses one of them.
inline QUORVIN::FormatConfigure make(uint64_t format, unsigned channels, unsigned long rate)
{
    QUORVIN::FormatConfigure f;
    EXPECT_TRUE(f.setFormat(format)) << "format " << format;
    EXPECT_TRUE(f.setChannel(channels)) << "channels " << channels;
    EXPECT_TRUE(f.setSpeed(rate)) << "rate " << rate;
    return f;
}

// The same for a test that makes refused ones on purpose: nothing checked.
inline QUORVIN::FormatConfigure unchecked(uint64_t format, unsigned channels, unsigned long rate)
{
    QUORVIN::FormatConfigure f;
    f.setFormat(format);
    f.setChannel(channels);
    f.setSpeed(rate);
    return f;
}

}  // namespace testformat
