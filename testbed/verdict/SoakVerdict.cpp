/*
 * Reads a soak run's directory of text files into a Record and judges each play in it. readSoak
 * must come first. It reads the sinks file, then each sink's play, said and failed files, then the
 * stream lines of the target logs, checking each recording's counter, then the restarts, pauses,
 * holds and the daemon's timed log. A malformed line fails the read in any of these files except
 * the said, failed and timed files. judge ties each recorded stream to a play and lists what went
 * wrong with it. It then files the play as restarted, held, rebuilt, machine or wrong, by whether
 * a restart, a loop-thread hold, a broken connect, a pause or the player explains every fault.
 * failedTails and report then turn the Verdict into text.
 */
#include "testbed/verdict/SoakVerdict.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bridge/BridgeMemHeader.h"

namespace soakverdict {

namespace {

// The soak plays the counter in PCM16 stereo on every card.
constexpr uint64_t kFormat = QUORVIN::QUORVIN_BR_FORMAT_PCM16;
// checkStream passes these two constants to testbed::checkCounter for every recording it reads in
// full.
constexpr uint32_t kChannels = 2;

// Splits on any whitespace, so runs of blanks and leading or trailing blanks give no empty words.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        out.push_back(word);
    }
    return out;
}

// The file's lines; nothing when it is not there.
std::optional<std::vector<std::string>> lines(const std::string& path)
{
    // A file that cannot be opened counts as absent, the same as one that is not there.
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// The whole text must be a base-10 number: "12x" and "" fail, while strtoll still takes a leading
// sign or leading blanks. On failure value keeps what it had, which callers that ignore the result
// rely on to keep their defaults.
bool integer(const std::string& text, int64_t& value)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0') {
        return false;
    }
    value = v;
    return true;
}

// Negatives fail as well, so "-1" leaves value unchanged; the missing-audio, underruns and cpu=
// readers ignore the result and keep their defaults that way.
bool unsignedInteger(const std::string& text, uint64_t& value)
{
    int64_t v = 0;
    if (!integer(text, v) || v < 0) {
        return false;
    }
    value = static_cast<uint64_t>(v);
    return true;
}

// The word after `key` in a line of words ("bytes 4096"); empty when absent.
std::string after(const std::vector<std::string>& w, const std::string& key)
{
    // The first match wins. A key that is the last word has no word after it and also gives empty,
    // which integer and unsignedInteger then reject.
    for (size_t i = 0; i + 1 < w.size(); ++i) {
        if (w[i] == key) {
            return w[i + 1];
        }
    }
    return "";
}

// "2026-12-13T04:24:44.123456+00:00" in ms since the epoch.
std::optional<int64_t> isoMs(const std::string& text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%n", &year, &month, &day, &hour, &minute, &second, &used) != 6) {
        return std::nullopt;
    }
    // %n records how far the six fields reached, so the fraction and the zone are read from there.
    size_t at = static_cast<size_t>(used);
    int64_t fractionMs = 0;
    if (at < text.size() && text[at] == '.') {
        // Each fraction digit is worth a tenth of the one before: ".123456" gives 1*100 + 2*10 +
        // 3*1 = 123 ms. From the fourth digit on, scale is 0, so digits past milliseconds are
        // consumed but add nothing.
        int64_t scale = 100;
        for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
            fractionMs += (text[at] - '0') * scale;
            scale /= 10;
        }
    }
    int64_t offsetS = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + at + 1, "%d:%d", &oh, &om) != 2) {
            return std::nullopt;
        }
        // An offset ahead of UTC is subtracted below: "06:00:00+02:00" gives offsetS 7200, which
        // is 04:00 UTC.
        offsetS = (text[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    } else if (at >= text.size() || text[at] != 'Z') {
        return std::nullopt;
    }
    // timegm reads the fields as UTC, so the time zone of the machine running this never enters.
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return (int64_t{timegm(&t)} - offsetS) * 1000 + fractionMs;
}

// play.<sink> has one line per play: status, frames, start ms, end ms, card, request ns or "-",
// reason and kind. said.<sink> and failed.<sink> add what the player said and the output it
// logged, keyed by the play's start ms. A sink without a play file adds no plays.
bool readPlays(const std::string& dir, const std::string& sink, const std::string& target, Record& record,
               std::string& error)
{
    const auto played = lines(dir + "/play." + sink);
    if (!played) {
        return true;  // no play began on it
    }
    // Lines of said.<sink> are "<start-ms> text". A line whose first word is no integer is
    // dropped, and several lines with one start stay in file order.
    std::map<int64_t, std::vector<std::string>> said;
    for (const std::string& line : lines(dir + "/said." + sink).value_or(std::vector<std::string>{})) {
        const size_t blank = line.find(' ');
        int64_t start = 0;
        if (blank != std::string::npos && integer(line.substr(0, blank), start)) {
            said[start].push_back(line.substr(blank + 1));
        }
    }
    std::map<int64_t, std::vector<std::string>> output;
    // A header "-- card ..., play from <start>" opens a block, and the lines after it go to that
    // start until the next header. Lines before the first header are dropped. Two blocks with the
    // same start append to one list.
    std::vector<std::string>* into = nullptr;
    for (const std::string& line : lines(dir + "/failed." + sink).value_or(std::vector<std::string>{})) {
        static const std::string head = "-- card ";
        const size_t from = line.find(", play from ");
        int64_t start = 0;
        // 12 is the length of ", play from ", so the start is whatever text follows it, and it
        // must be an integer to the end of the line.
        if (line.rfind(head, 0) == 0 && from != std::string::npos && integer(line.substr(from + 12), start)) {
            into = &output[start];
            continue;
        }
        if (into != nullptr) {
            into->push_back(line);
        }
    }
    for (const std::string& line : *played) {
        const std::vector<std::string> w = words(line);
        Play p;
        p.sink = sink;
        p.target = target;
        // With "-" the request time keeps Play's default rather than failing the line.
        if (w.size() != 8 || !unsignedInteger(w[1], p.frames) || !integer(w[2], p.startMs) || !integer(w[3], p.endMs)
            || (w[5] != "-" && !integer(w[5], p.requestNs))) {
            error = "play." + sink + ": malformed line: " + line;
            return false;
        }
        p.status = w[0];
        p.card = w[4];
        p.reason = w[6];
        p.kind = w[7];
        // The said and failed text joins a play only by an exact match of start ms.
        if (auto s = said.find(p.startMs); s != said.end()) {
            p.said = s->second;
        }
        if (auto o = output.find(p.startMs); o != output.end()) {
            p.output = o->second;
            // The first failed wait is the one that failed the play.
            for (const std::string& text : p.output) {
                const std::vector<std::string> ww = words(text);
                Span wait;
                // The line needs exactly seven words, with words 5 and 6 as the wait's start and
                // end in ms. The !p.hostWait test keeps the first such line.
                if (!p.hostWait && ww.size() == 7 && text.rfind("waited on the host realtime-ms ", 0) == 0
                    && integer(ww[5], wait.fromMs) && integer(ww[6], wait.toMs)) {
                    p.hostWait = wait;
                }
            }
        }
        record.plays.push_back(std::move(p));
    }
    return true;
}

void checkStream(Stream& s)
{
    // One audio file per target, run and sink index holds its streams back to back; s.offset and
    // s.bytes select this stream's part.
    const int fd = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        s.unchecked = "its recording " + s.file + " cannot be opened";
        return;
    }
    std::vector<uint8_t> bytes(s.bytes);
    // A zero-byte stream needs no read and counts as complete. A failed pread returns -1 and so
    // takes the short branch below.
    const ssize_t got = s.bytes == 0 ? 0 : ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(s.offset));
    ::close(fd);
    if (got != static_cast<ssize_t>(s.bytes)) {
        s.unchecked = "its recording is short: " + std::to_string(got) + " of " + std::to_string(s.bytes) + " bytes";
        return;
    }
    // Only a complete read gets its counter checked.
    s.check = testbed::checkCounter(bytes.data(), bytes.size(), kFormat, kChannels);
}

bool readStreams(const std::string& dir, const std::map<std::pair<std::string, int>, std::string>& sinkAt,
                 Record& record, std::string& error)
{
    // Logs are read in name order, so the streams of one target and run stay together in the order
    // their log lists them.
    std::vector<std::string> logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("target.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log") {
            logs.push_back(name);
        }
    }
    std::sort(logs.begin(), logs.end());
    for (const std::string& name : logs) {
        // target.T.R.log
        const std::string middle = name.substr(7, name.size() - 11);
        const size_t dot = middle.find('.');
        if (dot == std::string::npos) {
            continue;
        }
        const std::string target = middle.substr(0, dot);
        const std::string run = middle.substr(dot + 1);
        // Running byte offset per sink index within this log's run. Every stream line advances it
        // in log order.
        std::map<int, uint64_t> offset;
        for (const std::string& line : lines(dir + "/" + name).value_or(std::vector<std::string>{})) {
            if (line.rfind("stream sink ", 0) != 0) {
                continue;
            }
            const std::vector<std::string> w = words(line);
            int64_t index = 0;
            Stream s;
            uint64_t arrived = 0;
            // Word 2 is the sink index and word 4 says how the stream ended. bytes and arrived are
            // keyed and required; first-packet-ns, missing-audio and underruns are optional.
            if (w.size() < 5 || !integer(w[2], index) || !unsignedInteger(after(w, "bytes"), s.bytes)
                || !unsignedInteger(after(w, "arrived"), arrived)) {
                error = name + ": malformed stream line: " + line;
                return false;
            }
            // A stream on a target and index that the sinks file does not map fails the whole
            // read.
            const auto sink = sinkAt.find({target, static_cast<int>(index)});
            if (sink == sinkAt.end()) {
                error = name + ": a stream of sink " + std::to_string(index) + ", which the sinks file does not name";
                return false;
            }
            s.sink = sink->second;
            s.file = dir + "/audio." + target + "." + run + "." + std::to_string(index);
            s.offset = offset[static_cast<int>(index)];
            s.end = w[4];
            // The offset advances before the arrived test, so a stream left out below still has
            // its bytes skipped in the audio file.
            offset[static_cast<int>(index)] += s.bytes;
            // A stream without a packet: a connect answer lost and the connect sent again.
            if (arrived == 0) {
                continue;
            }
            const std::string first = after(w, "first-packet-ns");
            // A malformed first-packet time becomes -1, which judge skips when it ties streams to
            // plays. An absent one keeps Stream's default.
            if (!first.empty() && !integer(first, s.firstPacketNs)) {
                s.firstPacketNs = -1;
            }
            // An absent or malformed counter leaves its default.
            unsignedInteger(after(w, "missing-audio"), s.missingAudio);
            unsignedInteger(after(w, "underruns"), s.underruns);
            checkStream(s);
            record.streams.push_back(std::move(s));
        }
    }
    return true;
}

bool readHolds(const std::string& dir, Record& record, std::string& error)
{
    const auto file = lines(dir + "/holds");
    // A missing holds file means holds were not watched, and report says so instead of giving a
    // count of zero.
    record.holdsWatched = file.has_value();
    for (const std::string& line : file.value_or(std::vector<std::string>{})) {
        const std::vector<std::string> w = words(line);
        Span span;
        if (w.size() < 3 || !integer(w[1], span.fromMs) || !integer(w[2], span.toMs)) {
            error = "holds: malformed line: " + line;
            return false;
        }
        if (w[0] == "hold") {
            Hold h;
            h.span = span;
            // Without after=, the thread counts as last at rest when the hold began;
            // connectPauseEvidence starts the failing turn from this time.
            h.afterMs = span.fromMs;
            for (size_t i = 3; i < w.size(); ++i) {
                // Unknown keys are ignored, and a malformed value leaves its field as it was.
                if (w[i].rfind("after=", 0) == 0) {
                    integer(w[i].substr(6), h.afterMs);
                } else if (w[i].rfind("cpu=", 0) == 0) {
                    unsignedInteger(w[i].substr(4), h.cpuMs);
                } else if (w[i].rfind("cpu-wait=", 0) == 0) {
                    unsignedInteger(w[i].substr(9), h.cpuWaitMs);
                } else if (w[i].rfind("in=", 0) == 0) {
                    h.in = w[i].substr(3);
                }
            }
            record.holds.push_back(h);
        } else if (w[0] == "gap") {
            record.watcherGaps.push_back(span);
            // A gap counts as bridged only when its fourth word is exactly "bridged".
            record.bridgedGaps += w.size() > 3 && w[3] == "bridged" ? 1 : 0;
        } else {
            error = "holds: malformed line: " + line;
            return false;
        }
    }
    return true;
}

std::string ms(int64_t v)
{
    return std::to_string(v);
}

// The length of the intersection of two spans, never negative: 100..300 and 250..400 give 50, and
// disjoint spans give 0.
int64_t overlap(const Span& a, const Span& b)
{
    return std::max<int64_t>(0, std::min(a.toMs, b.toMs) - std::max(a.fromMs, b.fromMs));
}

// The longest pause of rules.pauseMs or more within from..to; 0 when none.
int64_t longestPause(const Record& r, const Rules& rules, int64_t from, int64_t to)
{
    // Pauses shorter than rules.pauseMs are ignored. A longer pause counts when it touches the
    // window with either end included, so a pause ending exactly at from still counts.
    int64_t best = 0;
    for (const Span& p : r.pauses) {
        const int64_t length = p.toMs - p.fromMs;
        if (length >= rules.pauseMs && p.fromMs <= to && p.toMs >= from) {
            best = std::max(best, length);
        }
    }
    return best;
}

// A hold that covers the wait but for the slack at either end, and at
// least half of it; null when none does.
const Hold* coveringHold(const Record& r, const Rules& rules, const Span& wait)
{
    // With a wait of 1000..3000 and a slack of 50, a hold must start by 1050, end at 2950 or later
    // and overlap the wait by at least 1000 ms. An empty hold never counts. The first such hold in
    // file order is returned.
    for (const Hold& h : r.holds) {
        if (h.span.fromMs <= wait.fromMs + rules.holdSlackMs && h.span.toMs >= wait.toMs - rules.holdSlackMs
            && 2 * overlap(h.span, wait) >= wait.toMs - wait.fromMs && h.span.toMs > h.span.fromMs) {
            return &h;
        }
    }
    return nullptr;
}

// What the daemon logged within the span: "N lines, among them: "A" x3, ...".
std::string saidMeanwhile(const Record& r, const Span& span)
{
    std::map<std::string, size_t> count;
    std::vector<std::string> order;
    size_t n = 0;
    for (const LogLine& l : r.lines) {
        // Both ends of the span are included.
        if (l.atMs < span.fromMs || l.atMs > span.toMs) {
            continue;
        }
        ++n;
        // Digits become N so that lines differing only in their numbers group together, but only
        // when the numbers have the same count of digits: "took 12" and "took 345" stay apart.
        std::string shape = l.text;
        for (char& c : shape) {
            if (std::isdigit(static_cast<unsigned char>(c))) {
                c = 'N';
            }
        }
        if (count[shape]++ == 0) {
            order.push_back(shape);
        }
    }
    if (n == 0) {
        return "the daemon's log has no line from that time";
    }
    std::string text = "the daemon logged " + std::to_string(n) + " lines meanwhile, the first kinds: ";
    // At most four kinds are shown, in order of first appearance, each with its count over the
    // whole span.
    for (size_t i = 0; i < order.size() && i < 4; ++i) {
        text += (i == 0 ? "\"" : ", \"") + order[i] + "\" x" + std::to_string(count[order[i]]);
    }
    return text;
}

// Evidence for a held play: the hold's span, its in= text and processor times, then the wait. The
// daemon's log is summarised over the hold's span, not the wait's.
std::string holdEvidence(const Record& r, const Hold& h, const Span& wait)
{
    return "the loop thread held from " + ms(h.span.fromMs) + " to " + ms(h.span.toMs) + " ("
           + ms(h.span.toMs - h.span.fromMs) + " ms; looks: " + h.in + "; on a processor " + ms(h.cpuMs)
           + " ms, waiting for one " + ms(h.cpuWaitMs) + " ms) across its wait on the host from "
           + ms(wait.fromMs) + " to " + ms(wait.toMs) + " (" + ms(wait.toMs - wait.fromMs) + " ms); "
           + saidMeanwhile(r, h.span);
}

// The host answered the stream request with its error status: the node's
// connect failed (the player's wait on the host ended in it).
bool connectFailed(const Play& p)
{
    // The first status line decides. A connected status before any error means the connect worked.
    // An error counts only when the player recorded a host wait, which callers then dereference.
    // Output with no status line gives false.
    for (const std::string& line : p.output) {
        if (line.rfind("connected status=", 0) == 0) {
            return false;
        }
        if (line.rfind("error status=", 0) == 0) {
            return p.hostWait.has_value();
        }
    }
    return false;
}

// A connect that failed because the machine paused: the loop thread's hold
// that ran the failing turn (the one going on when the player saw the
// error), which began after the player's request and after the thread was
// last seen at rest, and within that turn up to the error a processor taken
// away for as long as one exchange's answer waits (all of the turn, should
// the readings of two clocks make it shorter). Empty when there is none.
std::string connectPauseEvidence(const Record& r, const Rules& rules, const Span& wait)
{
    for (const Hold& h : r.holds) {
        // Only holds still going when the wait ended, less the slack, are considered: those that
        // started by wait.toMs and ended no earlier than wait.toMs - holdSlackMs.
        if (h.span.fromMs > wait.toMs || h.span.toMs < wait.toMs - rules.holdSlackMs) {
            continue;
        }
        // The failing turn runs from the later of the thread's last rest and the player's request
        // up to the error.
        const Span turn{std::max(h.afterMs, wait.fromMs), wait.toMs};
        // A pause must last at least needed ms and overlap the turn by as much. With answerWaitsMs
        // 500, a turn of 2000..2300 needs 300 ms and one of 2000..3000 needs 500. A turn with no
        // length needs 0.
        const int64_t needed = std::min(rules.answerWaitsMs, std::max<int64_t>(0, turn.toMs - turn.fromMs));
        for (const Span& p : r.pauses) {
            if (p.toMs - p.fromMs >= needed && overlap(p, turn) >= needed) {
                return "its connect failed while the machine paused: a processor taken away from " + ms(p.fromMs)
                       + " to " + ms(p.toMs) + " (" + ms(p.toMs - p.fromMs) + " ms) within the turn that failed ("
                       + ms(turn.fromMs) + " to " + ms(turn.toMs) + "; the loop thread held from " + ms(h.span.fromMs)
                       + " to " + ms(h.span.toMs) + ")";
            }
        }
    }
    return "";
}

// Returns the first output line beginning with "error", or empty when there is none.
std::string firstError(const Play& p)
{
    for (const std::string& line : p.output) {
        if (line.rfind("error", 0) == 0) {
            return line;
        }
    }
    return "";
}

// judge's explanation switch handles only FAILED, DRY, MUTE and REPEAT; a fault of any other kind
// leaves its play unexplained.
enum class Fault { FAILED, SPLIT, UNRECORDED, LOST, DRY, UNCHECKED, WRONG_FRAMES, MUTE, REPEAT };

struct Found {
    Fault fault;
    std::string text;
};

}  // namespace

// Replaces all of record. The sinks file's lines are "<sink> <target> <index>", and plays are read
// in its order. A later line with the same target and index takes over the mapping. On a malformed
// line it returns false with record partly filled.
bool readSoak(const std::string& dir, Record& record, std::string& error)
{
    record = Record{};
    const auto sinks = lines(dir + "/sinks");
    if (!sinks) {
        error = "no sinks file in " + dir;
        return false;
    }
    std::map<std::pair<std::string, int>, std::string> sinkAt;
    for (const std::string& line : *sinks) {
        const std::vector<std::string> w = words(line);
        int64_t index = 0;
        if (w.size() != 3 || !integer(w[2], index)) {
            error = "sinks: malformed line: " + line;
            return false;
        }
        sinkAt[{w[1], static_cast<int>(index)}] = w[0];
        if (!readPlays(dir, w[0], w[1], record, error)) {
            return false;
        }
    }
    if (!readStreams(dir, sinkAt, record, error)) {
        return false;
    }
    for (const std::string& line : lines(dir + "/restarts").value_or(std::vector<std::string>{})) {
        const std::vector<std::string> w = words(line);
        Restart r;
        if (w.size() != 2 || !integer(w[1], r.atMs)) {
            error = "restarts: malformed line: " + line;
            return false;
        }
        r.target = w[0];
        record.restarts.push_back(r);
    }
    // Lines are "<from-ms> <to-ms>"; any further words are ignored.
    for (const std::string& line : lines(dir + "/pauses").value_or(std::vector<std::string>{})) {
        const std::vector<std::string> w = words(line);
        Span p;
        if (w.size() < 2 || !integer(w[0], p.fromMs) || !integer(w[1], p.toMs)) {
            error = "pauses: malformed line: " + line;
            return false;
        }
        record.pauses.push_back(p);
    }
    if (!readHolds(dir, record, error)) {
        return false;
    }
    // The log is evidence of what held the thread, not of the hold: a line
    // rsyslog lost or garbled is only left out.
    for (const std::string& line : lines(dir + "/timed").value_or(std::vector<std::string>{})) {
        // Lines are "<iso-time> <severity> <text>". The text is everything after the second blank,
        // with leading blanks trimmed.
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        const auto at = isoMs(line.substr(0, first));
        int64_t severity = 0;
        // A line with fewer than two blanks, or with an unparsable time or severity, is dropped.
        if (second == std::string::npos || !at || !integer(line.substr(first + 1, second - first - 1), severity)) {
            continue;
        }
        LogLine l;
        l.atMs = *at;
        l.severity = static_cast<int>(severity);
        l.text = line.substr(second + 1);
        l.text.erase(0, l.text.find_first_not_of(' '));
        record.lines.push_back(std::move(l));
    }
    return true;
}

Verdict judge(const Record& record, const Rules& rules)
{
    Verdict v;
    const std::vector<Play>& plays = record.plays;
    // Each stream is the play's whose stream request came last before its first packet.
    std::vector<std::vector<size_t>> streamsOf(plays.size());
    // Streams that no play claims stay unasked, and they are reported at the end only if they lost
    // packets or ran dry.
    std::vector<bool> asked(record.streams.size(), false);
    for (size_t k = 0; k < record.streams.size(); ++k) {
        const Stream& s = record.streams[k];
        // A stream with a negative first-packet time cannot be placed and stays unasked.
        if (s.firstPacketNs < 0) {
            continue;
        }
        std::optional<size_t> best;
        // The latest request on the same sink at or before the first packet wins: requests at 100,
        // 500 and 900 ns and a first packet at 700 ns pick the play at 500. On equal request times
        // the earlier play keeps the stream. A play with a negative request time is never chosen.
        for (size_t i = 0; i < plays.size(); ++i) {
            const Play& p = plays[i];
            if (p.sink == s.sink && p.requestNs >= 0 && p.requestNs <= s.firstPacketNs
                && (!best || p.requestNs > plays[*best].requestNs)) {
                best = i;
            }
        }
        if (best) {
            streamsOf[*best].push_back(k);
            asked[k] = true;
        }
    }

    // The connects the machine broke: each opens a rebuild window on its sink.
    std::vector<std::string> connectExcuse(plays.size());
    for (size_t i = 0; i < plays.size(); ++i) {
        const Play& p = plays[i];
        // Final plays are excluded. An empty excuse means no pause accounts for the failed
        // connect.
        if (p.kind != "final" && connectFailed(p)) {
            connectExcuse[i] = connectPauseEvidence(record, rules, *p.hostWait);
        }
    }
    const auto rebuilding = [&](const Play& p) -> std::string {
        for (size_t q = 0; q < plays.size(); ++q) {
            if (&plays[q] == &p || connectExcuse[q].empty() || plays[q].sink != p.sink) {
                continue;
            }
            // hostWait is present here, because an excuse is only computed when connectFailed
            // returned true, and that requires a host wait.
            const int64_t failedAt = plays[q].hostWait->toMs;
            // The play must start in the window after the failed connect's error, both ends
            // included: with a window of 5000 and an error at 10000, starts from 10000 through
            // 15000 qualify.
            if (p.startMs >= failedAt && p.startMs <= failedAt + rules.restartWindowMs) {
                return "within " + ms(rules.restartWindowMs) + " ms of the failed connect on this sink at "
                       + ms(failedAt) + " that the machine broke, while the daemon takes the lost node down and "
                       "builds it anew";
            }
        }
        return "";
    };

    for (size_t i = 0; i < plays.size(); ++i) {
        const Play& p = plays[i];
        // Stopped plays are neither judged nor reported.
        if (p.status == "stopped") {
            continue;
        }
        std::vector<Found> found;
        const auto add = [&](Fault f, const std::string& text) { found.push_back({f, text}); };
        if (p.status != "0") {
            const std::string error = firstError(p);
            add(Fault::FAILED, "the play failed (" + p.status + (error.empty() ? "" : ": " + error) + ")");
        }
        const Stream* s = nullptr;
        const testbed::CounterCheck* c = nullptr;
        if (streamsOf[i].size() > 1) {
            add(Fault::SPLIT, "its frames went into " + std::to_string(streamsOf[i].size()) + " streams");
        } else if (streamsOf[i].empty()) {
            // Only a play that ended with status 0 and reason frames must have a stream; any other
            // play with none adds no fault here.
            if (p.status == "0" && p.reason == "frames") {
                add(Fault::UNRECORDED, "no stream recorded it");
            }
        } else {
            s = &record.streams[streamsOf[i][0]];
            c = s->check ? &*s->check : nullptr;
            const uint64_t F = p.frames;
            if (s->missingAudio > 0) {
                add(Fault::LOST, std::to_string(s->missingAudio) + " audio packets lost");
            }
            if (s->underruns > 0) {
                add(Fault::DRY, "the sink ran dry " + std::to_string(s->underruns) + " times");
            }
            if (c == nullptr) {
                add(Fault::UNCHECKED, s->unchecked.empty() ? "its recording was not checked" : s->unchecked);
            } else {
                // Gaps, bad frames or trailing bytes make any recording wrong.
                bool wrong = c->gaps != 0 || c->badFrames != 0 || c->tailBytes != 0;
                // For a full play of F = 480, the counter must start at 0, reach 479 and end on
                // 479, and without repeats it must hold exactly 480 frames; F == 0 always fails. A
                // play cut short must start at 0 and not go past its last played frame. If no
                // counter was found, only the first test applies.
                if (p.status == "0" && p.reason == "frames") {
                    // All its frames: the counter from 0 to its last frame once, in order.
                    wrong = wrong || !c->found || c->firstIndex != 0 || F == 0 || c->highestIndex != F - 1
                            || c->lastIndex != F - 1 || (c->repeats == 0 && c->frames != F);
                } else if (c->found) {
                    // Cut short: such a run up to where the host stopped reading.
                    wrong = wrong || c->firstIndex != 0 || c->highestIndex + 1 > F;
                }
                if (wrong) {
                    add(Fault::WRONG_FRAMES, "other frames recorded than played");
                }
                if (c->muteRuns != 0) {
                    add(Fault::MUTE, "mute within the audio");
                }
                if (c->repeats != 0) {
                    add(Fault::REPEAT, "frames repeated");
                }
            }
        }
        if (found.empty()) {
            continue;
        }

        // what and why start empty; the faults' texts and then the reasons are joined into them
        // with ", ".
        Entry e{p.sink, p.kind, p.startMs, p.endMs, "", ""};
        for (const Found& f : found) {
            e.what += (e.what.empty() ? "" : ", ") + f.text;
        }
        if (s != nullptr) {
            // Only a play with exactly one stream gets the recording details added.
            e.what += " (" + std::to_string(p.frames) + " frames played; recorded " + std::to_string(s->bytes)
                      + " bytes, " + s->end + ": " + (c != nullptr ? c->describe() : s->unchecked) + ")";
        }

        // A restart window: the restarted target's own plays, whatever happened.
        if (p.kind != "final") {
            const Restart* in = nullptr;
            for (const Restart& r : record.restarts) {
                // The play overlaps atMs..atMs+restartWindowMs, and the last matching restart in
                // the list is the one named. Such a play goes to restarted whatever its faults.
                if (r.target == p.target && p.startMs <= r.atMs + rules.restartWindowMs && p.endMs >= r.atMs) {
                    in = &r;
                }
            }
            if (in != nullptr) {
                e.why = "target " + in->target + " restarted at " + ms(in->atMs);
                v.restarted.push_back(e);
                continue;
            }
        }

        // Only time went wrong, or the player's wait on the host: the
        // machine, the player or the loop thread may explain it.
        std::vector<std::string> why;
        // Every fault must be explained for the play to stay out of wrong. list starts at machine,
        // and a FAILED fault may move it to held or rebuilt.
        bool explained = true;
        std::vector<Entry>* list = &v.machine;
        // whole: the recording was checked and its counter found, so a timing fault is not a
        // counter fault.
        const bool whole = c != nullptr && c->found;
        const int64_t pause = longestPause(record, rules, p.startMs, p.endMs);
        bool lookedAway = false;
        for (const std::string& said : p.said) {
            lookedAway = lookedAway || said.rfind("looked away", 0) == 0;
        }
        // One pause explains both DRY and MUTE, so it is named once.
        bool pauseSaid = false;
        for (const Found& f : found) {
            switch (f.fault) {
            // A hold is sought only for a non-final play with a host wait whose connect did not
            // fail; such a failed connect is left to the connect excuse.
            case Fault::FAILED: {
                // Never a final play's: those come with every card back.
                const Hold* h = p.kind != "final" && p.hostWait && !connectFailed(p)
                                    ? coveringHold(record, rules, *p.hostWait)
                                    : nullptr;
                const std::string rebuild = p.kind != "final" ? rebuilding(p) : "";
                // The connect excuse comes first and keeps the play in machine; a covering hold
                // comes next, and then a rebuild window on the play's sink.
                if (!connectExcuse[i].empty()) {
                    why.push_back(connectExcuse[i]);
                } else if (h != nullptr) {
                    list = &v.held;
                    why.push_back(holdEvidence(record, *h, *p.hostWait));
                } else if (!rebuild.empty()) {
                    list = &v.rebuilt;
                    why.push_back(rebuild);
                } else {
                    explained = false;
                }
                break;
            }
            case Fault::DRY:
            case Fault::MUTE:
                if (!whole || pause == 0) {
                    explained = false;
                } else if (!pauseSaid) {
                    pauseSaid = true;
                    why.push_back("a pause of " + ms(pause) + " ms");
                }
                break;
            case Fault::REPEAT:
                if (!whole || !lookedAway) {
                    explained = false;
                } else {
                    why.push_back("the player looked away");
                }
                break;
            // SPLIT, UNRECORDED, LOST, UNCHECKED and WRONG_FRAMES always land here.
            default:
                explained = false;
            }
        }
        if (!explained) {
            v.wrong.push_back(e);
            continue;
        }
        for (const std::string& w : why) {
            e.why += (e.why.empty() ? "" : ", ") + w;
        }
        // When several faults are explained, the list chosen by FAILED, or machine, takes the
        // play, and why joins all the reasons.
        list->push_back(e);
    }

    // Streams tied to no play that lost packets or ran dry are listed as wrong, with kind "-" and
    // start and end -1.
    for (size_t k = 0; k < record.streams.size(); ++k) {
        const Stream& s = record.streams[k];
        if (!asked[k] && (s.missingAudio > 0 || s.underruns > 0)) {
            v.wrong.push_back({s.sink, "-", -1, -1,
                               "a stream no play asked for lost " + std::to_string(s.missingAudio)
                                   + " audio packets and ran dry " + std::to_string(s.underruns) + " times",
                               ""});
        }
    }
    return v;
}

namespace {

std::string entryLine(const Entry& e, bool withWhy)
{
    // A start below 0 marks a stream-only entry and prints as "- -".
    const std::string when = e.startMs < 0 ? "- -" : ms(e.startMs) + " " + ms(e.endMs);
    return "     " + e.sink + " " + e.kind + " " + when + ": " + e.what + (withWhy ? "; " + e.why : "") + "\n";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> failedTails(const std::string& dir, const Verdict& verdict)
{
    std::vector<std::pair<std::string, std::string>> tails;
    for (const Entry& e : verdict.wrong) {
        // One tail per sink, however many of its plays are wrong, in the order the sinks first
        // appear in wrong.
        if (std::any_of(tails.begin(), tails.end(), [&](const auto& t) { return t.first == e.sink; })) {
            continue;
        }
        const auto all = lines(dir + "/failed." + e.sink);
        if (!all) {
            continue;
        }
        std::string tail;
        for (size_t i = all->size() > 40 ? all->size() - 40 : 0; i < all->size(); ++i) {
            tail += (*all)[i] + "\n";
        }
        tails.emplace_back(e.sink, tail);
    }
    return tails;
}

std::string report(const Record& record, const Verdict& verdict, const Rules& rules,
                   const std::vector<std::pair<std::string, std::string>>& tails)
{
    std::ostringstream out;
    size_t pauses = 0;
    int64_t longest = 0;
    // Pauses below rules.pauseMs are left out of both the count and the longest, the same
    // threshold judge uses.
    for (const Span& p : record.pauses) {
        if (p.toMs - p.fromMs >= rules.pauseMs) {
            ++pauses;
            longest = std::max(longest, p.toMs - p.fromMs);
        }
    }
    size_t longHolds = 0;
    int64_t longestHold = 0;
    for (const Hold& h : record.holds) {
        // Holds of 1000 ms or more count as long, but the longest is taken over all holds.
        longHolds += h.span.toMs - h.span.fromMs >= 1000 ? 1 : 0;
        longestHold = std::max(longestHold, h.span.toMs - h.span.fromMs);
    }
    // The summary lines always print; each section below prints only when its list has entries.
    out << "plays that went wrong outside a restart window  " << verdict.wrong.size() << "\n";
    out << "plays only the machine or the player put out of time  " << verdict.machine.size()
        << "; processor pauses of " << rules.pauseMs << " ms and more: " << pauses << " (longest " << longest
        << " ms)\n";
    out << "plays the loop thread's holds explain  " << verdict.held.size() << "; ";
    if (record.holdsWatched) {
        out << "holds of a second and more: " << longHolds << " (longest " << longestHold
            << " ms); the watcher's gaps: " << record.watcherGaps.size() << " (" << record.bridgedGaps
            << " bridged)\n";
    } else {
        out << "no holds were recorded\n";
    }
    out << "plays that went wrong in a restart window, on the restarted target  " << verdict.restarted.size() << "\n";
    out << "plays that failed while the daemon rebuilt their node after a connect the machine broke  "
        << verdict.rebuilt.size() << "\n";
    if (!verdict.wrong.empty()) {
        out << "   plays that went wrong outside a restart window (sink, kind, start and end in ms: what):\n";
        for (const Entry& e : verdict.wrong) {
            out << entryLine(e, false);
        }
        for (const Entry& e : verdict.wrong) {
            for (const Play& p : record.plays) {
                // A wrong play's player lines are found again by sink and start ms, so an entry
                // that starts at -1 matches only a play that also starts at -1.
                if (p.sink == e.sink && p.startMs == e.startMs) {
                    for (const std::string& said : p.said) {
                        out << "     " << e.sink << " " << e.startMs << ", the player: " << said << "\n";
                    }
                }
            }
        }
        for (const auto& [sink, tail] : tails) {
            out << "   -- what the player said on " << sink << "\n";
            std::istringstream in(tail);
            std::string line;
            while (std::getline(in, line)) {
                out << "     " << line << "\n";
            }
        }
    }
    if (!verdict.machine.empty()) {
        out << "   plays only the machine or the player put out of time (sink, kind, start and end in ms: what; "
               "why):\n";
        for (const Entry& e : verdict.machine) {
            out << entryLine(e, true);
        }
    }
    if (!verdict.held.empty()) {
        out << "   plays the loop thread's holds explain, failed waiting on the host while the daemon's one loop "
               "thread was held (sink, kind, start and end in ms: what; the evidence):\n";
        for (const Entry& e : verdict.held) {
            out << entryLine(e, true);
        }
    }
    if (!verdict.rebuilt.empty()) {
        out << "   plays that failed while the daemon rebuilt their node (sink, kind, start and end in ms: what; "
               "the connect that failed):\n";
        for (const Entry& e : verdict.rebuilt) {
            out << entryLine(e, true);
        }
    }
    if (!verdict.restarted.empty()) {
        out << "   plays that went wrong in a restart window (sink, kind, start and end in ms: what; the restart):\n";
        for (const Entry& e : verdict.restarted) {
            out << entryLine(e, true);
        }
    }
    return out.str();
}

}  // namespace soakverdict
