// The spans in which one thread of another process was kept from its rest:
// a loop that ends each pass in one sleeping call (the daemon's loop thread
// in rt_sigtimedwait) is "held" whenever a look finds it anywhere else, be it
// on a processor, waiting for one or blocked in another call. A look is
// one reading of the thread's /proc files; the spans are made from the
// looks alone, so they claim only what was seen.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace loopwatch {

// What /proc/PID/task/TID/syscall says: on a processor or waiting for one
// (RUNNING), blocked outside a system call (OUTSIDE), or the call's number.
constexpr int RUNNING = -2;
constexpr int OUTSIDE = -1;

struct Look {
    int64_t atNs = 0;         // CLOCK_MONOTONIC, taken just before the reads
    int call = RUNNING;       // RUNNING, OUTSIDE or a system call number
    uint64_t voluntary = 0;   // the thread's voluntary context switches so far
    uint64_t cpuNs = 0;       // its time on a processor so far (schedstat)
    uint64_t cpuWaitNs = 0;   // its time runnable without one so far (schedstat)
};

struct Hold {
    int64_t fromNs = 0;  // the first look that found it held
    int64_t toNs = 0;    // the last one
    // The last look before it that found the thread in its rest: the hold
    // began after it (-1: none was seen).
    int64_t afterNs = -1;
    uint64_t cpuNs = 0;
    uint64_t cpuWaitNs = 0;
    std::map<int, uint64_t> calls;  // looks by what they found
    int64_t lengthNs() const { return toNs - fromNs; }
};

// A time in which the watcher itself made no look.
struct Gap {
    int64_t fromNs = 0;
    int64_t toNs = 0;
    // The thread was held at both ends and never blocked on its own in
    // between, so it cannot have rested: the hold goes on across the gap.
    bool bridged = false;
};

class HoldTracker {
public:
    // restCall: the call the loop rests in. maxStepNs: the longest step
    // between two looks that no rest fits in (below the rest's length).
    HoldTracker(int restCall, int64_t maxStepNs) : restCall_(restCall), maxStepNs_(maxStepNs) {}

    // Takes the next look; the hold it ended, if any.
    std::optional<Hold> add(const Look& look);
    // The hold still open at the end, if any.
    std::optional<Hold> finish();
    // The gap the last add() found, if any.
    const std::optional<Gap>& lastGap() const { return lastGap_; }

private:
    std::optional<Hold> close();

    int restCall_;
    int64_t maxStepNs_;
    std::optional<Look> previous_;
    std::optional<Look> first_;  // of the open hold
    std::optional<Look> last_;   // of the open hold
    int64_t lastRestNs_ = -1;    // the last look that found the thread resting
    int64_t openedAfterNs_ = -1;
    std::map<int, uint64_t> calls_;
    std::optional<Gap> lastGap_;
};

// "230 0x0 ..." / "running" / "-1 ..." as a Look's call; nothing when malformed.
std::optional<int> parseCall(const std::string& text);
// "RUN WAIT SLICES" of schedstat.
bool parseSchedstat(const std::string& text, uint64_t& cpuNs, uint64_t& cpuWaitNs);
// voluntary_ctxt_switches of a status file.
std::optional<uint64_t> parseVoluntary(const std::string& text);
// A status file's State is Z or X: the thread has ended, its files stay
// readable until it is reaped.
bool endedState(const std::string& text);

// A call's name for the holds file ("running", "recvfrom", "nr 999").
std::string callName(int call);

// "hold FROM-MS TO-MS after=MS cpu=MS cpu-wait=MS in=NAME:LOOKS,..." with
// times in wall-clock ms (wallOffsetNs: wall-clock less monotonic); no
// after= when no look saw the rest before it.
std::string holdLine(const Hold& hold, int64_t wallOffsetNs);
// "gap FROM-MS TO-MS" or "gap FROM-MS TO-MS bridged".
std::string gapLine(const Gap& gap, int64_t wallOffsetNs);

}  // namespace loopwatch
