/*
 * Answers the requests that reach a sink's own port. Each handler gets the sink's fixed
 * configuration, its changing state, the request and a commit flag. It fills one answer into the
 * send buffer and changes state only when commit is set, so a request can be answered without
 * being applied. sinkHandler finds a handler by message id in a fixed table and passes any id the
 * table lacks to controlHandler. initialState gives a new sink the latency and controls its
 * configuration names.
 */
#include "testbed/emulator/SinkHandlers.h"

#include "testbed/RealtimeGuard.h"
#include "testbed/emulator/ControlHandlers.h"

namespace testbed {

namespace {

using QUORVIN::STATUS_OK;

// A SUPPORT_REQ option with no bits outside these asks for the PCM support word; 0x0300, for one,
// gives supportPCM.
constexpr uint64_t kPcmGroup = 0xFF00;
// The two DSD details are matched exactly, so an option carrying either bit along with any other
// is refused.
constexpr uint64_t kDsdLsbDetail = 0x100000;
constexpr uint64_t kDsdMsbDetail = 0x200000;
// Bits 16 to 31 of a connect-prepare option, which the answer replaces with the sink's latency in
// force.
constexpr uint64_t kLatencyBits = 0xFFFF0000ULL;

// Zero is tested first because it would also pass the PCM test. An option matching none of the
// four cases, such as 0x100100, comes back with status 0 and the asked option echoed.
bool support(const SinkConfig& config, SinkState&, const Request& request, bool, QUORVIN::SendBuffer& answer)
{
    const uint64_t asked = request.option;
    if (asked == 0) {
        answer.set(QUORVIN::SUPPORT_ANS, STATUS_OK, config.summary());
    } else if ((asked & ~kPcmGroup) == 0) {
        answer.set(QUORVIN::SUPPORT_ANS, STATUS_OK, config.supportPCM);
    } else if (asked == kDsdLsbDetail) {
        answer.set(QUORVIN::SUPPORT_ANS, STATUS_OK, config.supportDSDlsb);
    } else if (asked == kDsdMsbDetail) {
        answer.set(QUORVIN::SUPPORT_ANS, STATUS_OK, config.supportDSDmsb);
    } else {
        // A detail the target does not know: refused rather than guessed.
        answer.set(QUORVIN::SUPPORT_ANS, 0, asked);
    }
    return true;
}

// Answers the summary whatever the request holds, and touches no state.
bool probe(const SinkConfig& config, SinkState&, const Request&, bool, QUORVIN::SendBuffer& answer)
{
    answer.set(QUORVIN::SUPPORT_ANS, STATUS_OK, config.summary());
    return true;
}

// The answer gives the configured cycle range and profile flags whatever format is asked; a commit
// only records that format.
bool parameter(const SinkConfig& config, SinkState& state, const Request& request, bool commit,
               QUORVIN::SendBuffer& answer)
{
    if (commit) {
        state.streamFormat = request.option;
    }
    answer.set(QUORVIN::PARAMETER_ANS, STATUS_OK, config.cycleMin, config.cycleMax, config.profileFlags, 0);
    return true;
}

// An option0 of zero only asks which latency is in force. Under CLAMP a request is held between
// latencyMin and latencyMax; any other policy takes it as asked. With min 10 and max 50, a request
// of 80 gives 50. If min exceeds max the minimum wins, since it is applied last. A commit keeps
// both the asked and the granted value.
bool latency(const SinkConfig& config, SinkState& state, const Request& request, bool commit,
             QUORVIN::SendBuffer& answer)
{
    uint16_t inForce = state.latency;
    if (request.option0 != 0) {
        inForce = request.option0;
        if (config.latencyPolicy == LatencyPolicy::CLAMP) {
            // Written out rather than std::clamp, which is undefined for min > max.
            if (inForce > config.latencyMax) {
                inForce = config.latencyMax;
            }
            if (inForce < config.latencyMin) {
                inForce = config.latencyMin;
            }
        }
        if (commit) {
            state.wantedLatency = request.option0;
            state.latency = inForce;
        }
    }
    answer.set(QUORVIN::LATENCY_ANS, STATUS_OK, inForce, config.hwLatency, 0, 0);
    return true;
}

// An empty payload asks only for the sizes. Otherwise the answer echoes the byte count taken and a
// 16-bit sum that wraps: bytes 200, 100 and 1 give 301, and 300 bytes of 0xFF give 76500 - 65536 =
// 10964. A payload over pathMax is cut to pathMax, or under DROP gets no answer; that false is the
// only one a handler here returns.
bool dataSize(const SinkConfig& config, SinkState&, const Request& request, bool, QUORVIN::SendBuffer& answer)
{
    size_t arrived = request.payload.size();
    if (arrived == 0) {
        answer.set(QUORVIN::DATASIZE_ANS, STATUS_OK, config.mtu, config.perCycle, 0, 0);
        return true;
    }
    if (arrived > config.pathMax) {
        if (config.pathOversize == PathOversize::DROP) {
            return false;
        }
        arrived = config.pathMax;
    }
    uint16_t sum = 0;
    for (size_t i = 0; i < arrived; ++i) {
        sum = static_cast<uint16_t>(sum + request.payload[i]);
    }
    answer.set(QUORVIN::DATASIZE_ANS, STATUS_OK, config.mtu, config.perCycle, static_cast<uint16_t>(arrived), sum);
    return true;
}

bool connectPrepare(const SinkConfig& config, SinkState& state, const Request& request, bool commit,
                    QUORVIN::SendBuffer& answer)
{
    if (commit) {
        state.connectPrepare = request.option;
    }
    // The asked option comes back with bits 16 to 31 replaced by state.latency, the value a
    // committed LATENCY_REQ left. Option 0x12345678 with latency 0x40 answers 0x00405678.
    const uint64_t option = (request.option & ~kLatencyBits) | (uint64_t{state.latency} << 16);
    answer.set(QUORVIN::CONNECTPRE_ANS, STATUS_OK, option);
    if (config.wantName) {
        // Any payload asks for the host's name; the sink's own name is as good as any.
        answer.set_str(config.name.empty() ? std::string("?") : config.name);
    }
    return true;
}

// A commit stores the host's name text and id and marks the name as had; the answer carries status
// only.
bool syncName(const SinkConfig&, SinkState& state, const Request& request, bool commit, QUORVIN::SendBuffer& answer)
{
    if (commit) {
        state.haveHostName = true;
        state.hostName = request.payloadText();
        state.hostId = request.option;
    }
    answer.set(QUORVIN::SYNCNAME_ANS, STATUS_OK);
    return true;
}

bool connect(const SinkConfig& config, SinkState& state, const Request& request, bool commit,
             QUORVIN::SendBuffer& answer)
{
    if (commit) {
        // An accepted connect starts a stream the sink plays on the clock.
        requireRealtimeLock("target emulator: a sink accepts a stream");
        state.connectFormat = request.option;
    }
    // Only the two phase bits of the configured connectPhase reach the status. The data port
    // answered is the one held in the sink's state.
    constexpr uint16_t kPhaseBits = QUORVIN::STATUS_PHASE_VALID | QUORVIN::STATUS_PHASE_NORMAL;
    answer.set(QUORVIN::CONNECT_ANS,
               static_cast<QUORVIN::StatusID>(STATUS_OK | (config.stream.connectPhase & kPhaseBits)), state.dataPort, 0,
               0, 0);
    return true;
}

// Pairs a request id with its handler for the lookup in sinkHandler.
struct Entry {
    QUORVIN::MessageID request;
    SinkHandler handler;
};

// What the sink's own port answers. The stream's packets and its end go
// to the data socket that CONNECT_ANS names, outside this table.
constexpr Entry kSinkHandlers[] = {
    {QUORVIN::SUPPORT_REQ, support},   {QUORVIN::PROBE_REQ, probe},       {QUORVIN::PARAMETER_REQ, parameter},
    {QUORVIN::LATENCY_REQ, latency},   {QUORVIN::DATASIZE_REQ, dataSize}, {QUORVIN::CONNECTPRE_REQ, connectPrepare},
    {QUORVIN::SYNCNAME_REQ, syncName}, {QUORVIN::CONNECT_REQ, connect},
};

}  // namespace

// Every other field keeps SinkState's defaults.
SinkState initialState(const SinkConfig& config)
{
    SinkState state;
    state.latency = config.latency;
    state.controls = config.controls;
    return state;
}

// A linear search over the table. Because the table is searched first, an id it holds never
// reaches controlHandler.
SinkHandler sinkHandler(QUORVIN::MessageID request)
{
    for (const Entry& e : kSinkHandlers) {
        if (e.request == request) {
            return e.handler;
        }
    }
    return controlHandler(request);
}

}  // namespace testbed
