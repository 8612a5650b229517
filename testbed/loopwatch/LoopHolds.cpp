/*
 * Turns a series of looks at one thread into holds and gaps, and writes them as lines.
 * HoldTracker::add takes looks in time order: a look outside the rest call opens or extends a
 * hold, a look in the rest call closes it, and a step longer than maxStepNs_ is reported as a gap
 * that ends the hold unless it is bridged. finish closes what is still open once the looks stop.
 * The parse functions turn the /proc texts into a look's fields, and holdLine and gapLine write
 * times in wall-clock milliseconds.
 */
#include "testbed/loopwatch/LoopHolds.h"

#include <sys/syscall.h>

#include <cstdio>
#include <cstdlib>

namespace loopwatch {

std::optional<Hold> HoldTracker::close()
{
    // Needs first_ and last_ set. The cpu figures are differences of running totals between the
    // first and last look, so time before the first look is not counted.
    Hold hold;
    hold.fromNs = first_->atNs;
    hold.toNs = last_->atNs;
    hold.cpuNs = last_->cpuNs - first_->cpuNs;
    hold.cpuWaitNs = last_->cpuWaitNs - first_->cpuWaitNs;
    hold.afterNs = openedAfterNs_;
    hold.calls = std::move(calls_);
    // A moved-from map is valid but unspecified, so it is cleared for the next hold.
    calls_.clear();
    first_.reset();
    last_.reset();
    return hold;
}

std::optional<Hold> HoldTracker::add(const Look& look)
{
    // lastGap_ reports only the gap found by this call.
    lastGap_.reset();
    std::optional<Hold> ended;
    const bool held = look.call != restCall_;
    // With maxStepNs_ at 8 ms, looks at 100 and 112 ms make a gap. If both are held and the
    // voluntary count is unchanged, the gap is bridged and the hold goes on. Otherwise the hold
    // ends at 100 ms.
    if (previous_ && look.atNs - previous_->atNs > maxStepNs_) {
        Gap gap{previous_->atNs, look.atNs, false};
        // A rest is a voluntary switch: without one the thread never slept.
        gap.bridged = first_.has_value() && held && look.voluntary == previous_->voluntary;
        lastGap_ = gap;
        if (first_ && !gap.bridged) {
            // first_ is now empty, so the branch below cannot close again: each add returns at
            // most one hold. A held look then opens a new hold.
            ended = close();
        }
    }
    if (held) {
        if (!first_) {
            first_ = look;
            // The rest seen before this first held look, or -1 if none was seen.
            openedAfterNs_ = lastRestNs_;
        }
        last_ = look;
        ++calls_[look.call];
    } else {
        if (first_) {
            ended = close();
        }
        lastRestNs_ = look.atNs;
    }
    previous_ = look;
    return ended;
}

std::optional<Hold> HoldTracker::finish()
{
    if (!first_) {
        return std::nullopt;
    }
    return close();
}

std::optional<int> parseCall(const std::string& text)
{
    // rfind at position 0 tests for a prefix.
    if (text.rfind("running", 0) == 0) {
        return RUNNING;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    const long call = std::strtol(begin, &end, 10);
    // The number must be followed by a space, a newline or the end, and lie from -1 to 100000.
    if (end == begin || (*end != ' ' && *end != '\n' && *end != '\0') || call < -1 || call > 100000) {
        return std::nullopt;
    }
    return call == -1 ? OUTSIDE : static_cast<int>(call);
}

bool parseSchedstat(const std::string& text, uint64_t& cpuNs, uint64_t& cpuWaitNs)
{
    unsigned long long run = 0;
    unsigned long long wait = 0;
    if (std::sscanf(text.c_str(), "%llu %llu", &run, &wait) != 2) {
        return false;
    }
    cpuNs = run;
    cpuWaitNs = wait;
    return true;
}

std::optional<uint64_t> parseVoluntary(const std::string& text)
{
    // The leading newline makes the key match only at a line's start, never inside
    // nonvoluntary_ctxt_switches. sizeof - 1 leaves out the NUL, and strtoull skips the tab after
    // the colon.
    static const char key[] = "\nvoluntary_ctxt_switches:";
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const char* begin = text.c_str() + at + sizeof(key) - 1;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(begin, &end, 10);
    if (end == begin) {
        return std::nullopt;
    }
    return n;
}

bool endedState(const std::string& text)
{
    static const char key[] = "\nState:\t";
    const size_t at = text.find(key);
    // Keeps the index of the state letter inside the text.
    if (at == std::string::npos || at + sizeof(key) - 1 >= text.size()) {
        return false;
    }
    const char state = text[at + sizeof(key) - 1];
    return state == 'Z' || state == 'X';
}

std::string callName(int call)
{
    struct Named {
        long call;
        const char* name;
    };
    static const Named names[] = {
        {SYS_rt_sigtimedwait, "rt_sigtimedwait"},
        {SYS_recvfrom, "recvfrom"},
        {SYS_recvmsg, "recvmsg"},
        {SYS_sendto, "sendto"},
        {SYS_sendmsg, "sendmsg"},
        {SYS_ppoll, "ppoll"},
        {SYS_pselect6, "pselect6"},
        {SYS_futex, "futex"},
        {SYS_ioctl, "ioctl"},
        {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_nanosleep, "nanosleep"},
        {SYS_read, "read"},
        {SYS_write, "write"},
        {SYS_openat, "openat"},
        {SYS_close, "close"},
        {SYS_mmap, "mmap"},
        {SYS_munmap, "munmap"},
        {SYS_epoll_pwait, "epoll_pwait"},
#ifdef SYS_poll
        {SYS_poll, "poll"},
#endif
#ifdef SYS_select
        {SYS_select, "select"},
#endif
#ifdef SYS_epoll_wait
        {SYS_epoll_wait, "epoll_wait"},
#endif
    };
    if (call == RUNNING) {
        return "running";
    }
    if (call == OUTSIDE) {
        return "outside-a-call";
    }
    for (const Named& n : names) {
        if (n.call == call) {
            return n.name;
        }
    }
    // An unlisted call such as 999 becomes "nr999".
    return "nr" + std::to_string(call);
}

namespace {

long long wallMs(int64_t monotonicNs, int64_t wallOffsetNs)
{
    // Integer division truncates toward zero.
    return static_cast<long long>((monotonicNs + wallOffsetNs) / 1'000'000);
}

}  // namespace

std::string holdLine(const Hold& hold, int64_t wallOffsetNs)
{
    char head[200];
    char after[40] = "";
    if (hold.afterNs >= 0) {
        std::snprintf(after, sizeof(after), " after=%lld", wallMs(hold.afterNs, wallOffsetNs));
    }
    std::snprintf(head, sizeof(head), "hold %lld %lld%s cpu=%llu cpu-wait=%llu in=", wallMs(hold.fromNs, wallOffsetNs),
                  wallMs(hold.toNs, wallOffsetNs), after, static_cast<unsigned long long>(hold.cpuNs / 1'000'000),
                  static_cast<unsigned long long>(hold.cpuWaitNs / 1'000'000));
    std::string line = head;
    bool first = true;
    // The map's order puts RUNNING (-2) first, then OUTSIDE (-1), then call numbers ascending.
    for (const auto& [call, looks] : hold.calls) {
        line += (first ? "" : ",") + callName(call) + ":" + std::to_string(looks);
        first = false;
    }
    return line;
}

std::string gapLine(const Gap& gap, int64_t wallOffsetNs)
{
    char line[96];
    std::snprintf(line, sizeof(line), "gap %lld %lld%s", wallMs(gap.fromNs, wallOffsetNs),
                  wallMs(gap.toNs, wallOffsetNs), gap.bridged ? " bridged" : "");
    return line;
}

}  // namespace loopwatch
