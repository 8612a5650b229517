/*
 * Negotiates and runs one stream to a sink: open binds the stream and relay sockets, setSink asks
 * the sink in turn for its formats, parameters, latency and packet size, connectPrepare announces
 * the format and the host's name, connect starts the worker thread and connectWait blocks until
 * the worker leaves SYNC_CONNECTING. All exchanges go through sendAck, which fails only on a
 * socket failure and otherwise may leave the answer empty, so each step decides for itself whether
 * an empty answer is fatal. disconnect and close end the threads; close must come last, since it
 * releases the sockets.
 */
#include "stream/Sync.h"

#include <chrono>
#include <fstream>

#include "foundation/SysLog.h"
#include "protocol/Exchange.h"

namespace QUORVIN {

using TIVRA::Clock;
using TIVRA::IPAddress;

namespace {

// The connect-prepare exchange waits this long per send, far beyond the default answerWait of 10
// ms.
constexpr Clock PREPARE_WAIT{10 * Clock::SEC};
constexpr uint16_t DEFAULT_PACKET_SIZE = 1428;
constexpr uint16_t DEFAULT_PACKET_COUNT = 10;
constexpr int RELEASE_NO = 142;

}  // namespace

void Connection::dumpfile(TIVRA::BufferCS_const data, const std::string& path)
{
    std::ofstream out(path.empty() ? std::string("/tmp/dump") : path, std::ios::binary | std::ios::app | std::ios::out);
    if (!out.is_open()) {
        return;
    }
    // An empty view still opens, and so creates, the file but writes nothing.
    if (data.viewSize != 0) {
        out.write(reinterpret_cast<const char*>(data.viewData), static_cast<std::streamsize>(data.viewSize));
    }
}

Sync::Sync() = default;

Sync::~Sync()
{
    // Joins any running thread before the members go: a joinable std::thread that is destroyed
    // calls std::terminate.
    close();
}

bool Sync::open(uint32_t mode, Clock cycle, unsigned short iface, const std::string& name, unsigned long id, int worker,
                int aux, int auxCount)
{
    TIVRA::SYSLOG_INFO << "Quorvin Sync Library ReleaseNo : " << RELEASE_NO << " [" << iface << "]";
    hostInvertPhase.store(false);
    workMode.store(mode);
    workerCpu = worker;
    auxCpu = aux;
    auxCpuCount = auxCount;
    infoCycle = cycle;
    syncSocket.recvSize = 4096;

    // The interface index is ignored by the socket layer for the
    // unspecified address; it is passed for completeness.
    IPAddress any;
    any.ifindex = iface;
    if (!syncSocket.open(TIVRA::Socket::UDP_V6) || !syncSocket.bindV6(any, 1000)) {
        return false;
    }
    // Non-blocking only when the mode asks; otherwise the socket keeps its default.
    if ((mode & SOCKETNOBLOCK) != 0 && !syncSocket.setBlocking(false)) {
        return false;
    }
    // Defaults until setSink learns the sink's sizes.
    maxPacketSize = DEFAULT_PACKET_SIZE;
    maxPacketCount = DEFAULT_PACKET_COUNT;
    hostName = name;
    syncState.store(SYNC_IDLE);
    hostId = id;
    playing.store(false);

    IPAddress anyDebug;
    anyDebug.ifindex = iface;
    if (!debugSocket.open(TIVRA::Socket::UDP_V6) || !debugSocket.bindV6(anyDebug, 1000)) {
        return false;
    }
    debugRequest.store(false);
    return true;
}

bool Sync::sendAck(TIVRA::UDPV6& socket, const IPAddress& to, const Send& request, MessageID answerId, Receive& answer,
                   Clock wait)
{
    // A receive that finds nothing ends the drain. The relay's socket also
    // carries the target's log lines: those queued before the request still
    // reach the log, and none is dropped for a late answer.
    AckWay way;
    // The lambdas capture nothing, so they convert to the plain Drained function pointer.
    way.drained = [](const Receive& got) { return !got.empty(); };
    // Compared by address: only the relay's own socket gets the logging drain and keeps late
    // datagrams.
    if (&socket == &debugSocket) {
        way.drained = [](const Receive& got) {
            if (got && got.getMessage() == DEBUG_ANS && got.getOption0() == 2
                && TIVRA::quorvin_log >= TIVRA::SYSLOG_INFO) {
                std::string text;
                got.get_str(text);
                TIVRA::SYSLOG_INFO << "Target: " << text;
            }
            return !got.empty();
        };
        way.dropLate = false;
    }
    return exchangeAck(socket, to, request, answerId, answer, wait, way);
}

bool Sync::sendAck(const IPAddress& to, const Send& request, MessageID answerId, Receive& answer, Clock wait)
{
    return sendAck(syncSocket, to, request, answerId, answer, wait);
}

bool Sync::inquirySupportFormat(const IPAddress& sink)
{
    Receive answer;
    // An empty answer or a zero summary means the sink reported no format.
    if (!sendAck(sink, Send(SUPPORT_REQ, 0, 0UL), SUPPORT_ANS, answer, answerWait) || answer.empty()) {
        return false;
    }
    const uint64_t summary = answer.getOption();
    if (summary == 0) {
        return false;
    }
    auto detail = [&](uint64_t ask, FormatSupport& into) {
        Receive d;
        if (!sendAck(sink, Send(SUPPORT_REQ, 0, static_cast<unsigned long>(ask)), SUPPORT_ANS, d, answerWait)
            || d.empty()) {
            return false;
        }
        into = d.getOption();
        return true;
    };
    // Cleared first, so a bit that is now clear never leaves a previous sink's value behind.
    sincSupportPCM = 0;
    // Example: summary 0x1F0300 asks the PCM detail with 0x0300; its 0xF0000 bits are set, so
    // 0x100000 asks the lsb detail, while 0x200000 is clear and msb stays 0.
    if ((summary & 0xFF00) != 0 && !detail(summary & 0xFF00, sincSupportPCM)) {
        return false;
    }
    sincSupportDSDlsb = 0;
    sincSupportDSDmsb = 0;
    // No DSD bits: only the PCM result decides.
    if ((summary & 0xF0000) == 0) {
        return sincSupportPCM != 0;
    }
    if ((summary & 0x100000) != 0 && !detail(0x100000, sincSupportDSDlsb)) {
        return false;
    }
    if ((summary & 0x200000) != 0 && !detail(0x200000, sincSupportDSDmsb)) {
        return false;
    }
    return sincSupportPCM != 0 || sincSupportDSDlsb != 0 || sincSupportDSDmsb != 0;
}

bool Sync::inquiryParameter(const IPAddress& sink, unsigned int baseMin, unsigned int frameMax)
{
    Receive answer;
    if (!sendAck(sink, Send(PARAMETER_REQ, 0, static_cast<unsigned long>(sinkConfig.value)), PARAMETER_ANS, answer,
                 answerWait)) {
        return false;
    }
    // An unanswered inquiry is not a failure; the maker gets zeros for the sink's three values.
    if (answer.empty()) {
        profileMaker.setParameter(0, 0, 0, baseMin, frameMax);
    } else {
        profileMaker.setParameter(answer.getOption0(), answer.getOption1(), answer.getOption2(), baseMin, frameMax);
    }
    return true;
}

bool Sync::setSink(const IPAddress& sink, Clock latencyRequest, bool probe)
{
    Receive answer;
    // Only a socket failure matters here; the probe's answer is not read.
    if (probe && !sendAck(sink, Send(PROBE_REQ, 0, 0UL), SUPPORT_ANS, answer, answerWait)) {
        return false;
    }
    if (!inquirySupportFormat(sink)) {
        return false;
    }
    const uint32_t frameMax = getFrameMax();
    const uint32_t baseMin = getNoneBaseMin();
    if (!inquiryParameter(sink, baseMin, frameMax)) {
        return false;
    }

    // The first request carries no wish and learns the hardware latency and the sink's own
    // latency.
    if (!sendAck(sink, Send(LATENCY_REQ, 0, 0UL), LATENCY_ANS, answer, answerWait) || answer.empty()) {
        return false;
    }
    hwLatency = answer.getOption1();
    // Picoseconds to 100 µs units, truncated: 2 ms is 2e9 ps, which gives 20; anything under 100
    // µs gives 0 and keeps the sink's value.
    const uint16_t wanted = static_cast<uint16_t>(latencyRequest.picoseconds / 100'000'000ULL);
    if (wanted == 0) {
        latency = answer.getOption0();
        TIVRA::SYSLOG_INFO << "LATENCY_REQ hw=" << hwLatency * 100 << "us latency=" << latency * 100 << "us";
    } else {
        if (!sendAck(sink, Send(LATENCY_REQ, 0, wanted, 0, 0, 0), LATENCY_ANS, answer, answerWait) || answer.empty()) {
            return false;
        }
        latency = answer.getOption0();
        TIVRA::SYSLOG_INFO << "LATENCY_REQ hw=" << hwLatency * 100 << "us request=" << wanted * 100
                           << "us latency=" << latency * 100 << "us";
    }

    // Reset first, so a failed or empty size answer keeps the defaults without failing setSink.
    maxPacketSize = DEFAULT_PACKET_SIZE;
    maxPacketCount = DEFAULT_PACKET_COUNT;
    if (sendAck(sink, Send(DATASIZE_REQ, 0), DATASIZE_ANS, answer, answerWait) && !answer.empty()) {
        const uint16_t mtu = answer.getOption0();
        const uint16_t perCycle = answer.getOption1();
        TIVRA::SYSLOG_INFO << "DATASIZE_REQ mtu=" << mtu << " max=" << perCycle;
        // An mtu below 64 leaves no packet size (and 0 no packet count):
        // such an answer counts as none.
        if (mtu >= 64) {
            // Example: mtu 1500 gives 1436, which the mask turns into 1428; perCycle 15000 then
            // allows 10 packets, and 0xFFFF stays unlimited.
            maxPacketSize = static_cast<uint16_t>((mtu - 64) & 0xFFF6);
            maxPacketCount = perCycle == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(perCycle / mtu);
        }
    }

    sinkAddress = sink;
    // Log lines are exchanged with the same host on DEBUG_PORT.
    debugAddress = sink;
    debugAddress.setPort(DEBUG_PORT);
    // The relay thread sends its DEBUG_REQ when it next finds this flag set.
    debugRequest.store(true);
    if (TIVRA::quorvin_log >= TIVRA::SYSLOG_INFO) {
        // Longer than the relay's 100 ms wait, so a running relay can take the flag before setSink
        // returns.
        Clock::sleep(Clock(110 * Clock::MS));
    }
    return true;
}

bool Sync::is_active()
{
    Receive answer;
    // True only when the sink gives a non-empty answer to the summary request.
    return sendAck(sinkAddress, Send(SUPPORT_REQ, 0, 0UL), SUPPORT_ANS, answer, answerWait) && !answer.empty();
}

bool Sync::connectPrepare()
{
    const FormatPreConfigure pre(sinkConfig, latency);
    Receive answer;
    if (!sendAck(sinkAddress, Send(CONNECTPRE_REQ, 0, static_cast<unsigned long>(pre.value)), CONNECTPRE_ANS, answer,
                 PREPARE_WAIT)) {
        TIVRA::SYSLOG_ERR << "wth CR send err";
        // Goes through the mutex so that a thread in connectWait sees the change.
        setStateAndNotify(SYNC_IDLE);
        return false;
    }
    if (answer.empty()) {
        // An unanswered prepare is not an error, and the name is not sent.
        return true;
    }
    TIVRA::SYSLOG_INFO << "CONNECTPRE_REQ latency=" << FormatPreConfigure(answer.getOption()).getLatency() * 100
                       << "us";
    SendBuffer name;
    name.set(SYNCNAME_REQ, STATUS_OK, static_cast<unsigned long>(hostId));
    name.set_str(hostName);
    name.update();
    Receive nameAnswer;
    // The name exchange succeeds unless the socket fails, whether or not the sink answers.
    return sendAck(sinkAddress, name, SYNCNAME_ANS, nameAnswer, answerWait);
}

bool Sync::connect(int cpu)
{
    // A negative cpu keeps the value given to open.
    if (cpu >= 0) {
        workerCpu = cpu;
    }
    // A worker left from a stream that ended on its own leaves its loop once
    // it sees the idle state.
    syncState.store(SYNC_IDLE);
    if (syncThread.joinable()) {
        syncThread.join();
    }
    // The state stays idle, so connectWait returns false.
    if (!sinkConfig.isValid()) {
        TIVRA::SYSLOG_ERR << "sinkConfig invalid";
        return false;
    }
    playing.store(false);
    // Set before the thread starts, so connectWait called at once already sees a connect under
    // way.
    syncState.store(SYNC_CONNECTING);
    if (startSyncWorker()) {
        // The relay runs only when info lines are logged, and only one is ever started.
        if (TIVRA::quorvin_log >= TIVRA::SYSLOG_INFO && !debugThread.joinable()) {
            debugThread = std::thread(&Sync::thread_debug_func, this);
        }
        return true;
    }
    TIVRA::SYSLOG_ERR << "Sync Worker Start Error";
    close();
    return false;
}

bool Sync::connectWait()
{
    const int32_t state = syncState.load();
    // False only when no connect is under way; a timeout still returns true, so the caller must
    // read getState.
    if (state != SYNC_CONNECTING && state != SYNC_CONNECTED) {
        return false;
    }
    {
        std::unique_lock<std::mutex> lock(connectMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
        // The loop absorbs spurious wakeups; its check runs under connectMutex, the mutex
        // setStateAndNotify holds when storing, so no notification is lost.
        while (syncState.load() == SYNC_CONNECTING) {
            if (connectCond.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        if (syncState.load() == SYNC_CONNECTING) {
            TIVRA::SYSLOG_INFO << "connectWait timeout";
        } else {
            TIVRA::SYSLOG_INFO << "connectWait notimeout";
        }
    }
    TIVRA::SYSLOG_INFO << "connectWait " << syncState.load();
    return true;
}

void Sync::setStateAndNotify(SyncState state)
{
    {
        std::lock_guard<std::mutex> lock(connectMutex);
        // Stored under the lock; the notify follows after it is released.
        syncState.store(state);
    }
    connectCond.notify_all();
}

void Sync::disconnect()
{
    int32_t expected = SYNC_CONNECTED;
    // Only a connected stream moves to disconnecting, so a repeated call or a call in another
    // state does nothing.
    if (!syncState.compare_exchange_strong(expected, SYNC_DISCONNECTING)) {
        return;
    }
    TIVRA::SYSLOG_INFO << "discone flgset";
    if (syncThread.joinable()) {
        // The worker sends its final packet and completes the handshake before this returns.
        syncThread.join();
    }
    TIVRA::SYSLOG_INFO << "discone done";
}

void Sync::disconnect_flgset()
{
    int32_t expected = SYNC_CONNECTED;
    // The same change without a join; connect or close joins the worker later.
    if (syncState.compare_exchange_strong(expected, SYNC_DISCONNECTING)) {
        TIVRA::SYSLOG_INFO << "discone flgset";
    }
}

void Sync::play()
{
    // The worker reads this while it builds each packet and sends silence while it is false.
    playing.store(true);
    TIVRA::SYSLOG_INFO << "play " << syncState.load();
}

void Sync::stop()
{
    playing.store(false);
    TIVRA::SYSLOG_INFO << "stop " << syncState.load();
}

void Sync::joinThreads()
{
    if (syncThread.joinable()) {
        syncThread.join();
    }
    // The relay loop ends only when a socket wait or receive fails, so this join returns after
    // close's interrupt.
    if (debugThread.joinable()) {
        debugThread.join();
    }
}

void Sync::close()
{
    // The sockets read as closed at once, so the worker and the relay fail
    // their next wait or receive and end; the descriptors are released only
    // after the joins, so no thread can reach a reused one.
    syncSocket.interrupt();
    debugSocket.interrupt();
    joinThreads();
    syncSocket.close();
    debugSocket.close();
}

Clock Sync::getLatency() const
{
    // Widened before the sum: 20 and 5 units give 2500 µs.
    return Clock((static_cast<uint64_t>(latency) + hwLatency) * 100 * Clock::US);
}

void Sync::setPackSize(unsigned short mtu, unsigned short perCycle)
{
    // Without this check, mtu - 64 would wrap in the derivation below.
    if (mtu < 64) {
        return;  // no packet size to derive
    }
    maxPacketSize = static_cast<uint16_t>((mtu - 64) & 0xFFF6);
    maxPacketCount = perCycle == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(perCycle / mtu);
}

bool Sync::mtuTest(const IPAddress& sink, unsigned short& mtu)
{
    if (mtu < 64) {
        mtu = 0;
        return false;
    }
    const unsigned short size = static_cast<unsigned short>(mtu - 64);
    SendBuffer test;
    test.set(DATASIZE_REQ, 0);
    test.resize(size);
    // The sum is 16 bits and wraps; the sink proves the payload arrived whole by returning it as
    // option3.
    uint16_t sum = 0;
    uint8_t* p = test.get_data();
    for (unsigned i = 0; i < size; ++i) {
        p[i] = static_cast<uint8_t>((i + 122) & 0xFF);
        sum = static_cast<uint16_t>(sum + p[i]);
    }
    test.update();
    // Zeroed before the exchange, so 0 means no size was confirmed; the return value reports only
    // whether the socket worked.
    mtu = 0;
    Receive answer;
    const bool ok = sendAck(sink, test, DATASIZE_ANS, answer, answerWait);
    if (ok && !answer.empty() && answer.getOption3() == sum) {
        mtu = static_cast<unsigned short>(answer.getOption2() + 64);
    }
    return ok;
}

bool Sync::mtuTest(unsigned short& mtu)
{
    return mtuTest(sinkAddress, mtu);
}

}  // namespace QUORVIN
