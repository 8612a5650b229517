// The request exchange, the multicast search and the host announcement.
#include <algorithm>
#include <set>

#include "discovery/AnswerCost.h"
#include "discovery/Answers.h"
#include "discovery/Find.h"
#include "foundation/SysLog.h"
#include "protocol/Exchange.h"

namespace QUORVIN {

using TIVRA::Clock;
using TIVRA::IPAddress;

namespace {


// What one search keeps of the answers it collects, which come from anyone
// on the link: each answer at its own size, at most this many ports of one
// host (address and interface) and this many bytes in all. No count: every
// target that answers is walked, however many answer with it (a crowd of
// silent answerers must not hide a real target); the bytes bound the memory.
// A host answering from thousands of ports is left with its first few.
constexpr size_t MAX_PORTS_PER_HOST = 16;
constexpr size_t MAX_SEARCH_BYTES = 4 * 1024 * 1024;

// Datagrams taken while a burst goes out, after each send: a crowd's answers
// are read as they come, but a flood cannot hold the burst.
constexpr int READ_BETWEEN_SENDS = 16;

IPAddress hostOf(IPAddress address)
{
    address.port = 0;
    return address;
}

// The tally of one collection, kept as answers are added and replaced.
class AnswerLimits {
public:
    // `fullLogged` is the search's: its rounds add to one collection.
    AnswerLimits(const std::map<IPAddress, Receive>& answers, bool& fullLogged) : fullLogged(fullLogged)
    {
        for (const auto& [source, answer] : answers) {
            ++ports[hostOf(source)];
            bytes += answer.size();
        }
        count = answers.size();
        // An earlier round of the same search logged what was full then.
        for (const auto& [host, n] : ports) {
            if (n >= MAX_PORTS_PER_HOST) {
                hostsLogged.insert(host);
            }
        }
    }

    // Stores `got` for `from` at its own size, unless a limit forbids it.
    void store(std::map<IPAddress, Receive>& answers, const IPAddress& from, const Receive& got)
    {
        const auto known = answers.find(from);
        const size_t before = known == answers.end() ? 0 : known->second.size();
        if (known == answers.end()) {
            size_t& ofHost = ports[hostOf(from)];
            if (ofHost >= MAX_PORTS_PER_HOST) {
                if (hostsLogged.insert(hostOf(from)).second) {
                    std::string text;
                    from.get_V6_str(text);
                    TIVRA::SYSLOG_WARNING << "Quorvin Find host answers from too many ports, the rest left for this "
                                             "search: "
                                          << text << " ifno:" << from.ifindex;
                }
                return;
            }
            if (bytes + got.size() > MAX_SEARCH_BYTES) {
                full();
                return;
            }
            ++ofHost;
            ++count;
        } else if (bytes - before + got.size() > MAX_SEARCH_BYTES) {
            full();
            return;
        }
        // A copy, not the receive buffer, which has room for the largest
        // datagram whatever came.
        answers[from] = Receive(got.begin(), got.end());
        bytes = bytes - before + got.size();
    }

private:
    void full()
    {
        if (!fullLogged) {
            TIVRA::SYSLOG_WARNING << "Quorvin Find search answers over the limit, the rest left for this search: "
                                  << count << " answers " << bytes << " bytes";
            fullLogged = true;
        }
    }

    std::map<IPAddress, size_t> ports;
    std::set<IPAddress> hostsLogged;
    size_t count = 0;
    size_t bytes = 0;
    bool& fullLogged;
};


}  // namespace

int Find::sendAck(const IPAddress& to, const Send& request, MessageID answerId, Receive& answer, bool blocking)
{
    answer.clear();
    // Most answers carry no request key: a late one to an earlier exchange
    // must not be read as this one's.
    drainQueued(socket);
    if (!socket.sendToV6(request, to, blocking)) {
        // A destination that cannot be reached (its link went down, its
        // address is gone) is a target that does not answer; only a broken
        // socket is a failure of ours. It held the scan for no wait.
        if (socket.is_open() && destinationError(socket.getLastError())) {
            return noAnswer(2, Clock(0));
        }
        return 1;
    }
    // Taken once the request has left: a thread that gets the processor
    // late here makes the target look more prompt, never less.
    const Clock sent = Clock::now();
    AnswerWait wait(answerWait);
    Receive got;
    IPAddress from;
    for (;;) {
        switch (wait.next(socket, got, from)) {
        case Awaited::Failed:
            return 1;
        case Awaited::Timeout:
            return noAnswer(2, answerWait);
        case Awaited::Datagram:
            break;
        }
        if (!got) {
            continue;
        }
        TIVRA::SYSLOG_DEBUG << "sendAck[" << (socket.getIfOverride() & 0xFFFFU) << "," << to.ifindex << ","
                            << from.ifindex << "]RCV:" << request.getMessage();
        // Only the addressed target can answer, refuse or echo: a third
        // host's datagram must not end another target's exchange.
        if (from != to) {
            continue;
        }
        if (got.getMessage() == request.getMessage()) {
            return noAnswer(4, answerDelay(sent));
        }
        if (got.getMessage() != answerId) {
            continue;
        }
        if ((got.getStatus() & STATUS_OK) == 0) {
            answer = std::move(got);
            return noAnswer(3, answerDelay(sent));
        }
        answer = std::move(got);
        return answered(answerDelay(sent));
    }
}

Clock Find::answerDelay(Clock sent) const
{
    return answerCost(sent, socket.lastArrival(), Clock::now());
}

int Find::noAnswer(int result, Clock waitedFor)
{
    ++unanswered;
    waited += waitedFor;
    return result;
}

int Find::answered(Clock waitedFor)
{
    unanswered = 0;
    // Every answer costs the scan the time it took, a prompt one little; a
    // slow one that comes within the wait is still an answer.
    waited += waitedFor;
    return 0;
}

bool Find::sendAckAll(const std::vector<IPAddress>& to, const Send& request, MessageID answerId,
                      std::map<IPAddress, Outcome>& outcomes)
{
    outcomes.clear();
    if (to.empty()) {
        return true;
    }
    drainQueued(socket);
    struct Pending {
        Clock sent;
        bool settled = false;
    };
    std::map<IPAddress, Pending> pending;
    size_t open = 0;
    Receive got;
    IPAddress from;
    // The first conclusive datagram from an address the request went to
    // settles it, as in sendAck.
    const auto take = [&] {
        if (!got) {
            return;
        }
        TIVRA::SYSLOG_DEBUG << "sendAck[" << (socket.getIfOverride() & 0xFFFFU) << "," << from.ifindex << ","
                            << from.ifindex << "]RCV:" << request.getMessage();
        const auto p = pending.find(from);
        if (p == pending.end() || p->second.settled) {
            return;
        }
        Outcome& o = outcomes[from];
        if (got.getMessage() == request.getMessage()) {
            o.result = 4;
        } else if (got.getMessage() != answerId) {
            return;
        } else {
            o.result = (got.getStatus() & STATUS_OK) == 0 ? 3 : 0;
            o.answer = Receive(got.begin(), got.end());
        }
        o.took = answerDelay(p->second.sent);
        p->second.settled = true;
        --open;
    };
    const auto read = [&](Clock left) {
        const TIVRA::Socket::WaitResult w = socket.wait(left);
        if (w == TIVRA::Socket::WaitError) {
            return -1;
        }
        if (w != TIVRA::Socket::WaitReady) {
            return 0;
        }
        if (!socket.receiveFromV6(got, from)) {
            return -1;
        }
        take();
        return 1;
    };
    for (const IPAddress& address : to) {
        if (pending.count(address) != 0) {
            continue;
        }
        Outcome& o = outcomes[address];
        o.took = answerWait;
        if (!socket.sendToV6(request, address, true)) {
            // As in sendAck: an unreachable destination is no answer, and
            // held nothing; a broken socket fails the whole.
            if (socket.is_open() && destinationError(socket.getLastError())) {
                o.took = Clock(0);
                pending[address].settled = true;
                continue;
            }
            return false;
        }
        pending[address].sent = Clock::now();
        ++open;
        for (int n = 0; n < READ_BETWEEN_SENDS; ++n) {
            const int r = read(Clock(0));
            if (r < 0) {
                return false;
            }
            if (r == 0) {
                break;
            }
        }
    }
    // The wait ends at a fixed time after the last send: strays never
    // stretch it. Past it, a thread that woke late still takes what had
    // arrived, as much as the burst can have brought.
    const Clock end = Clock::now() + answerWait;
    const size_t lateMost = std::max<size_t>(DRAIN_DATAGRAMS, 2 * pending.size());
    size_t late = 0;
    while (open > 0) {
        const Clock now = Clock::now();
        Clock left(0);
        if (now.Comp(end) >= 0) {
            if (late++ >= lateMost) {
                break;
            }
        } else {
            left = end - now;
        }
        const int r = read(left);
        if (r < 0) {
            return false;
        }
        if (r == 0) {
            break;
        }
    }
    return true;
}

bool Find::announceAll(const std::vector<IPAddress>& to, std::map<IPAddress, Outcome>& outcomes)
{
    SendBuffer request;
    if (!buildNoticeRequest(hostName, hostId, request)) {
        // As NotisName: nothing goes out, and no target is held to it.
        if (!nameRefusedLogged) {
            TIVRA::SYSLOG_ERR << "host name too long to announce: " << hostName.size() << " bytes";
            nameRefusedLogged = true;
        }
        outcomes.clear();
        for (const IPAddress& address : to) {
            outcomes[address].result = 0;
        }
        return true;
    }
    return sendAckAll(to, request, NOTISNAME_ANS, outcomes);
}

bool Find::sendMulti(const Send& request, MessageID answerId, std::map<IPAddress, Receive>& answers)
{
    const std::list<IPAddress> list = getIfList();
    if (list.empty()) {
        return true;
    }
    // Once, not between interfaces: answers that arrive late from the
    // interface before are answers to this search all the same.
    drainQueued(socket);
    // A collection that starts empty is a new search.
    if (answers.empty()) {
        searchFullLogged = false;
    }
    AnswerLimits limits(answers, searchFullLogged);
    Receive got;
    IPAddress from;
    for (const IPAddress& local : list) {
        TIVRA::SYSLOG_DEBUG << "Find Multi Send : " << local.ifindex;
        IPAddress to;
        if (isLoopbackAddress(local)) {
            to.addr[15] = 1;
        } else {
            to.addr[0] = 0xff;
            to.addr[1] = 0x02;
            to.addr[15] = 1;
            to.ifindex = local.ifindex;
        }
        to.setPort(TARGET_PORT);
        (void)socket.sendToV6(request, to, false);
        AnswerWait wait(searchWait);
        for (;;) {
            const Awaited r = wait.next(socket, got, from);
            if (r == Awaited::Failed) {
                return false;
            }
            if (r == Awaited::Timeout) {
                break;
            }
            TIVRA::SYSLOG_DEBUG << "Find Multi Ack Rcv : " << got.size();
            if (!got || got.getMessage() != answerId || (got.getStatus() & STATUS_OK) == 0) {
                continue;
            }
            std::string text;
            from.get_str(text);
            TIVRA::SYSLOG_DEBUG << "FindMultiAck[" << (socket.getIfOverride() & 0xFFFFU) << "," << from.ifindex
                                << "]Valid : " << text;
            limits.store(answers, from, got);
        }
    }
    return true;
}

bool Find::findTarget(std::map<IPAddress, FindTargetSt>& targets)
{
    targets.clear();
    std::map<IPAddress, Receive> collection;
    const Send request(FIND_REQ, 0);
    for (int round = 0; round < 3; ++round) {
        if (!sendMulti(request, FIND_ANS, collection)) {
            targets.clear();
            return false;
        }
    }
    // Every answering source is told the host's name, the filtered ones too:
    // in one burst, so a crowd of answerers that say nothing more costs the
    // search one wait, not one each.
    std::vector<IPAddress> sources;
    for (const auto& entry : collection) {
        sources.push_back(entry.first);
    }
    std::map<IPAddress, Outcome> announced;
    if (!announceAll(sources, announced)) {
        return false;
    }
    for (const auto& [source, answer] : collection) {
        FindTargetSt found;
        if (!parseFindAnswer(answer, found.productId, found.targetName)) {
            continue;
        }
        if (muchID(static_cast<unsigned long>(found.productId)) == ~uint64_t{0}) {
            continue;
        }
        targets[source] = std::move(found);
    }
    return true;
}

uint64_t Find::muchID(unsigned long id) const
{
    if (acceptId == 0 || id == 0) {
        TIVRA::SYSLOG_DEBUG << "Find Target: " << id;
        return id;
    }
    bool listed = id == acceptId;
    for (const uint64_t accepted : acceptIdList) {
        listed = listed || id == accepted;
    }
    if (listed) {
        TIVRA::SYSLOG_DEBUG << "Terget Producst : " << id;
        return id;
    }
    TIVRA::SYSLOG_INFO << "Find Skip : " << id;
    return ~uint64_t{0};
}

bool Find::NotisName(const IPAddress& to)
{
    SendBuffer request;
    if (!buildNoticeRequest(hostName, hostId, request)) {
        // Its length word would wrap. Not a failure of the search: the
        // target is only left without our name.
        if (!nameRefusedLogged) {
            TIVRA::SYSLOG_ERR << "host name too long to announce: " << hostName.size() << " bytes";
            nameRefusedLogged = true;
        }
        return true;
    }
    Receive answer;
    return sendAck(to, request, NOTISNAME_ANS, answer, true) != 1;
}

bool Find::pingTarget(IPAddress to)
{
    Receive answer;
    return sendAck(to, Send(FIND_REQ, 0), FIND_ANS, answer, true) == 0;
}

bool Find::getTarget(const IPAddress& to, unsigned long& productId, std::string& name)
{
    Receive answer;
    const int r = sendAck(to, Send(FIND_REQ, 0), FIND_ANS, answer, true);
    if (r == 1) {
        return false;
    }
    if (!NotisName(to)) {
        return false;
    }
    uint64_t id = 0;
    std::string text;
    if (r == 0 && parseFindAnswer(answer, id, text)) {
        productId = static_cast<unsigned long>(muchID(static_cast<unsigned long>(id)));
        name = std::move(text);
    } else {
        productId = ~0UL;
    }
    return true;
}

}  // namespace QUORVIN
