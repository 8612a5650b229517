// WAV files of 16-bit PCM for the players the tests run.
#pragma once

#include <cstdint>
#include <string>

#include "Files.h"

namespace testwav {

// The file of these sample bytes (little-endian, interleaved).
inline bool write16(const std::string& path, const std::string& samples, uint16_t channels, uint32_t rate)
{
    const auto le = [](std::string& out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    std::string file = "RIFF";
    le(file, static_cast<uint32_t>(36 + samples.size()), 4);
    file += "WAVEfmt ";
    le(file, 16, 4);
    le(file, 1, 2);  // PCM
    le(file, channels, 2);
    le(file, rate, 4);
    le(file, rate * channels * 2, 4);
    le(file, channels * 2U, 2);
    le(file, 16, 2);
    file += "data";
    le(file, static_cast<uint32_t>(samples.size()), 4);
    return testfile::write(path, file + samples);
}

}  // namespace testwav
