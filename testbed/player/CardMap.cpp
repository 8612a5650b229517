/*
 * Maps a card node file as the ring followed by the header, takes an exclusive flock on the file
 * so one application plays at a time, maps a read-only event block of per-card counters, and waits
 * on header conditions. mapCard and mapEvents close their descriptor once the mapping exists,
 * because a shared mapping outlives it. lockCard keeps its descriptor open, because the lock lasts
 * only as long as the descriptor does. cardOfNode turns a node path into the index that selects a
 * card's counters in the event block. waitCardWord sleeps on such a counter with a futex, or polls
 * when there is none.
 */
#include "testbed/player/CardMap.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bridge/BridgeMemHeader.h"

namespace testbed {

namespace {

// Without the event block the header is looked at this often.
constexpr auto kNap = std::chrono::microseconds(500);
// A futex wait also ends this soon: a change may come on the other counter,
// or from a host that sends no request for it.
constexpr auto kFutexSlice = std::chrono::milliseconds(20);

}  // namespace

bool mapCard(const std::string& path, uint64_t ringBytes, CardMapping& out, std::string& error)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // With ringBytes 0 the ring is whatever lies past the header, and that must be a positive
    // multiple of 8. A file of header size plus 4096 gives ringBytes 4096. A file of exactly the
    // header size, or of header size plus 12, is refused.
    if (ringBytes == 0) {
        if (fileSize <= QUORVIN::BRIDGE_HEADER_SIZE || (fileSize - QUORVIN::BRIDGE_HEADER_SIZE) % 8 != 0) {
            error = path + ": " + std::to_string(fileSize) + " bytes is no card mapping";
            close(fd);
            return false;
        }
        ringBytes = fileSize - QUORVIN::BRIDGE_HEADER_SIZE;
    }
    const uint64_t mapBytes = ringBytes + QUORVIN::BRIDGE_HEADER_SIZE;
    // A file larger than needed is accepted; only the first mapBytes are mapped, from offset 0.
    if (fileSize < mapBytes) {
        error = path + ": " + std::to_string(fileSize) + " bytes, the mapping needs " + std::to_string(mapBytes);
        close(fd);
        return false;
    }
    void* map = mmap(nullptr, mapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The descriptor can be closed at once, because a MAP_SHARED mapping stays valid after the
    // close.
    close(fd);
    if (map == MAP_FAILED) {
        error = path + ": mmap: " + std::strerror(errno);
        return false;
    }
    out.ring = static_cast<uint8_t*>(map);
    out.ringBytes = ringBytes;
    out.mapBytes = mapBytes;
    return true;
}

void unmapCard(CardMapping& mapping)
{
    if (mapping.ring != nullptr) {
        munmap(mapping.ring, mapping.mapBytes);
    }
    // Reset to the empty mapping, so a second unmapCard on the same struct does nothing.
    mapping = CardMapping{};
}

int lockCard(const std::string& path, std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved because strerror and the string concatenation may change it, and callers
        // read errno after a -1.
        const int e = errno;
        error = path + ": " + std::strerror(e);
        errno = e;
        return -1;
    }
    // LOCK_NB makes a held lock fail at once instead of blocking. EWOULDBLOCK is reported as
    // EBUSY, so a caller can tell an occupied card from other failures.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno == EWOULDBLOCK ? EBUSY : errno;
        error = path + ": " + (e == EBUSY ? std::string("in use by another application") : std::strerror(e));
        close(fd);
        errno = e;
        return -1;
    }
    // The caller keeps this descriptor open while it plays; unlockCard closes it, and that
    // releases the lock.
    return fd;
}

void unlockCard(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
}

const DriverEvents* mapEvents(const std::string& path, std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    // The file must hold at least one whole DriverEvents, and only that much is mapped.
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < sizeof(DriverEvents)) {
        close(fd);
        error = path + ": too short for the event block";
        return nullptr;
    }
    void* map = mmap(nullptr, sizeof(DriverEvents), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        error = path + ": mmap: " + std::strerror(errno);
        return nullptr;
    }
    const auto* block = static_cast<const DriverEvents*>(map);
    // On a wrong magic the mapping is dropped first, so a null return never leaves anything
    // mapped.
    if (QUORVIN::loadField(block->magic) != DriverEvents::kMagic) {
        munmap(map, sizeof(DriverEvents));
        error = path + ": not an event block";
        return nullptr;
    }
    return block;
}

void unmapEvents(const DriverEvents* events)
{
    if (events != nullptr) {
        // The const_cast exists only because of munmap's signature; the mapping itself is
        // read-only.
        munmap(const_cast<DriverEvents*>(events), sizeof(DriverEvents));
    }
}

// The number is whatever follows the last underscore. That underscore must lie in the final path
// component and have at least one character after it. "/dev/x_3" gives 3. "/dev/a_b/x" gives -1,
// because the underscore comes before the slash. "/dev/x_" and "/dev/x_3a" also give -1.
int cardOfNode(const std::string& path)
{
    const size_t under = path.rfind('_');
    const size_t slash = path.rfind('/');
    if (under == std::string::npos || (slash != std::string::npos && under < slash) || under + 1 >= path.size()) {
        return -1;
    }
    const char* digits = path.c_str() + under + 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(digits, &end, 10);
    // strtoull accepts a leading minus and wraps the value, so a '-' is rejected here. errno
    // catches overflow, and *end == '\0' demands nothing after the digits. Values at or above
    // kCards also give -1.
    const bool whole = errno == 0 && end != digits && *end == '\0' && digits[0] != '-';
    return whole && n < DriverEvents::kCards ? static_cast<int>(n) : -1;
}

// Each pass tests done, then the deadline, then sleeps for at most one slice. done is therefore
// rechecked at least every 20 ms on a futex and every 0.5 ms when polling. A condition met during
// the last sleep still returns true, because done is tested before the deadline.
bool waitCardWord(const uint32_t* word, std::chrono::steady_clock::time_point deadline, bool (*done)(void*), void* arg)
{
    using Clock = std::chrono::steady_clock;
    for (;;) {
        // The counter before the test: a bump after it makes the futex
        // return at once instead of being missed.
        const uint32_t seen = word != nullptr ? QUORVIN::loadField(*word) : 0;
        if (done(arg)) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto left = deadline - now;
        if (word != nullptr) {
            const auto slice =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<Clock::duration>(left, kFutexSlice));
            timespec ts{static_cast<time_t>(slice.count() / 1000000000), static_cast<long>(slice.count() % 1000000000)};
            // Not private: the word lives in a file other processes map.
            syscall(SYS_futex, const_cast<uint32_t*>(word), FUTEX_WAIT, seen, &ts, nullptr, 0);
        } else {
            const auto nap =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<Clock::duration>(left, kNap));
            // The nap is at most 0.5 ms, so it fits in tv_nsec alone.
            timespec ts{0, static_cast<long>(nap.count())};
            nanosleep(&ts, nullptr);
        }
    }
}

}  // namespace testbed
