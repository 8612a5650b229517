// Exchange halves (see Exchange.h).
#include "protocol/Exchange.h"

#include <cerrno>
#include <utility>

#include "foundation/SysLog.h"

namespace QUORVIN {

using TIVRA::Clock;

void drainQueued(TIVRA::Socket& socket, Drained each)
{
    Receive got;
    TIVRA::IPAddress from;
    const Clock end = Clock::now() + DRAIN_TIME;
    for (int drained = 0; drained < DRAIN_DATAGRAMS && socket.wait() == TIVRA::Socket::WaitReady; ++drained) {
        if (!socket.receiveFromV6(got, from)) {
            return;  // a broken socket fails the send that follows
        }
        if (each != nullptr && !each(got)) {
            return;
        }
        if (Clock::now().Comp(end) >= 0) {
            return;
        }
    }
}

void dropLateAnswers(TIVRA::Socket& socket, const TIVRA::IPAddress& peer, const SendTimes& sends)
{
    if (sends.count < 2) {
        return;
    }
    Clock spread = sends.last - sends.first;
    if (spread.Comp(LATE_ANSWER_SPREAD) > 0) {
        spread = LATE_ANSWER_SPREAD;
    }
    AnswerWait wait(spread + LATE_ANSWER_SLACK);
    Receive got;
    TIVRA::IPAddress from;
    for (int left = sends.count - 1; left > 0;) {
        if (wait.next(socket, got, from) != Awaited::Datagram) {
            return;
        }
        left -= from == peer ? 1 : 0;
    }
}

AnswerWait::AnswerWait(Clock budget) : end(Clock::now() + budget) {}

Awaited AnswerWait::next(TIVRA::Socket& socket, Receive& got, TIVRA::IPAddress& from)
{
    const Clock now = Clock::now();
    Clock left(0);
    if (now.Comp(end) >= 0) {
        if (late >= DRAIN_DATAGRAMS) {
            return Awaited::Timeout;
        }
        ++late;
    } else {
        left = end - now;
    }
    const TIVRA::Socket::WaitResult r = socket.wait(left);
    if (r == TIVRA::Socket::WaitError) {
        return Awaited::Failed;
    }
    if (r == TIVRA::Socket::WaitTimeout) {
        return Awaited::Timeout;
    }
    return socket.receiveFromV6(got, from) ? Awaited::Datagram : Awaited::Failed;
}

bool exchangeAck(TIVRA::Socket& socket, const TIVRA::IPAddress& to, const Send& request, MessageID answerId,
                 Receive& answer, Clock wait, const AckWay& way)
{
    answer.clear();
    // Answers carry no request key: whatever is queued before the request
    // goes out (a late answer to an earlier exchange) cannot answer it.
    // Resends of this request do not drain: a late answer to an earlier send
    // of the same request answers it as well.
    drainQueued(socket, way.drained);
    Receive got;
    TIVRA::IPAddress from;
    SendTimes sends;
    auto answered = [&] {
        if (way.dropLate) {
            dropLateAnswers(socket, to, sends);
        }
        return true;
    };
    for (int sent = 0; sent < ACK_SENDS; ++sent) {
        if (!socket.sendToV6(request, to, true)) {
            return false;
        }
        sends.sent();
        // Fixed at the send: strays do not prolong it.
        AnswerWait pending(wait);
        for (;;) {
            const Awaited r = pending.next(socket, got, from);
            if (r == Awaited::Failed) {
                return false;
            }
            if (r == Awaited::Timeout) {
                break;  // next send
            }
            if (!got) {
                TIVRA::SYSLOG_DEBUG << "sendAck RCV errpacket:" << got.size();
                continue;
            }
            // Only the addressed peer can answer, refuse or echo.
            if (from != to) {
                continue;
            }
            TIVRA::SYSLOG_DEBUG << "sendAck[" << (socket.getIfOverride() & way.ifShown) << "," << to.ifindex << ","
                                << from.ifindex << "]RCV:" << request.getMessage();
            if (got.getMessage() == request.getMessage()) {
                return answered();  // an echo of the request never counts
            }
            if (got.getMessage() != answerId) {
                continue;
            }
            if ((got.getStatus() & STATUS_OK) != 0) {
                answer = std::move(got);
            }
            return answered();
        }
    }
    return true;
}

bool destinationError(int error)
{
    switch (error) {
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
    case ENODEV:
    case ENXIO:
        return true;
    default:
        return false;
    }
}

}  // namespace QUORVIN
