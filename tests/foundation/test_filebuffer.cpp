/*
 * Tests FileBuffer's load, write, save and remove against real files in a per-fixture scratch
 * directory. The fixture writes input files with put and preloads buffers with holding, so each
 * refused load can be seen to leave the earlier bytes in place. Loads are checked whole, by count
 * and offset ranges, on empty files, on non-regular paths, on a pipe and on a short read. Saves
 * are checked for truncation, creation and a missing parent directory, and remove for the result
 * it reports.
 */
#include "foundation/FileBuffer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Files.h"

namespace {

using TIVRA::FileBuffer;

class FileBufferTest : public ::testing::Test {
protected:
    // Stops every test before it touches a path if the scratch directory could not be made.
    void SetUp() override { ASSERT_TRUE(scratch.ok()); }

    std::string path(const std::string& name) const { return scratch / name; }

    std::string put(const std::string& name, const std::string& bytes) const
    {
        const std::string p = path(name);
        // EXPECT rather than ASSERT because the helper returns a value; a failed write is reported
        // with its path and the test goes on.
        EXPECT_TRUE(testfile::write(p, bytes)) << p;
        return p;
    }

    // Copies every byte between begin and end, NULs included, so comparisons see the raw content.
    static std::string text(const FileBuffer& b) { return std::string(b.begin(), b.end()); }

    // Gives a buffer that already holds s, so a refused load can be told apart from one that
    // cleared the buffer.
    static FileBuffer holding(const std::string& s)
    {
        FileBuffer b;
        b.write(s.data(), s.size());
        return b;
    }

    testfile::Scratch scratch{"filebuffer"};
};

TEST_F(FileBufferTest, LoadsWholeFileAsRawBytes)
{
    // The length is given so the embedded NUL is kept; CR LF, NUL and 0xFF must come back
    // unchanged.
    const std::string bytes("a\r\nb\0\xff\n", 7);
    // The earlier content is longer than the file, so the load must replace it, not overwrite its
    // front.
    FileBuffer b = holding("earlier content that is longer");
    ASSERT_TRUE(b.load(put("f", bytes)));
    EXPECT_EQ(text(b), bytes);
}

TEST_F(FileBufferTest, Ranges)
{
    const std::string p = put("f", "0123456789");
    struct Case {
        uint64_t count, offset;
        bool ok;
        std::string got;  // content afterwards; failures keep "keep"
    };
    // Count 0 reads the whole file whatever the offset. Count 4 at offset 6 reads bytes 6 to 9,
    // "6789", but count 5 would need byte 10 and is refused. Offset UINT64_MAX plus count 2 wraps
    // past zero and must still be refused.
    const Case cases[] = {
        {0, 0, true, "0123456789"},
        {0, 7, true, "0123456789"},  // count 0: the whole file, offset ignored
        {3, 2, true, "234"},
        {4, 6, true, "6789"},    // ends exactly at the end
        {5, 6, false, "keep"},   // one byte past the end
        {1, 10, false, "keep"},  // offset at the end
        {1, 11, false, "keep"},  // offset beyond the end
        {10, 0, true, "0123456789"},
        {2, UINT64_MAX, false, "keep"},  // offset + count wraps around
        {UINT64_MAX, 1, false, "keep"},
    };
    for (const Case& c : cases) {
        // A fresh "keep" buffer for each case, so every refusal is checked to leave it as it was.
        FileBuffer b = holding("keep");
        EXPECT_EQ(b.load(p, c.count, c.offset), c.ok) << c.count << "@" << c.offset;
        EXPECT_EQ(text(b), c.got) << c.count << "@" << c.offset;
    }
}

TEST_F(FileBufferTest, EmptyFileLoadsEmptyWhateverTheRange)
{
    const std::string p = put("empty", "");
    // Unlike the ten-byte file, an empty file loads as empty even with an offset past its end.
    for (uint64_t offset : {0ull, 5ull}) {
        FileBuffer b = holding("old");
        EXPECT_TRUE(b.load(p, 3, offset));
        EXPECT_TRUE(b.empty());
    }
    FileBuffer b = holding("old");
    EXPECT_TRUE(b.load(p));
    EXPECT_TRUE(b.empty());
}

TEST_F(FileBufferTest, RefusalsLeaveTheBufferAlone)
{
    // A FIFO opened for reading with no writer would block, so the load must refuse it without
    // hanging the test.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ::mkdir(path("sub").c_str(), 0700);
    const std::string refused[] = {path("missing"), path("sub"), path("fifo"), ""};
    for (const std::string& p : refused) {
        FileBuffer b = holding("keep");
        EXPECT_FALSE(b.load(p)) << p;
        EXPECT_EQ(text(b), "keep") << p;
    }
}

TEST_F(FileBufferTest, PipeWithDataIsRefused)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The pipe holds four bytes, so the refusal is not caused by emptiness.
    ASSERT_EQ(::write(fds[1], "a=1\n", 4), 4);
    FileBuffer b = holding("keep");
    // Reaches the pipe's read end through a path, making this a path-based load of a non-regular
    // file.
    EXPECT_FALSE(b.load("/proc/self/fd/" + std::to_string(fds[0])));
    EXPECT_EQ(text(b), "keep");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(FileBufferTest, ShortReadIsRefused)
{
    // Attribute files claim a page by their seek end and yield a few bytes.
    const std::string p = "/sys/devices/system/cpu/online";
    if (::access(p.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "no " << p;
    }
    // The load must refuse such a file rather than keep the fewer bytes it could read.
    FileBuffer b = holding("keep");
    EXPECT_FALSE(b.load(p));
    EXPECT_EQ(text(b), "keep");
}

TEST_F(FileBufferTest, WriteAppends)
{
    FileBuffer b;
    b.write("ab", 2);
    b.write("c", 1);
    EXPECT_EQ(text(b), "abc");
    // Zero-length writes add nothing, with a null pointer or not.
    b.write(nullptr, 0);
    b.write("zzz", 0);
    EXPECT_EQ(text(b), "abc");
}

TEST_F(FileBufferTest, SaveCreatesOrTruncates)
{
    const std::string p = put("out", "a much longer earlier content");
    const std::string bytes("x\0\r\ny", 5);
    // Five bytes are written over a 29-byte file, and exactly five must remain, so save truncates.
    EXPECT_TRUE(holding(bytes).save(p));
    EXPECT_EQ(testfile::read(p), bytes);
    // Saving an empty buffer still leaves a file of size zero.
    EXPECT_TRUE(FileBuffer().save(p));
    EXPECT_TRUE(std::filesystem::exists(p));
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
    EXPECT_TRUE(holding("new").save(path("created")));
    EXPECT_EQ(testfile::read(path("created")), "new");
    // Save does not create missing parent directories.
    EXPECT_FALSE(holding("x").save(path("no/such/dir/f")));
    EXPECT_FALSE(std::filesystem::exists(path("no")));
}

TEST_F(FileBufferTest, SaveThenLoadRoundTrip)
{
    std::string all;
    // 768 bytes, every byte value three times over.
    for (int i = 0; i < 3 * 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    ASSERT_TRUE(holding(all).save(path("rt")));
    FileBuffer b;
    ASSERT_TRUE(b.load(path("rt")));
    EXPECT_EQ(text(b), all);
}

TEST_F(FileBufferTest, RemoveReportsSuccess)
{
    const std::string p = put("gone", "x");
    EXPECT_TRUE(FileBuffer::remove(p));
    EXPECT_FALSE(std::filesystem::exists(p));
    // Removing a file that is already gone, or that never existed, reports false.
    EXPECT_FALSE(FileBuffer::remove(p));
    EXPECT_FALSE(FileBuffer::remove(path("never")));
}

}  // namespace
