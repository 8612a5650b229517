// A stream's lines at a real syslog receiver: rsyslog listening on
// [::1]:19640 in the host namespace of a test's own while the daemon plays
// a card under the driver stand-in.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "DaemonSyslog.h"
#include "Files.h"
#include "TimeRule.h"
#include "testbed/driver/DriverStandin.h"

using namespace daemonsyslog;

namespace {

// rsyslog's "#ooo" escapes undone, for control bytes (the only ones it escapes).
std::string unescaped(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '#' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '1' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            if (value < 0x20 || value == 0x7f) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

uint32_t word(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return v;
}

// A stream's lines at the receiver: "wth start " as the console shows it, and
// the send statistics, raw bytes, whole.
TEST_F(DaemonSyslog, StreamLinesAndStatisticsArriveIntact)
{
    testfile::write(dir / "setting.inf",
                    "[global]\nDebug = stdout\nInterface = " + std::string(Namespaces::kHostLink) + "\n");
    testfile::write(dir / "solo.inf", "[target]\nname = Solo\naddress = fe80::2%" + std::string(Namespaces::kTargetLink)
                                          + "\n[sink.0]\nname = Main\n");
    ASSERT_NO_FATAL_FAILURE(startReceiver());
    emulator = net.start(Namespaces::Target, {testprog::emulator(), "--config", dir / "solo.inf"},
                                     emulatorFile());
    ASSERT_TRUE(emulator.started());
    ASSERT_TRUE(
        timerule::waitFor([&] { return testfile::read(emulatorFile()).find("ready\n") != std::string::npos; }, 10s));
    ASSERT_NO_FATAL_FAILURE(startDaemon({}));
    testbed::DriverEventBlock events;
    ASSERT_TRUE(events.open(driver, 10s));
    // The first scan usually; one whose search a pause made miss leaves it to the next.
    ASSERT_TRUE(timerule::waitFor([&] { return events.attaches(0) > 0; }, timerule::scans(3)));
    std::string played;
    ASSERT_EQ(testprog::run({testprog::player(), testbed::driverCardFile(driver, 0), "--events",
                             driver + "/" + testbed::kDriverEventsFile, "--periods", "16", "--period-frames", "1920",
                             "--rate", "48000", "--format", "pcm16", "--frames", "24000"},
                            &played),
              0)
        << played;
    ASSERT_NO_FATAL_FAILURE(stopAfter("wth end"));

    // The console line, whole, is the text at the receiver.
    std::string startLine;
    {
        std::istringstream in(testfile::read(consoleFile()));
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("wth start ");
            if (at != std::string::npos) {
                startLine = line.substr(at);
                break;
            }
        }
    }
    ASSERT_FALSE(startLine.empty());
    EXPECT_NE(startLine.find(" FEEDBACK:"), std::string::npos) << startLine;
    const auto received = entries(testfile::read(log));
    EXPECT_TRUE(has(received, 6, startLine)) << startLine;

    // Statistics: 1412 bytes, 0 0 n 1, n records of rising time and of a
    // packet's size, zeros after them.
    size_t blocks = 0;
    for (const Entry& e : received) {
        std::string bytes = unescaped(e.text);
        // rsyslog drops a message's one final NUL (or line feed) on receipt;
        // the block's last byte is the high byte of a record's size, always 0.
        if (bytes.size() == 1411) {
            bytes.push_back('\0');
        }
        if (e.severity != 6 || bytes.size() < 4 || bytes[0] != 0 || bytes[1] != 0 || bytes[3] != 1) {
            continue;
        }
        ++blocks;
        ASSERT_EQ(bytes.size(), 1412U) << e.text;
        const size_t n = static_cast<uint8_t>(bytes[2]);
        ASSERT_GE(n, 1U);
        ASSERT_LE(n, 176U);
        const uint32_t first = word(bytes, 4);
        for (size_t i = 0; i < 176; ++i) {
            const uint32_t time = word(bytes, 4 + 8 * i);
            const uint32_t size = word(bytes, 8 + 8 * i);
            if (i >= n) {
                EXPECT_EQ(time, 0U) << i;
                EXPECT_EQ(size, 0U) << i;
                continue;
            }
            // The block goes out at 176 records or with the first record
            // past 49,999 us, so only the last may lie beyond.
            if (i + 1 < n) {
                EXPECT_LE(time - first, 49999U) << i;
            } else if (n < 176) {
                EXPECT_GT(time - first, 49999U) << i;
            }
            if (i > 0) {
                EXPECT_LE(word(bytes, 4 + 8 * (i - 1)) - first, time - first) << i;
            }
            EXPECT_GE(size, 16U + 74U) << i;
            EXPECT_LE(size, 65536U) << i;
        }
    }
    EXPECT_GT(blocks, 0U) << "no statistics block arrived";
}

}  // namespace
