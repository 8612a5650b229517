// What one answer costs the target that gave it, against its bound in a
// scan: the time from the request's send to when the answer reached the
// host's socket (the kernel's receive stamp), not to when the loop thread
// read it. A host too busy to run the scan promptly (the loop thread is in
// the idle class) must not charge its own delay to a healthy target.
#pragma once

#include "foundation/Clock.h"

namespace QUORVIN {

// `arrived`: the socket's stamp of the answer (0 when it has none); `read`:
// when the answer was read. Without a stamp, or with one later than the
// read (which cannot be), the read is all there is; never below zero.
inline TIVRA::Clock answerCost(TIVRA::Clock sent, TIVRA::Clock arrived, TIVRA::Clock read)
{
    if (arrived.picoseconds == 0 || arrived.Comp(read) > 0) {
        arrived = read;
    }
    return arrived.Comp(sent) > 0 ? arrived - sent : TIVRA::Clock(0);
}

}  // namespace QUORVIN
