// The soak's verdict on its plays, from the files scripts/soak collects in
// its work directory. A play goes wrong when it failed, lost audio on the
// way, let its sink run dry, or its sink recorded other frames than it
// played. Some of that the soak's design explains, and only that is excused,
// each with its evidence:
// - a restart window: the first 40 s after a target's restart, on that
//   target's cards, whatever happened (never the final plays);
// - the loop thread held: one thread serves every card, so a card's connect
//   wait or a target's rebuild holds every card's turn; a play that failed
//   waiting on the host (the player's wait, on its own clock) while a hold
//   the loop watcher saw covered that wait is the design's known limit
//   (never the final plays);
// - the machine: a dry sink or mute within the audio while a processor was
//   taken away for 50 ms or more during the play (stall-watch); a repeat
//   when the player says it looked away for nearly its ring; a connect that
//   failed (the host's error status) while a processor was taken away for
//   as long as the exchange's answer waits (three of 10 ms) within the turn
//   that failed, which the loop watcher locates;
// - a rebuild: a node whose connect the machine broke is lost, taken down
//   and built anew by the scans that follow, as after a restart: its card's
//   plays that failed within 40 s of it (never the final plays).
// Lost audio, gaps, bad frames and frames beyond the play are never excused.
//
// The work directory holds (times in wall-clock ms):
//   sinks              "SINK TARGET INDEX" per sink (INDEX: its number on the target)
//   play.SINK          "STATUS FRAMES START END CARD MONOTONIC-NS REASON KIND" per play
//   said.SINK          "START TEXT": the player's warnings, by the play's start
//   failed.SINK        "-- card C, play from START", then what the player printed
//   target.T.R.log     run R of target T (its "stream sink N ..." lines), whose
//   audio.T.R.N        sink N recorded its streams one after the other
//   restarts           "TARGET MS" per restart
//   pauses             stall-watch's "FROM TO CPU"
//   holds              loop-watch's "hold FROM TO ..." and "gap FROM TO [bridged]"
//   timed              "ISO-TIME SEVERITY TEXT": the daemon's log lines as received
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testbed/player/CounterCheck.h"

namespace soakverdict {

struct Span {
    int64_t fromMs = 0;
    int64_t toMs = 0;
};

struct Play {
    std::string sink;
    std::string target;
    std::string status;  // "0", the player's exit status, "nocard" or "stopped"
    uint64_t frames = 0;
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::string card;
    int64_t requestNs = -1;  // the stream request on CLOCK_MONOTONIC; -1 when none
    std::string reason;      // why the player stopped: frames, signal, seconds, error, "-"
    std::string kind;        // warm, loop, final
    std::vector<std::string> said;    // its warnings
    std::vector<std::string> output;  // what it printed, for a failed play
    std::optional<Span> hostWait;     // the wait on the host that failed
};

struct Stream {
    std::string sink;
    std::string file;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    int64_t firstPacketNs = -1;
    uint64_t missingAudio = 0;
    uint64_t underruns = 0;
    std::string end;
    std::optional<testbed::CounterCheck> check;  // none when the recording was not read
    std::string unchecked;                       // why not
};

struct Hold {
    Span span;
    int64_t afterMs = 0;  // it began after this (the last look at the rest); span.fromMs when not known
    uint64_t cpuMs = 0;
    uint64_t cpuWaitMs = 0;
    std::string in;  // "CALL:LOOKS,..."
};

struct LogLine {
    int64_t atMs = 0;
    int severity = 0;
    std::string text;
};

struct Restart {
    std::string target;
    int64_t atMs = 0;
};

struct Record {
    std::vector<Play> plays;
    std::vector<Stream> streams;
    std::vector<Restart> restarts;
    std::vector<Span> pauses;
    std::vector<Hold> holds;
    std::vector<Span> watcherGaps;
    size_t bridgedGaps = 0;
    bool holdsWatched = false;  // the holds file was there
    std::vector<LogLine> lines;
};

struct Rules {
    // The longest the daemon is designed to take to play on a restarted
    // target's cards again: a connect send's 10 s wait, the scan that takes
    // the node down, the next one 20 s on that builds it anew, and the
    // loop's pause before the next play.
    int64_t restartWindowMs = 40000;
    // A processor taken away this long leaves a gap that the resends and
    // the sink's level may not bridge in time.
    int64_t pauseMs = 50;
    // How much of a wait on the host a hold may leave uncovered at either
    // end: the loop's 10 ms rest, the pass that gives the card its turn,
    // the player's next look at the card (20 ms slices) and the watcher's
    // steps, with room for a short pause of the machine.
    int64_t holdSlackMs = 250;
    // One exchange's answer waits: a connect gives up after three of 10 ms.
    int64_t answerWaitsMs = 30;
};

// One play (or a stream no play asked for) that went wrong.
struct Entry {
    std::string sink;
    std::string kind;  // "-" for a stream
    int64_t startMs = -1;
    int64_t endMs = -1;
    std::string what;
    std::string why;  // the evidence that excuses it; empty when nothing does
};

struct Verdict {
    std::vector<Entry> wrong;      // fail the soak
    std::vector<Entry> machine;    // only the machine or the player put out of time
    std::vector<Entry> held;       // the loop thread's holds explain
    std::vector<Entry> restarted;  // in a restart window of their target
    std::vector<Entry> rebuilt;    // failed while their node was rebuilt after a connect the machine broke
};

// Reads the work directory; false with a reason when a file is malformed
// or a required one is missing. Counter checks of the recordings are made here.
bool readSoak(const std::string& dir, Record& record, std::string& error);

Verdict judge(const Record& record, const Rules& rules = {});

// The lines scripts/soak prints: the counts, then the plays of each list
// with what went wrong and why it was excused, and for the wrong ones what
// their players said (failedTails: the end of failed.SINK per sink).
std::string report(const Record& record, const Verdict& verdict, const Rules& rules,
                   const std::vector<std::pair<std::string, std::string>>& failedTails);

// The end of a failed.SINK file, for report().
std::vector<std::pair<std::string, std::string>> failedTails(const std::string& dir, const Verdict& verdict);

}  // namespace soakverdict
