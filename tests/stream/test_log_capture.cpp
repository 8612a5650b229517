// The log capture the stream worker's lines go to (common/LogCapture.h):
// writers on many threads take no lock and make no allocation, a line
// beyond the ring fails the query that would miss it, and watched texts
// are counted however many lines the ring lets go.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCount.h"
#include "LogCapture.h"
#include "foundation/SysLog.h"

namespace {

// A line as the logger hands it over: its 31-character header, then the text.
std::string loggerLine(const std::string& text)
{
    return std::string(TIVRA::SysLog::HeaderLength, 'h') + text;
}

}  // namespace

TEST(StreamLogCapture, TakesLinesWithoutAllocatingWhileRead)
{
    // Four writers while a reader keeps querying: every line arrives once
    // and whole, and no writer allocates.
    testlog::clear();
    constexpr int kWriters = 4;
    constexpr int kLines = 1000;
    std::vector<std::vector<std::string>> lines(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kLines; ++i) {
            lines[w].push_back(loggerLine("writer " + std::to_string(w) + " line " + std::to_string(i)));
        }
    }
    const std::string longest(TIVRA::SysLog::LineLimit - TIVRA::SysLog::HeaderLength, 'x');
    lines[0].push_back(loggerLine(longest));
    lines[0].push_back("<134>short");  // no text after the header: an empty line
    std::atomic<int> writing{kWriters};
    std::atomic<long> allocations{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const long before = testalloc::threadAllocations();
            for (const std::string& l : lines[w]) {
                testlog::captureLine(l.c_str());
            }
            allocations.fetch_add(testalloc::threadAllocations() - before);
            writing.fetch_sub(1);
        });
    }
    size_t reads = 0;
    while (writing.load() != 0) {
        testlog::count("writer 0 line 0");
        ++reads;
    }
    for (std::thread& t : writers) {
        t.join();
    }
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_GT(reads, 0U);
    EXPECT_EQ(testlog::lost(), 0U);
    const std::vector<std::string> got = testlog::lines();
    ASSERT_EQ(got.size(), size_t{kWriters * kLines + 2});
    std::vector<int> next(kWriters, 0);  // each writer's lines in its order
    for (const std::string& l : got) {
        int w = 0;
        int i = 0;
        if (std::sscanf(l.c_str(), "writer %d line %d", &w, &i) == 2) {
            ASSERT_TRUE(w >= 0 && w < kWriters) << l;
            EXPECT_EQ(i, next[w]++) << l;
        }
    }
    EXPECT_EQ(next, std::vector<int>(kWriters, kLines));
    EXPECT_EQ(testlog::count(longest), 1U);
    EXPECT_EQ(testlog::count(""), 1U);
}

TEST(StreamLogCapture, LinesBeyondTheRingFailTheQueryInsteadOfVanishing)
{
    // One line more than the ring holds: the oldest is gone, and a count
    // that would miss it says so instead of passing.
    testlog::clear();
    const std::string first = loggerLine("the first line");
    testlog::captureLine(first.c_str());
    const std::string filler = loggerLine("filler");
    for (uint64_t i = 0; i < testlog::detail::kSlots; ++i) {
        testlog::captureLine(filler.c_str());
    }
    EXPECT_EQ(testlog::lost(), 1U);
    size_t counted = 1;
    EXPECT_NONFATAL_FAILURE(counted = testlog::count("the first line"), "lost 1 lines");
    EXPECT_EQ(counted, 0U);
    // A new record starts whole.
    testlog::clear();
    EXPECT_EQ(testlog::lost(), 0U);
    testlog::captureLine(first.c_str());
    EXPECT_EQ(testlog::count("the first line"), 1U);
}

// Texts watched beforehand are counted as they come, however many lines the
// ring had to let go; the record itself still says it lost lines, and a
// clear ends the watch.
TEST(StreamLogCapture, WatchedTextsAreCountedBeyondTheRing)
{
    testlog::clear();
    testlog::watch({"wanted 1", "wanted 2"});
    const std::string wanted = loggerLine("wanted 1");
    const std::string near = loggerLine("wanted 10");
    const std::string filler = loggerLine("filler");
    testlog::captureLine(wanted.c_str());
    for (uint64_t i = 0; i < 3 * testlog::detail::kSlots; ++i) {
        testlog::captureLine((i % testlog::detail::kSlots == 7 ? wanted : i % 1000 == 1 ? near : filler).c_str());
    }
    EXPECT_EQ(testlog::watched("wanted 1"), 4U);
    EXPECT_EQ(testlog::watched("wanted 2"), 0U);
    EXPECT_GT(testlog::lost(), 0U);
    EXPECT_NONFATAL_FAILURE(testlog::watched("wanted 3"), "does not watch: wanted 3");
    testlog::clear();
    EXPECT_NONFATAL_FAILURE(testlog::watched("wanted 1"), "does not watch: wanted 1");
}
