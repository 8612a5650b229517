// Sinks, ports and sink status of the found targets: the single walks over
// them, and the scan's reading, which keeps its walks from scan to scan.
#include <cstring>
#include <set>

#include "discovery/Answers.h"
#include "discovery/Find.h"
#include "discovery/Reading.h"
#include "foundation/SysLog.h"
#include "protocol/Exchange.h"

namespace QUORVIN {

using TIVRA::Clock;
using TIVRA::IPAddress;

namespace {

// A target that leaves this many exchanges in a row unanswered is given up
// for the rest of the walk (in the scan's reading, of the scan): counts from
// the network reach 65535, and a silent target would otherwise hold the
// scan for minutes.
constexpr uint32_t GIVE_UP_AFTER = 3;
// A target the search no longer finds keeps its reading for this many more
// scans (the bridge's grace and one), so that a search that missed it once
// does not throw away what a long reading of it gathered.
constexpr unsigned KEEP_ABSENT = 4;

// Formats an address into a new string through get_str, for the log lines below.
std::string text(const IPAddress& a)
{
    std::string s;
    a.get_str(s);
    return s;
}

// Picks the port kind that goes into a PORT_REQ. The flags are tried in the order PORT1, PORT2,
// PORT4, and the first one set wins, so a mode with both PORT2 and PORT4 gives 2. A mode with none
// of them gives 0.
uint16_t portKind(Find::MODE mode)
{
    if ((mode & Find::MODE_PORT1) != 0) {
        return 1;
    }
    if ((mode & Find::MODE_PORT2) != 0) {
        return 2;
    }
    if ((mode & Find::MODE_PORT4) != 0) {
        return 4;
    }
    return 0;
}

// Checks the kind that a count answer reports against the mode, with the same precedence as
// portKind. Under PORT1 a reported kind of 0 is accepted as well as 1. A mode without any port
// flag accepts nothing.
bool kindFits(Find::MODE mode, uint16_t kind)
{
    if ((mode & Find::MODE_PORT1) != 0) {
        return kind == 0 || kind == 1;
    }
    if ((mode & Find::MODE_PORT2) != 0) {
        return kind == 2;
    }
    if ((mode & Find::MODE_PORT4) != 0) {
        return kind == 4;
    }
    return false;
}

bool isZero(const IPAddress& a)
{
    IPAddress zero;
    // Compares with a default-constructed address, which getPort and getStatus assign before they
    // fill anything in. A sink number that yielded no usable address therefore tests true here.
    // The ifindex is not compared.
    return std::memcmp(a.addr, zero.addr, sizeof zero.addr) == 0 && a.port == 0;
}

bool sinkPresent(const unsigned char* bitmap, uint32_t i)
{
    // Bits are taken least significant first within each byte, so sink 10 reads bit 2 of byte 1.
    // There is no bounds check: walkSinks only calls this for numbers up to 0xFFF.
    return (bitmap[i >> 3] & (1U << (i & 7))) != 0;
}

// The counts and bitmaps of the count answer in use, when it is for the
// kind `mode` asks; otherwise they stay 0 and all ones.
void takeCounts(const Receive& answer, Find::MODE mode, unsigned short& count0, unsigned short& count1,
                unsigned char* bitmap0, unsigned char* bitmap1)
{
    uint16_t c0 = 0;
    uint16_t c1 = 0;
    uint16_t kind = 0;
    unsigned char map0[SINK_BITMAP_BYTES];
    unsigned char map1[SINK_BITMAP_BYTES];
    // The local maps start as all ones so that an answer which parses but carries no bitmap still
    // marks every sink as present.
    std::memset(map0, 0xFF, sizeof map0);
    std::memset(map1, 0xFF, sizeof map1);
    // A parse failure, or an answer for another kind than the mode asks, returns before any output
    // is touched.
    if (!parsePortCounts(answer, c0, c1, kind, map0, map1) || !kindFits(mode, kind)) {
        return;
    }
    // Only the option flags named in the mode take their count. The other count keeps whatever
    // value the caller gave it.
    if ((mode & Find::MODE_OPTION0) != 0) {
        count0 = c0;
    }
    if ((mode & Find::MODE_OPTION1) != 0) {
        count1 = c1;
    }
    if (bitmap0 != nullptr) {
        std::memcpy(bitmap0, map0, sizeof map0);
    }
    if (bitmap1 != nullptr) {
        std::memcpy(bitmap1, map1, sizeof map1);
    }
}

// One target's sinks into a map of several targets'; a sink address that
// another target listed too keeps being one of several.
void mergeSinks(const std::map<IPAddress, Find::TargetConnectInfo>& from,
                std::map<IPAddress, Find::TargetConnectInfo>& into)
{
    for (const auto& [address, info] : from) {
        // A new address gets a copy of the info. For an address already present, the later
        // target's fields replace the earlier ones wholesale, and only multiport is ORed, so true
        // from either target survives.
        const auto [entry, created] = into.try_emplace(address, info);
        if (!created) {
            const bool multiport = entry->second.multiport;
            entry->second = info;
            entry->second.multiport = multiport || info.multiport;
        }
    }
}

}  // namespace

int Find::probeRule(const IPAddress& target)
{
    // Returns 0 to mean "go on": either the probe is switched off or it was answered. Otherwise
    // the result is 1 when sendAck returned 1 and 2 for any other nonzero result. Each caller
    // returns false for 1, which ends its whole search, and true with empty results for 2, which
    // leaves only this target out.
    if (!probeFirst) {
        return 0;
    }
    Receive answer;
    const int r = sendAck(target, Send(PROBE_REQ, 0, 0UL), SUPPORT_ANS, answer, true);
    if (r == 0) {
        return 0;
    }
    return r == 1 ? 1 : 2;
}

bool Find::givenUp(const IPAddress& target)
{
    // Reads unanswered, which findTarget and readOne set per target. This function only checks it
    // against the limit.
    if (unanswered < GIVE_UP_AFTER) {
        return false;
    }
    // gaveUpLogged is shared with walkHalt, so a target logs at most one of the two "left for this
    // scan" messages.
    if (!gaveUpLogged) {
        TIVRA::SYSLOG_WARNING << "Quorvin Find target gives no answer, left for this scan: " << text(target);
        gaveUpLogged = true;
    }
    return true;
}

int Find::countAnswer(const IPAddress& target, MODE mode, Receive& answer)
{
    // An option2 of 0 in the first PORT_REQ answer means that answer is used as it stands.
    // Otherwise a second PORT_REQ for the mode's kind overwrites answer, and its result is folded
    // into 0, 1 or 2.
    if (answer.getOption2() == 0) {
        return 0;
    }
    const int r = sendAck(target, Send(PORT_REQ, 0, 0, 0, portKind(mode), 1), PORT_ANS, answer, true);
    return r == 0 ? 0 : r == 1 ? 1 : 2;
}

bool Find::getPort(const IPAddress& target, MODE mode, unsigned short& count0, unsigned short& count1,
                   unsigned char* bitmap0, unsigned char* bitmap1)
{
    // Outputs are reset first, so every early return leaves zero counts and all-ones bitmaps. With
    // all-ones bitmaps the walk asks every sink number.
    count0 = 0;
    count1 = 0;
    for (unsigned char* bitmap : {bitmap0, bitmap1}) {
        if (bitmap != nullptr) {
            std::memset(bitmap, 0xFF, SINK_BITMAP_BYTES);
        }
    }
    if (const int p = probeRule(target); p != 0) {
        return p != 1;
    }
    Receive answer;
    // The request is sent with kind 0 first. countAnswer then decides whether a kind-specific
    // request must follow.
    int r = sendAck(target, Send(PORT_REQ, 0, 0, 0, 0, 1), PORT_ANS, answer, true);
    if (r != 0) {
        return r != 1;
    }
    r = countAnswer(target, mode, answer);
    if (r != 0) {
        return r != 1;
    }
    takeCounts(answer, mode, count0, count1, bitmap0, bitmap1);
    return true;
}

bool Find::getPort(const IPAddress& target, MODE mode, unsigned short sinkNumber, IPAddress& sinkAddress,
                   unsigned short& version, std::string& sinkName, SynchroNodeInfo& nodeInfo)
{
    // sinkAddress stays default unless a nonzero port with an acceptable version comes back.
    // walkSinks relies on this through isZero to skip the number.
    sinkAddress = IPAddress{};
    nodeInfo = SynchroNodeInfo{};
    if (const int p = probeRule(target); p != 0) {
        return p != 1;
    }
    const uint16_t kind = portKind(mode);
    // A mode without a port kind returns false, which ends the whole walk and not just this sink.
    if (kind == 0) {
        return false;
    }
    uint16_t o0 = 0;
    uint16_t o1 = 0;
    // OPTION0 takes precedence over OPTION1. The sink number travels in the option slot of
    // whichever flag is set.
    if ((mode & MODE_OPTION0) != 0) {
        o0 = sinkNumber;
    } else if ((mode & MODE_OPTION1) != 0) {
        o1 = sinkNumber;
    } else {
        return false;
    }
    Receive answer;
    const int r = sendAck(target, Send(PORT_REQ, 0, o0, o1, kind, 1), PORT_ANS, answer, true);
    if (r != 0) {
        return r != 1;
    }
    uint16_t port = 0;
    uint16_t v = 0;
    std::string name;
    // A parse failure or port 0 means there is no sink at this number. The call returns true with
    // a zero address, so the walk moves on to the next number.
    if (!parseSinkPort(answer, port, v, name) || port == 0) {
        return true;
    }
    // version and sinkName are written before the version check, so the caller sees them even for
    // a sink that is left out.
    version = v;
    sinkName = std::move(name);
    // A protocolVersion of 0 accepts any version. Otherwise a sink newer than ours is left out:
    // with ours at 2 and the sink at 3, the mismatch is logged and sinkAddress stays zero.
    if (protocolVersion != 0 && protocolVersion < version) {
        TIVRA::SYSLOG_INFO << "Quorvin Find protocol version not much : " << protocolVersion << "<" << version;
        return true;
    }
    IPAddress sink = target;
    sink.setPort(port);
    // PORT4 sinks take no node information exchange. The address is accepted as soon as the port
    // is known.
    if ((mode & MODE_PORT4) != 0) {
        sinkAddress = sink;
        return true;
    }
    // This exchange goes to the sink's own port and reuses answer. A result of 1 ends the walk,
    // like a failure at the target.
    const int n = sendAck(sink, Send(NODEINFO_REQ, 0), NODEINFO_ANS, answer, true);
    if (n == 1) {
        return false;
    }
    if (n == 2) {
        // One sink that keeps quiet leaves only itself out of this scan,
        // not every target with it.
        std::string text;
        sink.get_str(text);
        TIVRA::SYSLOG_INFO << "Quorvin Find no node information: " << text;
        return true;
    }
    // Results other than 0, 1 and 2 keep the sink but leave nodeInfo at its default, because only
    // result 0 is parsed.
    sinkAddress = sink;
    if (n == 0) {
        parseNodeInfo(answer, nodeInfo);
    }
    return true;
}

bool Find::getStatus(const IPAddress& target, unsigned short& count)
{
    count = 0;
    if (const int p = probeRule(target); p != 0) {
        return p != 1;
    }
    Receive answer;
    const int r = sendAck(target, Send(STATUS_REQ, 0, 0, 0, 0, 1), STATUS_ANS, answer, true);
    // Result 2, or an answer that does not parse, gives count 0 and still returns true, so the
    // target is treated as having no status entries to count.
    if (r == 1) {
        return false;
    }
    uint16_t c = 0;
    if (r == 0 && parseStatusCount(answer, c)) {
        count = c;
    }
    return true;
}

bool Find::getStatus(const IPAddress& target, unsigned short number, IPAddress& sinkAddress, unsigned short& version,
                     std::string& peerName, IPAddress& peer, unsigned short& state)
{
    sinkAddress = IPAddress{};
    state = 0;
    if (const int p = probeRule(target); p != 0) {
        return p != 1;
    }
    Receive answer;
    const int r = sendAck(target, Send(STATUS_REQ, 0, number, 0, 0, 1), STATUS_ANS, answer, true);
    if (r != 0) {
        return r != 1;
    }
    uint16_t st = 0;
    uint16_t port = 0;
    uint16_t v = 0;
    // A parse failure returns true with sinkAddress zero, so walkEntries skips this number.
    if (!parseStatusEntry(answer, st, port, v, peer, peerName)) {
        return true;
    }
    version = v;
    if (protocolVersion != 0 && protocolVersion < version) {
        TIVRA::SYSLOG_INFO << "Quorvin Find protocol version not much : " << protocolVersion << "<" << version;
        return true;
    }
    // The entry's address is the target's own address with the port the entry reported.
    sinkAddress = target;
    sinkAddress.setPort(port);
    state = st;
    return true;
}

void Find::SinkWalk::start(uint16_t sinkCount, const unsigned char* map)
{
    *this = SinkWalk{};
    started = true;
    count = sinkCount;
    std::memcpy(bitmap, map, sizeof bitmap);
}

bool Find::SinkWalk::sameCount(uint16_t sinkCount, const unsigned char* map) const
{
    // readOne keeps a partly done walk only while the target reports exactly the same count and
    // bitmap.
    return count == sinkCount && std::memcmp(bitmap, map, sizeof bitmap) == 0;
}

bool Find::walkSinks(const IPAddress& target, const FindTargetSt& found, MODE mode, SinkWalk& walk,
                     const std::function<Halt()>& halt)
{
    // 32 bits, so that a count of 65535 ends.
    for (; walk.next <= walk.count; ++walk.next) {
        // walk.next advances in the loop header and is left pointing at the unasked number on a
        // halt. A later call therefore resumes there, possibly in a later scan. Numbers run from
        // next up to count inclusive.
        const uint32_t i = walk.next;
        // The bitmap is consulted only when both the number and the count fit in 12 bits. With
        // count 10 and bit 3 clear, sink 3 is skipped without an exchange; with count 5000, every
        // number is asked.
        if ((i | walk.count) <= 0xFFF && !sinkPresent(walk.bitmap, i)) {
            continue;
        }
        // Halt is checked before each exchange, but not for numbers the bitmap skips. A halt
        // returns true with done still false.
        if (halt() != Halt::None) {
            return true;
        }
        IPAddress sinkAddress;
        unsigned short version = 0;
        std::string sinkName;
        SynchroNodeInfo nodeInfo;
        const auto number = static_cast<unsigned short>(i);
        // A false here leaves the walk as it stands and ends the whole search.
        if (!getPort(target, mode, number, sinkAddress, version, sinkName, nodeInfo)) {
            return false;
        }
        if (isZero(sinkAddress)) {
            continue;
        }
        // A later number that yields the same address overwrites the earlier entry, while listed
        // still counts both numbers.
        TargetConnectInfo& info = walk.sinks[sinkAddress];
        info.productId = found.productId;
        info.targetName = found.targetName;
        info.spare = 0;
        info.sinkNumber = number;
        info.protocolVersion = version;
        info.description = walk.description;
        info.target = target;
        info.sinkName = std::move(sinkName);
        info.nodeInfo = nodeInfo;
        TIVRA::SYSLOG_DEBUG << "Quorvin Find Sink Out: " << escapeText(info.targetName) << " " << info.sinkNumber << " "
                            << info.protocolVersion << " [" << target.ifindex << "]";
        ++walk.listed;
    }
    walk.done = true;
    return true;
}

void Find::SinkWalk::markMultiport()
{
    for (auto& entry : sinks) {
        entry.second.multiport = listed >= 2;
    }
}

bool Find::walkEntries(const IPAddress& target, const FindTargetSt& found, StatusWalk& walk,
                       const std::function<Halt()>& halt)
{
    // Like walkSinks, but without a bitmap: every number from next to count inclusive is asked,
    // with a halt check before each exchange.
    for (; walk.next <= walk.count; ++walk.next) {
        if (halt() != Halt::None) {
            return true;
        }
        IPAddress sinkAddress;
        unsigned short version = 0;
        std::string peerName;
        IPAddress peer;
        unsigned short state = 0;
        const auto number = static_cast<unsigned short>(walk.next);
        if (!getStatus(target, number, sinkAddress, version, peerName, peer, state)) {
            return false;
        }
        if (isZero(sinkAddress)) {
            continue;
        }
        TargetStatusInfo& info = walk.statuses[sinkAddress];
        info.productId = found.productId;
        info.targetName = found.targetName;
        info.sinkNumber = number;
        info.protocolVersion = version;
        info.state = state;
        info.peer = peer;
        info.peerName = std::move(peerName);
        TIVRA::SYSLOG_DEBUG << "Quorvin Find Status: " << escapeText(info.peerName) << " " << info.sinkNumber << " "
                            << info.protocolVersion << " [" << info.peer.ifindex << "]" << info.state;
    }
    walk.done = true;
    return true;
}

bool Find::findTarget(const std::map<IPAddress, FindTargetSt>& targets, std::map<IPAddress, TargetConnectInfo>& sinks,
                      MODE mode)
{
    sinks.clear();
    for (const auto& [target, found] : targets) {
        // The give-up and time-bound state is reset for each target, so one silent target does not
        // cut short the next.
        unanswered = 0;
        waited = Clock(0);
        gaveUpLogged = false;
        if (!NotisName(target)) {
            return false;
        }
        unsigned short count0 = 0;
        unsigned short count1 = 0;
        unsigned char bitmap0[SINK_BITMAP_BYTES];
        // Only bitmap0 is asked for; the walk uses only the first count and bitmap.
        if (!getPort(target, mode, count0, count1, bitmap0, nullptr)) {
            return false;
        }
        SinkWalk walk;
        walk.start(count0, bitmap0);
        Receive answer;
        // The description is optional. Result 2 leaves it empty and the walk goes on, while result
        // 1 ends the search.
        const int r = sendAck(target, Send(SINKOUT_REQ, 0), SINKOUT_ANS, answer, true);
        if (r == 1) {
            return false;
        }
        if (r == 0) {
            parseDescription(answer, target, walk.description);
        }
        // A walk that was halted still returns true, so the sinks a halted target gave before the
        // halt are merged too.
        if (!walkSinks(target, found, mode, walk, [&, &t = target] { return walkHalt(t); })) {
            return false;
        }
        walk.markMultiport();
        // A failure in a later target returns false, leaving sinks with what earlier targets
        // already merged.
        mergeSinks(walk.sinks, sinks);
    }
    return true;
}

bool Find::findTarget(const std::map<IPAddress, FindTargetSt>& targets,
                      std::map<IPAddress, TargetStatusInfo>& statuses)
{
    statuses.clear();
    for (const auto& [target, found] : targets) {
        unanswered = 0;
        waited = Clock(0);
        gaveUpLogged = false;
        if (!NotisName(target)) {
            return false;
        }
        unsigned short count = 0;
        if (!getStatus(target, count)) {
            return false;
        }
        StatusWalk walk;
        walk.start(count);
        if (!walkEntries(target, found, walk, [&, &t = target] { return walkHalt(t); })) {
            return false;
        }
        for (auto& [address, info] : walk.statuses) {
            // A later target's entry for the same address replaces the earlier one.
            statuses[address] = std::move(info);
        }
    }
    return true;
}

Find::Halt Find::walkHalt(const IPAddress& target)
{
    // Being given up is checked before the time bound. This function never reports Stopped or
    // TimeUp; only the halt built in readTargets does.
    if (givenUp(target)) {
        return Halt::GivenUp;
    }
    if (waited.Comp(targetBound) < 0) {
        return Halt::None;
    }
    if (!gaveUpLogged) {
        TIVRA::SYSLOG_NOTICE << "Quorvin Find target holds the scan too long, left for this scan: " << text(target);
        gaveUpLogged = true;
    }
    return Halt::Bound;
}

bool Find::is_multiport(const std::map<IPAddress, TargetConnectInfo>& sinks, const IPAddress& sinkAddress)
{
    for (const auto& entry : sinks) {
        const IPAddress& a = entry.first;
        // True when another listed sink shares the same address bytes and interface index but has
        // a different port, e.g. one address on interface 3 at ports 5000 and 5001. The multiport
        // field itself is not consulted.
        if (std::memcmp(a.addr, sinkAddress.addr, sizeof a.addr) == 0 && a.ifindex == sinkAddress.ifindex
            && a.port != sinkAddress.port) {
            return true;
        }
    }
    return false;
}

// ---- the scan's reading

Find::ScanRead Find::firstContact(const std::map<IPAddress, FindTargetSt>& targets,
                                  std::map<IPAddress, Contact>& contacts)
{
    // Each found target gets a default Contact. The exchanges below then go to all targets as
    // batches rather than one target at a time.
    contacts.clear();
    for (const auto& entry : targets) {
        contacts[entry.first];
    }
    std::map<IPAddress, Outcome> outcomes;
    // Adds each outcome's time to the target's total and counts unanswered exchanges in a row; one
    // answer resets the count to 0. It must run after each batch, before stillAsked reads the
    // counts.
    const auto tally = [&] {
        for (auto& [address, o] : outcomes) {
            Contact& c = contacts[address];
            c.took += o.took;
            // For example: an unanswered announce, an unanswered port count, and an unanswered
            // second announce bring the count to 3. That target is then left out of the status
            // count batch.
            c.unanswered = o.result == 0 ? 0 : c.unanswered + 1;
        }
    };
    // A target that left three of these unanswered in a row is not asked
    // the rest: given up for this scan, in both walks.
    const auto stillAsked = [&] {
        std::vector<IPAddress> asked;
        for (const auto& [address, c] : contacts) {
            if (c.unanswered < GIVE_UP_AFTER) {
                asked.push_back(address);
            }
        }
        return asked;
    };
    std::vector<IPAddress> all;
    for (const auto& entry : contacts) {
        all.push_back(entry.first);
    }
    // A failure before the status phase reports SinksFailed and a failure after it reports
    // StatusFailed, telling the caller which phase broke.
    if (!announceAll(all, outcomes)) {
        return ScanRead::SinksFailed;
    }
    tally();
    // With the probe first, each count goes after its own probe, in the walk.
    if (!probeFirst) {
        if (!sendAckAll(stillAsked(), Send(PORT_REQ, 0, 0, 0, 0, 1), PORT_ANS, outcomes)) {
            return ScanRead::SinksFailed;
        }
        tally();
        // The batched port answers are kept so that readOne can use them instead of asking each
        // target again.
        for (auto& [address, o] : outcomes) {
            contacts[address].portResult = o.result;
            contacts[address].portAnswer = std::move(o.answer);
        }
    }
    if (!announceAll(stillAsked(), outcomes)) {
        return ScanRead::StatusFailed;
    }
    tally();
    if (!probeFirst) {
        if (!sendAckAll(stillAsked(), Send(STATUS_REQ, 0, 0, 0, 0, 1), STATUS_ANS, outcomes)) {
            return ScanRead::StatusFailed;
        }
        tally();
        for (auto& [address, o] : outcomes) {
            contacts[address].statusResult = o.result;
            contacts[address].statusAnswer = std::move(o.answer);
        }
    }
    return ScanRead::Done;
}

Find::ScanRead Find::readOne(const IPAddress& target, const FindTargetSt& found, MODE mode, Contact& contact,
                             Reading& reading, const std::function<Halt()>& halt, Halt& why)
{
    // The counters are seeded from what firstContact already spent on this target, so its give-up
    // limit and time bound include the batches.
    unanswered = contact.unanswered;
    waited = contact.took;
    gaveUpLogged = false;
    why = Halt::None;
    // The first halt reason other than None is latched. Later checks return the same reason
    // without calling halt again, and why reports it to the caller.
    const std::function<Halt()> stop = [&] {
        if (why == Halt::None) {
            why = halt();
        }
        return why;
    };
    // A reading that was cut in an earlier scan is continued. Only when no reading is under way
    // does a fresh one start.
    if (!reading.underWay) {
        reading.underWay = true;
        reading.sinkWalk = SinkWalk{};
        reading.statusWalk = StatusWalk{};
        reading.scans = 0;
        reading.cutLogged = false;
    }
    ++reading.scans;
    SinkWalk& sinkWalk = reading.sinkWalk;
    if (!sinkWalk.done) {
        unsigned short count0 = 0;
        unsigned short count1 = 0;
        unsigned char bitmap0[SINK_BITMAP_BYTES];
        std::memset(bitmap0, 0xFF, sizeof bitmap0);
        if (probeFirst) {
            if (!getPort(target, mode, count0, count1, bitmap0, nullptr)) {
                return ScanRead::SinksFailed;
            }
        } else if (contact.portResult == 0) {
            const int r = countAnswer(target, mode, contact.portAnswer);
            if (r == 1) {
                return ScanRead::SinksFailed;
            }
            if (r == 0) {
                takeCounts(contact.portAnswer, mode, count0, count1, bitmap0, nullptr);
            }
        }
        // Another count or bitmap than the walk began with: the sinks have
        // changed under it, and it begins again.
        if (!sinkWalk.started || !sinkWalk.sameCount(count0, bitmap0)) {
            sinkWalk.start(count0, bitmap0);
        }
        // The description is asked once per walk, only when there are sinks and no halt is
        // pending. A restart through start clears described, so it is asked again.
        if (!sinkWalk.described && sinkWalk.count != 0 && stop() == Halt::None) {
            Receive answer;
            const int r = sendAck(target, Send(SINKOUT_REQ, 0), SINKOUT_ANS, answer, true);
            if (r == 1) {
                return ScanRead::SinksFailed;
            }
            if (r == 0) {
                parseDescription(answer, target, sinkWalk.description);
            }
            sinkWalk.described = true;
        }
        if (!walkSinks(target, found, mode, sinkWalk, stop)) {
            return ScanRead::SinksFailed;
        }
    }
    StatusWalk& statusWalk = reading.statusWalk;
    // The status walk begins only after the sink walk is done, so each reading lists sinks first
    // and statuses second.
    if (sinkWalk.done && !statusWalk.done && stop() == Halt::None) {
        unsigned short count = 0;
        if (probeFirst) {
            if (!getStatus(target, count)) {
                return ScanRead::StatusFailed;
            }
        } else if (contact.statusResult == 0) {
            uint16_t c = 0;
            if (parseStatusCount(contact.statusAnswer, c)) {
                count = c;
            }
        }
        // A changed status count restarts the status walk from its beginning.
        if (!statusWalk.started || statusWalk.count != count) {
            statusWalk.start(count);
        }
        if (!walkEntries(target, found, statusWalk, stop)) {
            return ScanRead::StatusFailed;
        }
    }
    if (why == Halt::GivenUp) {
        // What it gave is all it gives in this scan.
        sinkWalk.done = true;
        statusWalk.done = true;
    }
    // A completed reading is published into sinks and statuses, and the walks are reset so the
    // next scan starts a new reading. why is cleared, so a target that was given up here counts as
    // read and not as cut.
    if (sinkWalk.done && statusWalk.done) {
        if (reading.scans > 1) {
            TIVRA::SYSLOG_INFO << "Quorvin Find target read whole over " << reading.scans << " scans: " << text(target);
        }
        sinkWalk.markMultiport();
        reading.known = true;
        reading.sinks = std::move(sinkWalk.sinks);
        reading.statuses = std::move(statusWalk.statuses);
        reading.underWay = false;
        reading.sinkWalk = SinkWalk{};
        reading.statusWalk = StatusWalk{};
        why = Halt::None;
        return ScanRead::Done;
    }
    // Stopped is passed up so that readTargets returns at once.
    if (why == Halt::Stopped) {
        return ScanRead::Stopped;
    }
    // The cut is logged once per reading. The call then returns Done with why still set, so that
    // readTargets records the target as cut.
    if (!reading.cutLogged) {
        reading.cutLogged = true;
        if (why == Halt::Bound) {
            TIVRA::SYSLOG_NOTICE << "Quorvin Find target holds the scan too long, read on in the next scan: "
                                 << text(target);
        } else {
            TIVRA::SYSLOG_NOTICE << "Quorvin Find scan time is up, read on in the next scan: " << text(target);
        }
    }
    return ScanRead::Done;
}

Find::ScanRead Find::readTargets(const std::map<IPAddress, FindTargetSt>& targets, MODE mode, Clock until,
                                 const std::function<bool()>& stopped, std::map<IPAddress, TargetConnectInfo>& sinks,
                                 std::map<IPAddress, TargetStatusInfo>& statuses)
{
    sinks.clear();
    statuses.clear();
    Readings& memory = *readings;
    // Targets found in this scan reset their absence count. The others age out: with KEEP_ABSENT
    // at 4, a reading survives four missed scans and is erased on the fifth.
    for (auto it = memory.targets.begin(); it != memory.targets.end();) {
        if (targets.count(it->first) != 0) {
            it->second.absent = 0;
            ++it;
        } else if (++it->second.absent > KEEP_ABSENT) {
            it = memory.targets.erase(it);
        } else {
            ++it;
        }
    }
    std::map<IPAddress, Contact> contacts;
    if (const ScanRead r = firstContact(targets, contacts); r != ScanRead::Done) {
        return r;
    }
    if (stopped && stopped()) {
        return ScanRead::Stopped;
    }
    // Targets left unreached in the last scan come first, then the ones that were cut, then all
    // the rest in map order. place drops addresses not found this time, and duplicates.
    std::vector<IPAddress> order;
    std::set<IPAddress> placed;
    const auto place = [&](const IPAddress& address) {
        if (targets.count(address) != 0 && placed.insert(address).second) {
            order.push_back(address);
        }
    };
    for (const IPAddress& address : memory.unreached) {
        place(address);
    }
    for (const IPAddress& address : memory.cut) {
        place(address);
    }
    for (const auto& entry : targets) {
        place(entry.first);
    }
    // Every exchange of a walk starts only when its wait, and the one after
    // it (a sink's node information), ends before `until`.
    const Clock reserve = (answerWait + DRAIN_TIME) + (answerWait + DRAIN_TIME);
    // timeUp is true when the reserve would carry past until. For example, with answerWait at 200
    // ms and DRAIN_TIME at 50 ms, the reserve is 500 ms, so a walk stops asking once less than 500
    // ms remain.
    const auto timeUp = [&] { return (Clock::now() + reserve).Comp(until) >= 0; };
    std::list<IPAddress> unreached;
    std::list<IPAddress> cut;
    for (const IPAddress& target : order) {
        Contact& contact = contacts[target];
        // Without the probe, a target that answered neither batched count is dropped from memory.
        if (!probeFirst && contact.portResult != 0 && contact.statusResult != 0) {
            // Gave no count: it lists nothing, and is not asked again.
            memory.targets.erase(target);
            continue;
        }
        // Once one target is unreached, every later one is too, which keeps the order for the next
        // scan's start.
        if (!unreached.empty() || timeUp()) {
            unreached.push_back(target);
            continue;
        }
        Reading& reading = memory.targets[target];
        // The halt checks run in this order: given up, past its own bound, stopped from outside,
        // then the scan's time.
        const auto halt = [&] {
            if (givenUp(target)) {
                return Halt::GivenUp;
            }
            if (waited.Comp(targetBound) >= 0) {
                return Halt::Bound;
            }
            if (stopped && stopped()) {
                return Halt::Stopped;
            }
            return timeUp() ? Halt::TimeUp : Halt::None;
        };
        Halt why = Halt::None;
        const ScanRead r = readOne(target, targets.at(target), mode, contact, reading, halt, why);
        // A failure or a stop returns at once. The unreached and cut lists then keep their
        // previous contents, and sinks and statuses stay empty.
        if (r != ScanRead::Done) {
            return r;
        }
        if (why != Halt::None) {
            cut.push_back(target);
        } else if (!reading.known || (reading.sinks.empty() && reading.statuses.empty())) {
            memory.targets.erase(target);
        }
    }
    memory.unreached = unreached;
    memory.cut = cut;
    if (!unreached.empty()) {
        TIVRA::SYSLOG_NOTICE << "Quorvin Find scan time is up, left for the next scan: " << unreached.size()
                             << " targets";
        for (const IPAddress& target : unreached) {
            TIVRA::SYSLOG_INFO << "Quorvin Find target not reached in this scan: " << text(target);
        }
    }
    // Results are built from memory for every target found now. This includes targets that were
    // cut or unreached this scan, which report their last complete reading.
    for (const auto& entry : targets) {
        const auto it = memory.targets.find(entry.first);
        if (it == memory.targets.end() || !it->second.known) {
            continue;
        }
        mergeSinks(it->second.sinks, sinks);
        for (const auto& [address, info] : it->second.statuses) {
            // A later target's status entry for the same address replaces the earlier one.
            statuses[address] = info;
        }
    }
    return ScanRead::Done;
}

}  // namespace QUORVIN
