// The stream worker: connects the stream, sends timed cycles of packets
// from the audio that getNewStream hands out, serves resend requests,
// steers the data rate from the sink's feedback and ends the stream.
#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/SysLog.h"
#include "foundation/ThreadPriority.h"
#include "stream/Sync.h"
#include "stream/WorkerControl.h"

namespace QUORVIN {

using TIVRA::Clock;
using TIVRA::IPAddress;
using TIVRA::Socket;

namespace {

constexpr Clock CONNECT_WAIT{10 * Clock::SEC};
constexpr Clock HANDSHAKE_WAIT{500 * Clock::MS};
// Datagrams read before a handshake, beyond which it goes anyway.
constexpr int END_READS = 64;
constexpr StatusID CYCLE_BITS = STATUS_INFO | STATUS_CYCLE_END;

// One element of the resend ring.
struct STresendList : SendBuffer {
    bool finalPacket = false;
};

enum StreamEnd { END_NONE = 0, END_FILLED = 1, END_SENT = 2, END_INFO_ASKED = 3, END_HANDSHAKE = 4, END_DONE = 5 };

// The send statistics block: per-packet time and size records, logged raw.
class SendStatistics {
public:
    static constexpr size_t BLOCK_BYTES = 1412;
    static constexpr unsigned RECORDS = 176;

    void clear()
    {
        std::memset(block, 0, sizeof(block));
        count = 0;
    }

    void record(uint32_t bytes)
    {
        const uint32_t t = static_cast<uint32_t>(Clock::now().picoseconds / Clock::US);
        put32(4 + 8 * count, t);
        put32(8 + 8 * count, bytes + 74);
        ++count;
        if (count == RECORDS || static_cast<uint32_t>(t - get32(4)) > 49'999U) {
            put32(0, 0x01000000U | (count << 16));
            TIVRA::SYSLOG_INFO << "" << TIVRA::BufferCS_const{block, BLOCK_BYTES};
            clear();
        }
    }

private:
    void put32(size_t at, uint32_t v) { std::memcpy(block + at, &v, 4); }
    uint32_t get32(size_t at) const
    {
        uint32_t v;
        std::memcpy(&v, block + at, 4);
        return v;
    }

    uint8_t block[BLOCK_BYTES] = {};
    unsigned count = 0;
};

}  // namespace

bool Sync::getNewStream(TIVRA::BufferCS_const& data)
{
    (void)data;
    TIVRA::SYSLOG_ERR << "getNewStream not set err";
    return false;
}

bool Sync::getNewStreamCmp()
{
    return true;
}

bool Sync::startSyncWorker()
{
    syncThread = std::thread(&Sync::thread_sync_func, this);
    return true;
}

void Sync::thread_sync_func()
{
    const uint32_t given = workMode.load();
    if (startWorkMode(given, latency) != given) {
        workMode.fetch_and(~static_cast<uint32_t>(NOFASTFEEDBACK));
    }
    const uint32_t mode = workMode.load();
    char startLine[128];
    formatStartLine(startLine, sizeof(startLine), mode, infoCycle);
    TIVRA::SYSLOG_INFO << startLine;

    const uint64_t tid = TIVRA::ThreadPriority::getSelfThreadID();
    const bool critical = (mode & CRITICAL) != 0;
    if (!TIVRA::ThreadPriority::setPriority(
            tid, critical ? TIVRA::ThreadPriority::PRIORITY_REALTIME : TIVRA::ThreadPriority::PRIORITY_HIGH)) {
        TIVRA::SYSLOG_ERR << "Worker Thread Priority set Error";
        setStateAndNotify(SYNC_IDLE);
        return;
    }
    TIVRA::SYSLOG_INFO << "Worker Thread Priority change " << (critical ? "CRITICAL" : "HIGH");

    if ((mode & OCCUPIED) != 0) {
        auto pin = [tid](int cpu) {
            return TIVRA::ThreadPriority::setCpuThread(tid,
                                                       {TIVRA::ThreadPriority::Cpus{static_cast<uint16_t>(cpu), 1}});
        };
        if (workerCpu == -1) {
            if (pin(2)) {
                TIVRA::SYSLOG_INFO << "Worker Thread CPU change " << 2;
            } else if (pin(1)) {
                TIVRA::SYSLOG_INFO << "Worker Thread CPU change " << 1;
            } else {
                TIVRA::SYSLOG_ERR << "Worker Thread CPU set error 2 1";
                setStateAndNotify(SYNC_IDLE);
                return;
            }
        } else if (workerCpu >= 0 && pin(workerCpu)) {
            TIVRA::SYSLOG_INFO << "Worker Thread CPU change " << workerCpu;
        } else {
            TIVRA::SYSLOG_ERR << "Worker Thread CPU set error " << workerCpu;
            setStateAndNotify(SYNC_IDLE);
            return;
        }
    }

    syncWorker();
    syncState.store(SYNC_IDLE);
    TIVRA::SYSLOG_INFO << "wth end";
}

// One run of the stream worker. Set-up and connect, then passes of the cycle
// loop: each waits for its deadline, sends the burst once it has come and
// reads at most one datagram from the sink; the handshake, after the resends
// asked for at the end, ends the run. The steps share the run's state here so
// that the per-packet path stays free of allocation, locks and log lines.
class Sync::Worker {
public:
    explicit Worker(Sync& stream);
    // True when the sink answered the handshake.
    bool run();

private:
    // ---- set-up and connect
    bool setUp();
    bool connect();
    void prefill();
    void begin(uint16_t port);
    void applyPhase();
    uint8_t mute() const { return static_cast<uint8_t>(muteByte ^ ((invertPhase != hostInvert) ? 0xFF : 0x00)); }

    // ---- one pass of the cycle loop; false when the worker ends
    bool pass();
    enum class Due : uint8_t {
        SPIN,    // pass again at once
        EARLY,   // a datagram, or a sleep that ended before the deadline
        DUE,     // the burst goes
        FAILED,  // the socket wait failed
    };
    Due awaitDeadline();
    bool sendBurst();
    void sendResend(bool last);
    bool sendFresh(const Profile& profile, bool last, bool infoDue, int framesThisBurst);
    bool build(uint16_t counter, uint16_t size);
    void record(const STresendList& packet)
    {
        if (TIVRA::quorvin_log >= TIVRA::SYSLOG_INFO) {
            statistics.record(packet.getLengthWord() & ~7U);
        }
    }
    bool receiveOne();

    // ---- the datagram in rx; false when the worker ends
    bool take(Clock at);
    bool takeResend();
    void takeFeedback();

    // ---- the end of the stream; false when the worker ends
    bool endStream();
    bool readBehindAnswer();
    bool shakeHands();

    Sync& sync;

    const size_t ringSize;
    const uint16_t ringMask;
    std::vector<STresendList> ring;
    const Clock rxTimeout;
    const size_t frameBytes;
    const uint8_t muteByte;
    FeedbackController controller;
    std::mt19937 rng;
    int profileIndex = 0;
    uint32_t currentFramesQ14;
    Clock currentCycle;
    TIVRA::BufferCS_const view{};
    size_t viewUsed = 0;
    bool invertPhase = false;
    bool hostInvert = false;

    IPAddress destinationBack;
    Clock now;
    Clock lastInfo;
    Clock lastRx;
    Clock deadline;
    uint16_t sequenceNumber = 0;
    ResendQueue resends;
    LateCycleScore late;
    uint32_t frameAccumulator = 0;
    StreamEnd streamEnd = END_NONE;
    SendStatistics statistics;
    uint32_t prefillCountdown = 0;
    bool idled = false;
    Receive rx;
    IPAddress from;
    bool freshData = false;
    EndResends endResends;
    bool disconnectAsked = false;  // a handshake attempt went out
    int handshakeMisses = 0;       // attempts left unanswered

    // Of the pass under way.
    uint32_t mode = 0;
    Socket::WaitResult waitResult = Socket::WaitTimeout;
    Clock waited;
};

Sync::Worker::Worker(Sync& stream)
    : sync(stream),
      ringSize(resendRingSize(stream.profiles[0])),
      ringMask(static_cast<uint16_t>(ringSize - 1)),
      ring(ringSize),
      rxTimeout(receiveTimeout(stream.infoCycle)),
      frameBytes(size_t{stream.sinkConfig.getWid()} * stream.sinkConfig.getChannel()),
      muteByte(stream.sinkConfig.getMuteByte()),
      currentFramesQ14(stream.profiles[0].framesPerPacketQ14),
      currentCycle(stream.profiles[0].cycleTime)
{
}

bool Sync::syncWorker()
{
    Worker worker(*this);
    return worker.run();
}

bool Sync::Worker::run()
{
    if (!setUp() || !connect()) {
        return false;
    }
    while (pass()) {
    }
    return streamEnd == END_DONE;
}

bool Sync::Worker::setUp()
{
    if (ringSize == 0) {
        TIVRA::SYSLOG_ERR << "wth profile invalid";
        sync.setStateAndNotify(SYNC_IDLE);
        return false;
    }
    for (STresendList& e : ring) {
        // A resend sizes the storage for two bytes more than its payload.
        e.reserve(static_cast<unsigned short>(sync.maxPacketSize + 2));
    }
    if (sync.profiles[0].mode == TransferRandom) {
        std::random_device device("default");
        rng.seed(device());
    }
    return true;
}

bool Sync::Worker::connect()
{
    Receive answer;
    if (!sync.sendAck(sync.syncSocket, sync.sinkAddress,
                      Send(CONNECT_REQ, 0, static_cast<unsigned long>(sync.sinkConfig.value)), CONNECT_ANS, answer,
                      CONNECT_WAIT)) {
        TIVRA::SYSLOG_ERR << "wth CR send err";
        sync.setStateAndNotify(SYNC_IDLE);
        return false;
    }
    if (answer.empty()) {
        TIVRA::SYSLOG_INFO << "wth CR ack none";
        sync.setStateAndNotify(SYNC_IDLE);
        return false;
    }
    invertPhase = phaseInverted(answer.getStatus());
    hostInvert = sync.hostInvertPhase.load();
    applyPhase();
    prefill();
    begin(answer.getOption0());
    return true;
}

void Sync::Worker::applyPhase()
{
    TIVRA::SYSLOG_INFO << "Host Phase " << (hostInvert ? "Invert" : "Normal");
    TIVRA::SYSLOG_INFO << "Play Phase " << ((invertPhase != hostInvert) ? "Invert" : "Normal");
    sync.copyRoutine.store(phaseRoutine(sync.copyRoutine.load(), invertPhase != hostInvert));
}

// The first burst is the profile's packet count of silence, ready before
// the stream begins.
void Sync::Worker::prefill()
{
    const uint16_t prefillCount = sync.profiles[0].packetCount;
    for (uint16_t i = 0; i < prefillCount; ++i) {
        STresendList& p = ring[i & ringMask];
        p.set(STREAM_REQ, 0, i, 0, 0, 0);
        p.resize(static_cast<uint16_t>((currentFramesQ14 >> 14) * frameBytes));
        p.fill(mute());
        p.finalPacket = false;
        p.update();
    }
    prefillCountdown = prefillCount > 0 ? prefillCount - 1U : 0;
}

// The stream goes to the port the connect answer named; from then on only
// datagrams from there count.
void Sync::Worker::begin(uint16_t port)
{
    IPAddress destination = sync.sinkAddress;
    destination.setPort(port);
    sync.syncSocket.setToV6(destination);
    sync.syncSocket.getToV6(destinationBack);
    sync.setStateAndNotify(SYNC_CONNECTED);
    now = Clock::now();
    lastInfo = now;
    lastRx = now;
    deadline = firstDeadline(now, currentCycle);
    TIVRA::SYSLOG_INFO << "redy to play loop start" << (sync.playing.load() ? 1 : 0);
}

bool Sync::Worker::pass()
{
    const int32_t state = sync.syncState.load();
    if (state != SYNC_CONNECTED && state != SYNC_DISCONNECTING) {
        return false;
    }
    if (streamEnd == END_HANDSHAKE && endResends.handshakeDue(resends)) {
        return endStream();
    }
    switch (awaitDeadline()) {
    case Due::SPIN:
        return true;
    case Due::FAILED:
        return false;
    case Due::DUE:
        if (!sendBurst()) {
            return false;
        }
        break;
    case Due::EARLY:
        break;
    }
    return receiveOne();
}

Sync::Worker::Due Sync::Worker::awaitDeadline()
{
    mode = sync.workMode.load();
    now = Clock::now();
    waitResult = Socket::WaitTimeout;
    waited = Clock{0};
    const WaitStep step = waitStep(mode, now, deadline, idled);
    if (step.yield) {
        TIVRA::ThreadPriority::idle();
        idled = true;
    }
    if (step.action == WaitStep::SPIN) {
        return Due::SPIN;
    }
    if (step.action == WaitStep::SEND) {
        idled = false;
        return Due::DUE;
    }
    waitResult = sync.syncSocket.wait(step.sleep);
    waited = step.sleep;
    if (waitResult == Socket::WaitError) {
        TIVRA::SYSLOG_ERR << "wth udp wait error";
        return Due::FAILED;
    }
    now = Clock::now();
    return now.Comp(deadline) >= 0 ? Due::DUE : Due::EARLY;
}

bool Sync::Worker::sendBurst()
{
    const Profile& p = sync.profiles[profileIndex];
    const BurstPlan plan = planBurst(p, currentCycle, deadline, now, mode, rng, late);
    deadline = plan.deadline;
    if (plan.late) {
        TIVRA::SYSLOG_WARNING << "over time " << plan.lateBy.picoseconds / Clock::US << " "
                              << waited.picoseconds / Clock::US << " " << plan.scoreBefore;
    }
    // The resends owed go first and come on top of the fresh packets:
    // in their places they would starve playback under steady loss.
    // Only a few per fresh packet, the rest in the next bursts.
    const int resendCount = resends.forBurst(p.packetCount);
    const int burstTotal = plan.packets + resendCount;
    if (streamEnd == END_HANDSHAKE && resendCount > 0) {
        endResends.burst(resends, p.packetCount);
    }
    const bool blockingSwitch = (mode & SOCKETNOBLOCK) == 0 && burstTotal > 1;
    if (blockingSwitch) {
        sync.syncSocket.setBlocking(false);
    }
    const bool infoDue = (now - lastInfo).picoseconds >= sync.infoCycle.picoseconds;
    const int framesThisBurst = framesForBurst(currentFramesQ14, plan.scale);
    freshData = false;
    for (int sent = 1; sent <= burstTotal; ++sent) {
        const bool isLast = sent >= burstTotal;
        if (blockingSwitch && isLast) {
            sync.syncSocket.setBlocking(true);
        }
        if (sent <= resendCount) {
            sendResend(isLast);
        } else if (!sendFresh(p, isLast, infoDue, framesThisBurst)) {
            return false;
        }
    }
    if (freshData) {
        sync.getNewStreamCmp();
    }
    if (waitResult == Socket::WaitTimeout) {
        waitResult = sync.syncSocket.wait();
        if (waitResult == Socket::WaitError) {
            TIVRA::SYSLOG_ERR << "wth udp wait2 error";
            return false;
        }
    }
    return true;
}

void Sync::Worker::sendResend(bool last)
{
    STresendList& q = ring[resends.take() & ringMask];
    q.resizeStorage((q.size_data() + 2 + 23) & ~size_t{7});
    q.statusUpdate(CYCLE_BITS, last ? STATUS_CYCLE_END : 0);
    sync.syncSocket.sendToV6(q, true);
    record(q);
}

// The packet of sequenceNumber goes, and the ring's next one is built in its
// place once the prefill has gone; false when the worker ends.
bool Sync::Worker::sendFresh(const Profile& profile, bool last, bool infoDue, int framesThisBurst)
{
    STresendList& q = ring[sequenceNumber & ringMask];
    StatusID status = 0;
    if (last) {
        status = STATUS_CYCLE_END;
        if (infoDue) {
            status |= STATUS_INFO;
            lastInfo = now;
            if (streamEnd == END_SENT) {
                streamEnd = END_INFO_ASKED;
            }
        }
    }
    q.statusUpdate(CYCLE_BITS, status);
    if (!sync.syncSocket.sendToV6(q, true)) {
        TIVRA::SYSLOG_ERR << "wth udp send error " << sync.syncSocket.getLastError();
        return false;
    }
    record(q);
    if (q.finalPacket) {
        streamEnd = END_SENT;
    }
    uint32_t size = profile.packetBytes;
    if (size == 0) {
        const uint32_t frames =
            profile.mode == TransferRandom ? static_cast<uint32_t>(framesThisBurst) : currentFramesQ14;
        size = nextPacketBytes(frameAccumulator, frames, frameBytes, sync.maxPacketSize);
    }
    ++sequenceNumber;
    if (prefillCountdown > 0) {
        --prefillCountdown;
        return true;
    }
    return build(sequenceNumber, static_cast<uint16_t>(size));
}

// Builds the packet for the counter; false when the audio failed outside a
// disconnect (the worker ends).
bool Sync::Worker::build(uint16_t counter, uint16_t size)
{
    STresendList& p = ring[counter & ringMask];
    p.finalPacket = false;
    p.set(STREAM_REQ, 0, counter, 0, 0, 0);
    p.resize(size);
    uint8_t* out = p.get_data();
    size_t left = size;
    const bool ending = streamEnd != END_NONE;
    while (left > 0) {
        const size_t avail = view.viewSize - viewUsed;
        if (avail > 0) {
            const size_t n = avail < left ? avail : left;
            sync.copyRoutine.load(std::memory_order_relaxed)(out, view.viewData + viewUsed, n);
            out += n;
            left -= n;
            viewUsed += n;
            continue;
        }
        if (ending) {
            std::memset(out, mute(), left);
            break;
        }
        if (!sync.playing.load()) {
            std::memset(out, mute(), left);
            if (sync.syncState.load() == SYNC_DISCONNECTING && streamEnd == END_NONE) {
                TIVRA::SYSLOG_INFO << "buffer disconnect ";
                streamEnd = END_FILLED;
                p.finalPacket = true;
            }
            break;
        }
        if (sync.getNewStream(view)) {
            viewUsed = 0;
            freshData = true;
            continue;
        }
        view = {};
        viewUsed = 0;
        if (sync.syncState.load() == SYNC_DISCONNECTING) {
            TIVRA::SYSLOG_INFO << "buffer Final ";
            std::memset(out, mute(), left);
            streamEnd = END_FILLED;
            p.finalPacket = true;
            freshData = true;
            break;
        }
        TIVRA::SYSLOG_WARNING << "buffer timeout ";
        return false;
    }
    p.update();
    return true;
}

// At most one datagram, read when the pass's wait found one.
bool Sync::Worker::receiveOne()
{
    if ((now - lastRx).picoseconds >= rxTimeout.picoseconds) {
        TIVRA::SYSLOG_INFO << "   timeout " << (now - lastRx).picoseconds / Clock::US;
        return false;
    }
    if (waitResult == Socket::WaitTimeout) {
        return true;
    }
    if (!sync.syncSocket.receiveFromV6(rx, from)) {
        TIVRA::SYSLOG_INFO << "udp rcv error ";
        return false;
    }
    return take(now);
}

// The datagram in rx, read at `at`.
bool Sync::Worker::take(Clock at)
{
    if (!(from == destinationBack) || !rx) {
        return true;
    }
    lastRx = at;
    const MessageID message = rx.getMessage();
    if (message == DSICONNECT_ANS) {
        if (disconnectAsked) {
            // The handshake's answer, also when it comes after the
            // handshake was left for a resend request: the sink has
            // ended the stream, and what is still owed goes with it.
            streamEnd = END_DONE;
        } else {
            TIVRA::SYSLOG_INFO << "DSICONNECT_ANS ";
        }
        return false;
    }
    if (message != STREAM_ANS) {
        return true;
    }
    if (streamEnd == END_INFO_ASKED) {
        streamEnd = END_HANDSHAKE;
    }
    if ((rx.getStatus() & STATUS_RESEND) != 0) {
        return takeResend();
    }
    takeFeedback();
    return true;
}

// A request beyond the ring ends the worker. At the end a request adds to
// what is owed rather than replacing it: the handshake leaves the sink no
// time to ask again.
bool Sync::Worker::takeResend()
{
    const uint16_t back = static_cast<uint16_t>(sequenceNumber - rx.getOption1());
    if (back >= ringSize) {
        TIVRA::SYSLOG_INFO << "   count error " << rx.getOption1() << "   " << rx.getOption2() << " " << back;
        return false;
    }
    if (streamEnd == END_HANDSHAKE) {
        resends.add(sequenceNumber, back);
    } else {
        resends.ask(sequenceNumber, back);
    }
    TIVRA::SYSLOG_INFO << "   count resend " << rx.getOption1() << "   " << rx.getOption2() << " " << back;
    return true;
}

// Feedback steers the cycle or the frames, the late-cycle score may switch
// the profile, and a changed phase switches the copy routine.
void Sync::Worker::takeFeedback()
{
    const Feedback fb = decodeFeedback(rx.getOption0(), rx.getOption1(), rx.getOption2());
    controller.push(fb.value, feedbackWindow(sync.workMode.load()));
    const int next = late.profileSwitch(profileIndex, sync.profileCount);
    if (next != profileIndex) {
        if (next > profileIndex) {
            TIVRA::SYSLOG_WARNING << "over time change profile " << profileIndex << " to " << next;
        } else {
            TIVRA::SYSLOG_WARNING << "over time recover profile " << profileIndex << " to " << next;
        }
        profileIndex = next;
        currentCycle = sync.profiles[profileIndex].cycleTime;
        currentFramesQ14 = sync.profiles[profileIndex].framesPerPacketQ14;
    }
    const Profile& p = sync.profiles[profileIndex];
    if (p.packetBytes != 0) {
        currentCycle = controller.applyToCycle(p.cycleTime);
    } else {
        currentFramesQ14 = controller.applyToFrames(p.framesPerPacketQ14);
    }
    const bool newInvert = phaseInverted(rx.getStatus());
    const bool hostNow = sync.hostInvertPhase.load();
    if (newInvert != invertPhase || hostNow != hostInvert) {
        invertPhase = newInvert;
        hostInvert = hostNow;
        applyPhase();
    }
    if (TIVRA::quorvin_log >= TIVRA::SYSLOG_INFO) {
        char text[64];
        formatFeedbackLine(text, sizeof(text), fb, controller, p, currentCycle, currentFramesQ14);
        TIVRA::SYSLOG_INFO << "info rcv " << fb.kind << text;
    }
}

// The answer that lets the handshake begin may come with resend requests,
// before them or after them: those packets (the final one among them) go
// out first, however many bursts they take; bounded, so a sink that keeps
// asking cannot hold the end off. True when resends are to be served first.
bool Sync::Worker::endStream()
{
    if (!readBehindAnswer()) {
        return false;
    }
    if (!endResends.handshakeDue(resends)) {
        return true;
    }
    return shakeHands();
}

// What the sink sent behind the answer is read first; a few, so that a
// flood cannot hold the end off either.
bool Sync::Worker::readBehindAnswer()
{
    for (int n = 0; n < END_READS && !endResends.spent(); ++n) {
        if (sync.syncSocket.wait() != Socket::WaitReady) {
            return true;  // nothing queued (a failed socket fails the handshake too)
        }
        if (!sync.syncSocket.receiveFromV6(rx, from)) {
            TIVRA::SYSLOG_INFO << "udp rcv error ";
            return false;
        }
        if (!take(Clock::now())) {
            return false;
        }
    }
    return true;
}

// A sink may answer an attempt with a resend request rather than the
// disconnect: it is served (true), and the handshake made again; such an
// attempt is not one of the four left unanswered. The disconnect answer, or
// a request beyond the ring, ends the worker.
bool Sync::Worker::shakeHands()
{
    const Send request(DSICONNECT_REQ, 0);
    while (handshakeMisses < 4) {
        disconnectAsked = true;
        if (!sync.syncSocket.sendToV6(request, true)) {
            break;
        }
        const Socket::WaitResult r = sync.syncSocket.wait(HANDSHAKE_WAIT);
        if (r == Socket::WaitError) {
            break;
        }
        if (r == Socket::WaitTimeout) {
            ++handshakeMisses;
            continue;
        }
        if (!sync.syncSocket.receiveFromV6(rx, from)) {
            break;
        }
        if (!take(Clock::now())) {
            return false;
        }
        if (resends.pending() > 0 && !endResends.spent()) {
            return true;
        }
        ++handshakeMisses;
    }
    TIVRA::SYSLOG_INFO << "DSICONNECT_REQ ERROR ";
    return false;
}

void Sync::thread_debug_func()
{
    const uint32_t mode = workMode.load();
    if ((mode & OCCUPIED) != 0 && auxCpu != -1 && auxCpuCount > 0) {
        const uint64_t tid = TIVRA::ThreadPriority::getSelfThreadID();
        if (TIVRA::ThreadPriority::setCpuThread(
                tid,
                {TIVRA::ThreadPriority::Cpus{static_cast<uint16_t>(auxCpu), static_cast<uint16_t>(auxCpuCount)}})) {
            TIVRA::SYSLOG_INFO << "Debug Thread CPU set " << auxCpu << "," << auxCpuCount;
        } else {
            TIVRA::SYSLOG_WARNING << "Debug Thread CPU set error " << auxCpu << "," << auxCpuCount;
        }
    }
    TIVRA::ThreadPriority::setPriority(TIVRA::ThreadPriority::getSelfThreadID(), TIVRA::ThreadPriority::PRIORITY_IDLE);
    Receive buffer;
    IPAddress from;
    std::string text;
    for (;;) {
        if (debugRequest.exchange(false)) {
            const int level = TIVRA::quorvin_log;
            Receive answer;
            sendAck(debugSocket, debugAddress, Send(DEBUG_REQ, 0, level > 5 ? 1 : 0, 0, 0, 0), DEBUG_ANS, answer,
                    Clock(10 * Clock::MS));
        }
        const Socket::WaitResult r = debugSocket.wait(Clock(100 * Clock::MS));
        if (r == Socket::WaitError) {
            break;
        }
        if (r == Socket::WaitTimeout) {
            continue;
        }
        if (!debugSocket.receiveFromV6(buffer, from)) {
            break;
        }
        if (buffer && buffer.getMessage() == DEBUG_ANS && buffer.getOption0() == 2) {
            buffer.get_str(text);
            if (TIVRA::quorvin_log >= TIVRA::SYSLOG_INFO) {
                TIVRA::SYSLOG_INFO << "Target: " << text;
            }
        }
    }
}

}  // namespace QUORVIN
