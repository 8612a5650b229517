// What the discovery object keeps of its walks over a target: where each
// walk stands, what it gathered, and the target's last picture read whole.
// The single walks (the two findTarget forms) use a walk for one call; the
// scan's reading keeps one per target from scan to scan.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "discovery/Answers.h"
#include "discovery/Find.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "protocol/Message.h"

namespace QUORVIN {

struct Find::SinkWalk {
    bool started = false;
    uint16_t count = 0;
    unsigned char bitmap[SINK_BITMAP_BYTES];
    bool described = false;
    std::string description;
    uint32_t next = 1;    // the next sink number to ask
    uint32_t listed = 0;  // sink numbers listed, for `multiport`
    bool done = false;
    std::map<TIVRA::IPAddress, TargetConnectInfo> sinks;

    // A fresh walk over `count` sinks with this bitmap.
    void start(uint16_t sinkCount, const unsigned char* map);
    // The same count and bitmap: the walk can go on where it stands.
    bool sameCount(uint16_t sinkCount, const unsigned char* map) const;
    // Every sink of a target that listed two or more is one of several
    // (two numbers naming one port count as two).
    void markMultiport();
};

struct Find::StatusWalk {
    bool started = false;
    uint16_t count = 0;
    uint32_t next = 1;
    bool done = false;
    std::map<TIVRA::IPAddress, TargetStatusInfo> statuses;

    void start(uint16_t entryCount)
    {
        *this = StatusWalk{};
        started = true;
        count = entryCount;
    }
};

// One target of the scan's reading.
struct Find::Reading {
    // The last picture read whole.
    bool known = false;
    std::map<TIVRA::IPAddress, TargetConnectInfo> sinks;
    std::map<TIVRA::IPAddress, TargetStatusInfo> statuses;
    // The reading under way, and the scans it has taken so far.
    bool underWay = false;
    SinkWalk sinkWalk;
    StatusWalk statusWalk;
    unsigned scans = 0;
    bool cutLogged = false;
    // Readings in a row in which the search did not find the target.
    unsigned absent = 0;
};

struct Find::Readings {
    std::map<TIVRA::IPAddress, Reading> targets;
    // Left by the last reading: the targets it did not reach, then those it
    // cut short, in the order it had them.
    std::list<TIVRA::IPAddress> unreached;
    std::list<TIVRA::IPAddress> cut;
};

// The first exchanges of one target's walks in one reading, made for every
// target at once.
struct Find::Contact {
    uint32_t unanswered = 0;
    TIVRA::Clock took{0};
    int portResult = 2;
    Receive portAnswer;
    int statusResult = 2;
    Receive statusAnswer;
};

}  // namespace QUORVIN
