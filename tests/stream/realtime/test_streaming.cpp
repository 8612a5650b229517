// Streams end to end, for real over ::1 against the target emulator, with the
// stream worker in its real-time class: bit-exact delivery through the slot
// ring and the copy routines, loss made up by resends, the feedback loop
// against a fast and a slow playback clock, every end of a stream, the log
// relay, and no allocation on the worker's thread per packet.
//
// The negotiation waits for answers as long as no pause of the machine lasts.
// What hangs on the machine keeping time while the stream plays (the host's
// ring fed in time, a sink that never runs dry, the level the controller
// holds, when a burst comes) is judged with the machine's pauses
// (timerule::Attempts); the bytes are compared byte for byte whenever the
// ring was fed in time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCount.h"
#include "Formats.h"
#include "FreshNetwork.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "StreamDiagnostics.h"
#include "TimeRule.h"
#include "foundation/SysLog.h"
#include "foundation/ThreadPriority.h"
#include "stream/SyncBuffer.h"
#include "stream/WorkerControl.h"
#include "testbed/RealtimeGuard.h"
#include "testbed/StandinPriority.h"
#include "testbed/emulator/TargetEmulator.h"

using namespace std::chrono_literals;
using QUORVIN::FormatConfigure;
using testbed::StreamBehaviour;
using testbed::StreamReport;
using TIVRA::Clock;

namespace {

void captureLog(int level)
{
    testlog::start(level);
}

size_t logged(const std::string& text)
{
    return testlog::count(text);
}

std::vector<std::string> loggedStartingWith(const std::string& prefix)
{
    return testlog::startingWith(prefix);
}

using timerule::waitFor;
using testformat::make;

// Known audio: byte k of the stream is a fixed function of k that never
// starts with a mute byte.
uint8_t audioByte(uint64_t k)
{
    uint64_t x = k * 0x9E3779B97F4A7C15ULL + 0x12;
    x ^= x >> 29;
    return k == 0 ? 0x12 : static_cast<uint8_t>(x);
}

// A slot ring fed with `audioBytes` bytes of known audio, then with silence.
// It also learns the stream worker's thread from its first audio request.
class Source : public QUORVIN::SyncBuffer {
public:
    using Sync::latency;
    using Sync::sinkAddress;
    using Sync::sincSupportDSDlsb;
    using Sync::sincSupportDSDmsb;
    using Sync::sincSupportPCM;
    using Sync::syncState;

    explicit Source(uint64_t audioBytes) : total(audioBytes) {}
    ~Source() { close(); }

    void notifyStreamDone(TIVRA::Buffer& slot, bool) override
    {
        const uint8_t mute = getHostConfig().getMuteByte();
        for (size_t i = 0; i < slot.size(); ++i) {
            slot[i] = written < total ? audioByte(written++) : mute;
        }
        if (written >= total) {
            allWritten.store(true);
        }
    }
    bool getNewStream(TIVRA::BufferCS_const& data) override
    {
        if (workerThread.load(std::memory_order_relaxed) == 0) {
            workerThread.store(testalloc::currentThread());
        }
        taken.fetch_add(1, std::memory_order_relaxed);
        return SyncBuffer::getNewStream(data);
    }

    const uint64_t total;
    uint64_t written = 0;  // buffer worker only
    std::atomic<bool> allWritten{false};
    std::atomic<long> workerThread{0};
    std::atomic<uint64_t> taken{0};  // slots the worker asked for
};

// 32-bit DSD words at 64 x 44.1 kHz for up to 8 channels, in one byte order.
uint64_t dsdMask(uint64_t orderBits)
{
    return 0x2000000ULL | 0x10000ULL | orderBits | 0x3FULL | (0x2ULL << 32) | (0x1FFFULL << 35);
}

struct StreamSetup {
    FormatConfigure host;
    uint64_t pcmMask = 0x3800000000ULL | 0x600000000ULL | 0x800 | 0x400 | 0x200 | 0x02;
    uint64_t lsbMask = 0;
    uint64_t msbMask = 0;
    uint16_t connectPhase = QUORVIN::STATUS_PHASE_VALID | QUORVIN::STATUS_PHASE_NORMAL;
    Clock cycle{Clock::MS};
    bool fixProfile = true;
    uint64_t periodFrames = 0;  // 0: 10 ms
    // Of the host's ring, 10 ms each: deep enough that the machine seldom
    // holds the buffer worker off for as long (the longest pause seen is
    // about a quarter of a second), so that an attempt whose ring ran dry,
    // and whose audio cannot be compared, is rare.
    unsigned slots = 32;
    uint32_t mode = QUORVIN::Sync::CRITICAL;
    uint16_t mtu = 0;  // 0: the emulator's
    // In place of the computed profile: packets of this many bytes, one per cycle.
    uint32_t packetBytes = 0;
    StreamBehaviour behaviour;
};

// A clock reading of the emulator's (picoseconds of the monotonic clock) in
// the time rule's nanoseconds.
timerule::Ns nsOf(Clock c)
{
    return static_cast<timerule::Ns>(c.picoseconds / 1000);
}

class Streaming : public ::testing::Test {
protected:
    unsigned slots = 32;  // of the ring, as connected
    uint64_t slotFrames = 0;
    std::chrono::milliseconds ringTime{0};  // what the ring holds
    timerule::Ns played = 0;  // playAll: when the play began
    timerule::Ns ended = 0;   // and when the stream had ended

    void TearDown() override
    {
        // What explains a failure, taken before the stream is closed.
        const std::string run = HasFailure() ? teststream::describe(emulator.streamReport(0)) : std::string();
        if (source) {
            source->close();
        }
        emulator.stop();
        TIVRA::quorvin_log = -1;
        testalloc::watchThread(0);
        if (!run.empty()) {
            std::printf("%s\n", run.c_str());
        }
    }

    // Negotiates, accepts the format, computes the profile, sets the ring up
    // and connects; the stream is then connected and not playing. A fresh
    // sink and stream each time, also for an attempt after one not judged.
    // keepSender: log through the sender the test installed (the logger is
    // set up before any thread logs, never under them).
    void connect(const StreamSetup& s, uint64_t audioBytes, int logLevel = 5, bool keepSender = false)
    {
        if (source) {
            source->close();
            source.reset();
        }
        emulator.stop();
        if (keepSender) {
            TIVRA::quorvin_log = logLevel;
        } else {
            captureLog(logLevel);
        }
        testbed::TargetConfig config = testbed::TargetConfig::withSinks(1);
        config.sinks[0].supportPCM = s.pcmMask;
        config.sinks[0].supportDSDlsb = s.lsbMask;
        config.sinks[0].supportDSDmsb = s.msbMask;
        config.sinks[0].stream = s.behaviour;
        config.sinks[0].stream.connectPhase = s.connectPhase;
        config.sinks[0].stream.streamPhase = s.connectPhase;
        if (s.mtu != 0) {
            config.sinks[0].mtu = s.mtu;
        }
        ASSERT_TRUE(emulator.start(config));
        source = std::make_unique<Source>(audioBytes);
        ASSERT_TRUE(source->open(s.mode, Clock(10 * Clock::MS), 0, "VUVO VAZA", ~0UL, -1, 0, 0));
        // One negotiation, as the bridge makes it, with waits for the answers
        // that no pause of the machine outlasts: an answer that came after
        // its wait would be taken for the next request's (answers carry only
        // their identifier), which the masks would show.
        source->setAnswerWait(timerule::patient());
        ASSERT_TRUE(source->setSink(emulator.sinkAddress(0), Clock(200 * Clock::MS), false));
        ASSERT_EQ(uint64_t{source->sincSupportPCM}, s.pcmMask);
        ASSERT_EQ(uint64_t{source->sincSupportDSDlsb}, s.lsbMask);
        ASSERT_EQ(uint64_t{source->sincSupportDSDmsb}, s.msbMask);
        ASSERT_TRUE(source->setSinkConfigure(s.host));
        if (s.packetBytes != 0) {
            QUORVIN::Profile p;
            p.cycleTime = s.cycle;
            p.packetBytes = p.packetBytesMax = s.packetBytes;
            p.framesPerPacketQ14 = (s.packetBytes / (s.host.getWid() * s.host.getChannel())) << 14;
            p.packetCount = 1;
            p.mode = QUORVIN::TransferVar;
            source->setConfigTransfer(p);
        } else if (s.fixProfile) {
            ASSERT_TRUE(source->configTransferFix(s.cycle, 0));
        } else {
            ASSERT_TRUE(source->configTransferVar(s.cycle, 0));
        }
        // 10 ms of frames: for one-bit DSD a frame is a word of each channel.
        const uint64_t frameBytes = uint64_t{s.host.getWid()} * s.host.getChannel();
        const uint64_t perSecond = testbed::bytesPerSecond(s.host.value);
        ASSERT_NE(perSecond, 0U);
        slotFrames = s.periodFrames != 0 ? s.periodFrames : perSecond / 100 / frameBytes;
        slots = s.slots;
        ringTime = std::chrono::milliseconds(slotFrames * frameBytes * slots * 1000 / perSecond);
        source->setupBuffer(slotFrames, slots, false, 0);
        ASSERT_TRUE(source->connectPrepare());
        ASSERT_TRUE(source->connect(true, -1));
        ASSERT_TRUE(source->connectWait());
        ASSERT_EQ(source->getState(), QUORVIN::SYNC_CONNECTED);
    }

    // Plays all the audio, stops (which waits for the queued slots) and
    // disconnects; `report` is then the finished stream's. The host's ring
    // ran dry meanwhile when its buffer worker was held off for about what
    // the ring holds: the worker's catch-up bursts take slots faster than
    // they play, so a pause of half that is enough to explain it. That is a
    // deadline of the attempt; false when it was missed, as silence then
    // took the place of audio that is not to be compared.
    bool playAll(timerule::Attempts& attempts, StreamReport& report, std::chrono::milliseconds timeout = 20s)
    {
        EXPECT_GE(TIVRA::quorvin_log, TIVRA::SYSLOG_WARNING) << "the ring's silence blocks are warnings";
        played = timerule::now();
        source->play();
        EXPECT_TRUE(waitFor([&] { return source->allWritten.load(); }, timeout));
        // The ring goes round once more, so every audio slot has been taken.
        const uint64_t at = source->taken.load();
        EXPECT_TRUE(waitFor([&] { return source->taken.load() > at + slots; }, timeout));
        source->stop();
        // Resends cannot outlive the stream: the loss ends before the
        // disconnect, and the gaps still open are asked for meanwhile.
        StreamBehaviour b = emulator.streamBehaviour(0);
        if (b.dropShare != 0) {
            b.dropShare = 0;
            emulator.setStreamBehaviour(0, b);
            EXPECT_TRUE(waitFor([&] { return emulator.streamReport(0)->missing == 0; }, 5s));
        }
        source->disconnect();
        EXPECT_TRUE(emulator.waitForStreamEnd(0, 5000ms));
        ended = timerule::now();
        report = *emulator.streamReport(0);
        const bool fed = loggedStartingWith(std::string(teststream::kSilenceLine)).empty();
        attempts.deadline(fed, "the host's ring ran dry; " + teststream::describe(report), played, ended,
                          ringTime / 2);
        return fed;
    }

    // The sink's level against its target over the second half of the
    // playback, as its feedback answers measured it: the mean, in Q14 of the
    // target.
    static double meanLevelError(const StreamReport& r)
    {
        std::vector<int64_t> errors;
        for (const testbed::FeedbackAnswer& a : r.feedback) {
            if (a.error != 0 || !errors.empty()) {
                errors.push_back(a.error);  // from the start of playback
            }
        }
        EXPECT_GT(errors.size(), 500U) << "feedback answers during the playback";
        double sum = 0;
        for (size_t i = errors.size() / 2; i < errors.size(); ++i) {
            sum += static_cast<double>(errors[i]);
        }
        return errors.empty() ? 0.0 : sum / static_cast<double>(errors.size() - errors.size() / 2);
    }

    // The audio as the sink must receive it: the host's bytes through the
    // stream's copy routine, in frames as the worker copies them.
    std::vector<uint8_t> expected(uint64_t audioBytes) const
    {
        std::vector<uint8_t> host(audioBytes);
        for (uint64_t k = 0; k < audioBytes; ++k) {
            host[k] = audioByte(k);
        }
        std::vector<uint8_t> out(audioBytes);
        source->getCopyRoutine()(out.data(), host.data(), audioBytes);
        return out;
    }

    // Silence, then exactly the expected audio, then silence.
    void expectDelivered(const StreamReport& r, const std::vector<uint8_t>& audio, uint8_t mute)
    {
        ASSERT_FALSE(r.audioGap);
        const TIVRA::Buffer& got = r.audio;
        size_t start = 0;
        while (start < got.size() && got[start] == mute) {
            ++start;
        }
        ASSERT_LT(start, got.size()) << "no audio arrived";
        ASSERT_GE(got.size() - start, audio.size()) << "audio cut short";
        for (size_t i = 0; i < audio.size(); ++i) {
            ASSERT_EQ(got[start + i], audio[i]) << "byte " << i << " of the audio";
        }
        for (size_t i = start + audio.size(); i < got.size(); ++i) {
            ASSERT_EQ(got[i], mute) << "after the audio, byte " << i;
        }
        // The silence before is the prefill and the pre-roll, in whole frames.
        const size_t frame = size_t{source->getSinkConfig().getWid()} * source->getSinkConfig().getChannel();
        EXPECT_EQ(start % frame, 0U);
        EXPECT_GE(start, 8 * slotFrames * frame);
    }

    testbed::TargetEmulator emulator;
    std::unique_ptr<Source> source;
};

}  // namespace

TEST_F(Streaming, BitExactPcm16)
{
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    const uint64_t bytes = 48000 * 4;  // one second
    timerule::Attempts attempts("16-bit PCM bit-exact");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(connect(s, bytes));
        StreamReport r;
        if (playAll(attempts, r)) {
            expectDelivered(r, expected(bytes), 0x00);
        }
        EXPECT_EQ(r.format, s.host.value);
        EXPECT_EQ(r.end, testbed::StreamEnd::DISCONNECT_REQ);
    }
}

TEST_F(Streaming, BitExactPcm24VariablePackets)
{
    StreamSetup s;
    s.host = make(QUORVIN::PCM24, 2, 44100);
    s.cycle = Clock(10 * Clock::MS);
    s.fixProfile = false;
    const uint64_t bytes = 44100 * 6;
    timerule::Attempts attempts("24-bit PCM in variable packets bit-exact");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(connect(s, bytes));
        StreamReport r;
        if (playAll(attempts, r)) {
            expectDelivered(r, expected(bytes), 0x00);
        }
    }
}

TEST_F(Streaming, BitExactDsdWithConversion)
{
    // The sink takes only msb-first big-endian words: the host's lsb-first
    // little-endian words are bit- and byte-reordered on the way.
    StreamSetup s;
    s.host = make(QUORVIN::DSD1_LSB_LITTLE, 2, 2822400);
    s.pcmMask = 0;
    s.msbMask = dsdMask(0x200000 | 0x800000);
    const uint64_t bytes = 2822400 / 8 * 2;  // one second
    timerule::Attempts attempts("DSD converted bit-exact");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(connect(s, bytes));
        ASSERT_EQ(source->getSinkConfig().value, make(QUORVIN::DSD1_MSB_BIG, 2, 2822400).value);
        EXPECT_EQ(source->getCopyRoutine(), &QUORVIN::Sync::memcpySyncBitByteSwap32);
        StreamReport r;
        if (playAll(attempts, r)) {
            expectDelivered(r, expected(bytes), 0x96);
        }
    }
}

TEST_F(Streaming, BitExactDsdWithPhaseInversion)
{
    // The sink reports an inverted play phase: every byte, silence included,
    // arrives complemented.
    StreamSetup s;
    s.host = make(QUORVIN::DSD1_MSB_LITTLE, 2, 2822400);
    s.pcmMask = 0;
    s.msbMask = dsdMask(0x200000 | 0x400000);
    s.connectPhase = QUORVIN::STATUS_PHASE_VALID;
    const uint64_t bytes = 2822400 / 8 * 2;
    timerule::Attempts attempts("DSD in inverted phase bit-exact");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(connect(s, bytes));
        EXPECT_EQ(source->getCopyRoutine(), &QUORVIN::Sync::memcpySyncAntiPhase);
        StreamReport r;
        if (playAll(attempts, r)) {
            expectDelivered(r, expected(bytes), static_cast<uint8_t>(~0x96));
        }
    }
}

TEST_F(Streaming, LossIsMadeUpByResendsWithoutDropouts)
{
    // 5 % loss of 1 ms packets with the bridge's 200 ms latency. Resends
    // that took the places of fresh packets would drain the sink: the
    // controller adds at most 3 % of rate, so its level sinks on, by more
    // than half its target over the second half.
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    s.behaviour.dropShare = 0.05;
    s.behaviour.dropSeed = 7;
    const uint64_t bytes = 48000 * 4 * 6;
    // The sink holds 200 ms, and its level stays within a few milliseconds
    // of that while nothing holds the worker up: it runs dry only where the
    // machine holds the worker off for about as long (seen: 235 ms), and a
    // pause of half of it moves the level's mean over the second half by a
    // few percent at most, while the drain of displaced packets comes with
    // no such pause.
    constexpr std::chrono::milliseconds kHalfTheSink{100};
    constexpr double kTenPercent = 16384 / 10;
    timerule::Attempts attempts("loss made up by resends without dropouts");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(connect(s, bytes, 6));
        StreamReport r;
        const bool fed = playAll(attempts, r);
        EXPECT_GT(r.dropped, 150U);
        EXPECT_GT(r.resendRequests, 0U);
        EXPECT_GT(r.filled, 0U);
        EXPECT_EQ(r.missing, 0U);
        EXPECT_TRUE(r.playing);
        const double levelError = meanLevelError(r);
        attempts.deadline(r.underruns == 0 && std::abs(levelError) < kTenPercent,
                          "the sink ran dry or its level drifted off (mean " + std::to_string(levelError)
                              + " Q14 of the target over the second half); " + teststream::describe(r),
                          played, ended, kHalfTheSink);
        if (fed) {
            expectDelivered(r, expected(bytes), 0x00);
        }
        EXPECT_FALSE(loggedStartingWith("   count resend ").empty());
    }
}

TEST_F(Streaming, ResendsAskedAtTheEndGoOutBeforeTheHandshake)
{
    // Every feedback request is lost, the one after the final packet too:
    // the sink asks for it again with the next packet, while the host waits
    // for that request's answer to begin the handshake.
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    s.behaviour.dropInfo = true;
    const uint64_t bytes = 48000 * 4 / 2;
    timerule::Attempts attempts("resends asked at the end");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(connect(s, bytes, 6));
        StreamReport r;
        const bool fed = playAll(attempts, r);
        EXPECT_GT(r.dropped, 0U);
        EXPECT_EQ(r.missing, 0U);
        EXPECT_EQ(r.end, testbed::StreamEnd::DISCONNECT_REQ);
        EXPECT_EQ(logged("DSICONNECT_REQ ERROR "), 0U);
        if (fed) {
            expectDelivered(r, expected(bytes), 0x00);
        }
    }
}

TEST_F(Streaming, ResendRequestBeyondTheRingEndsTheStream)
{
    // 1 ms cycles of one packet: a ring of 1024 packets.
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    s.behaviour.resendBackAfter = 300;
    s.behaviour.resendBack = 2000;
    ASSERT_NO_FATAL_FAILURE(connect(s, 0, 6));
    ASSERT_TRUE(waitFor([&] { return source->getState() == QUORVIN::SYNC_IDLE; }));
    const std::vector<std::string> lines = loggedStartingWith("   count error ");
    ASSERT_EQ(lines.size(), 1U);
    const long back = std::atol(lines[0].substr(lines[0].rfind(' ') + 1).c_str());
    EXPECT_GT(back, 2000) << lines[0];  // the packets back from the next counter
    EXPECT_TRUE(waitFor([&] { return logged("wth end") == 1; }));
}

namespace {

// One stream packet as the scripted sink received it.
struct Arrival {
    // The profile's 64 bytes; a longer payload is cut, its size kept.
    struct Payload {
        size_t size = 0;
        std::array<uint8_t, 64> bytes{};
        bool operator==(const Payload&) const = default;
    };
    static Payload payloadOf(const TIVRA::BufferCS_const& data)
    {
        Payload p;
        p.size = data.viewSize;
        std::memcpy(p.bytes.data(), data.viewData, std::min(data.viewSize, p.bytes.size()));
        return p;
    }
    uint16_t counter;
    QUORVIN::StatusID status;
    Payload payload;
};

}  // namespace

// The sink is the test itself: it answers the connect and the feedback
// requests, asks once for the resend of the last dozen packets, and checks
// the burst that serves it, packet by packet. The worker takes the request
// before one of its next bursts, and owes the packets from the counter asked
// for up to the newest it had sent by then: when the machine held the
// request up, more than a dozen, and beyond a burst's share the rest go out
// with the next bursts.
class ResendBurst : public ::testing::TestWithParam<uint16_t> {
protected:
    void TearDown() override
    {
        if (HasFailure()) {
            std::printf("%s\n", teststream::describe().c_str());
        }
        TIVRA::quorvin_log = -1;
    }
};

TEST_P(ResendBurst, ResendsGoFirstOnTopOfTheFreshPackets)
{
    const uint16_t packetCount = GetParam();
    TIVRA::Socket sink;
    TIVRA::IPAddress at = testnet::loopback();
    sink.recvSize = 4096;
    ASSERT_TRUE(sink.open(TIVRA::Socket::UDP_V6) && sink.bindV6(at));
    // This thread plays the sink and reads every packet of a stream of up
    // to 3 a millisecond: as a stand-in in the real-time class below the
    // worker's, with room for a second of them should it still be held up,
    // and with its records made beforehand.
    const int room = 4 * 1024 * 1024;
    ASSERT_EQ(setsockopt(sink.getDescriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)), 0);
    std::vector<Arrival> arrivals;
    arrivals.reserve(8192);
    std::vector<Arrival::Payload> first(65536);  // payload of each counter as first sent
    std::vector<bool> seen(65536, false);
    testlog::start(TIVRA::SYSLOG_WARNING);  // for the account of a failure
    struct Reader {
        Reader() { testbed::becomeStandinRealtime(); }
        ~Reader() { TIVRA::ThreadPriority::setPriority(self, TIVRA::ThreadPriority::PRIORITY_NORMAL); }
        const uint64_t self = TIVRA::ThreadPriority::getSelfThreadID();
    } reader;

    Source source(1'000'000'000);
    // Above 200 ms the worker keeps NOFASTFEEDBACK: no late cycle doubles a burst.
    ASSERT_TRUE(source.open(QUORVIN::Sync::CRITICAL | QUORVIN::Sync::NOFASTFEEDBACK, Clock(10 * Clock::MS), 0, "h",
                            1, -1, 0, 0));
    source.latency = 3000;
    const FormatConfigure f = make(QUORVIN::PCM16, 2, 48000);
    source.sincSupportPCM = f.value;
    ASSERT_TRUE(source.setSinkConfigure(f));
    source.sinkAddress = at;
    QUORVIN::Profile profile;
    profile.cycleTime = Clock(Clock::MS);
    profile.packetCount = packetCount;
    profile.packetBytes = profile.packetBytesMax = 64;
    profile.framesPerPacketQ14 = 16 << 14;
    profile.mode = QUORVIN::TransferVar;
    source.setConfigTransfer(profile);
    source.setupBuffer(480, 8, false, 0);
    ASSERT_TRUE(source.connect(true, -1));

    QUORVIN::Receive rx;
    TIVRA::IPAddress from;
    // The next datagram within 2 s; false on time-out.
    auto next = [&] {
        const timerule::Ns end = timerule::now() + 2'000'000'000;
        while (timerule::now() < end) {
            if (sink.wait(Clock(50 * Clock::MS)) == TIVRA::Socket::WaitReady && sink.receiveFromV6(rx, from) && rx) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(next());
    ASSERT_EQ(rx.getMessage(), QUORVIN::CONNECT_REQ);
    testbed::requireRealtimeLock("resend burst sink: takes a stream");
    ASSERT_TRUE(sink.sendToV6(QUORVIN::Send(QUORVIN::CONNECT_ANS, QUORVIN::STATUS_OK, at.getPort(), 0, 0, 0), from,
                              true));
    ASSERT_TRUE(source.connectWait());
    source.play();

    int askedFrom = -1;
    size_t served = 0;  // index of the first repeated packet
    while (served == 0) {
        ASSERT_TRUE(next()) << "no resend came";
        if (rx.getMessage() != QUORVIN::STREAM_REQ) {
            continue;
        }
        const uint16_t counter = rx.getOption0();
        ASSERT_LT(arrivals.size(), arrivals.capacity()) << "no resend came";
        arrivals.push_back({counter, rx.getStatus(), Arrival::payloadOf(rx.get_data_CS())});
        if (seen[counter]) {
            served = arrivals.size() - 1;
            break;
        }
        seen[counter] = true;
        first[counter] = arrivals.back().payload;
        if ((rx.getStatus() & QUORVIN::STATUS_INFO) != 0) {
            sink.sendToV6(QUORVIN::Send(QUORVIN::STREAM_ANS, QUORVIN::STATUS_OK, 0x2000, 0, 0, 0), from, true);
        }
        if (askedFrom < 0 && arrivals.size() >= 200 && (rx.getStatus() & QUORVIN::STATUS_CYCLE_END) != 0) {
            askedFrom = static_cast<uint16_t>(counter - 11);
            sink.sendToV6(QUORVIN::Send(QUORVIN::STREAM_ANS, QUORVIN::STATUS_OK | QUORVIN::STATUS_RESEND, 0,
                                        static_cast<uint16_t>(askedFrom), counter, 0),
                          from, true);
        }
    }
    // The rest of that burst.
    while ((arrivals.back().status & QUORVIN::STATUS_CYCLE_END) == 0) {
        ASSERT_TRUE(next()) << "the burst did not end";
        if (rx.getMessage() == QUORVIN::STREAM_REQ) {
            ASSERT_LT(arrivals.size(), arrivals.capacity()) << "the burst did not end";
            arrivals.push_back({rx.getOption0(), rx.getStatus(), Arrival::payloadOf(rx.get_data_CS())});
        }
    }
    source.close();

    // The burst begins with the resends: it follows a cycle end and starts
    // at the counter asked for. They run on in counter order, and the fresh
    // packets follow on from the newest sent before.
    ASSERT_GT(served, 0U);
    EXPECT_NE(arrivals[served - 1].status & QUORVIN::STATUS_CYCLE_END, 0);
    EXPECT_EQ(arrivals[served].counter, askedFrom);
    const uint16_t newest = arrivals[served - 1].counter;
    size_t resends = 0;
    size_t fresh = 0;
    for (size_t i = served; i < arrivals.size(); ++i) {
        const Arrival& a = arrivals[i];
        const bool isLast = i + 1 == arrivals.size();
        if (seen[a.counter]) {
            EXPECT_EQ(fresh, 0U) << "a resend after a fresh packet, counter " << a.counter;
            EXPECT_EQ(a.counter, static_cast<uint16_t>(askedFrom + resends)) << "resend order, packet " << i;
            ++resends;
            EXPECT_EQ(a.payload, first[a.counter]) << "resent counter " << a.counter;
            EXPECT_EQ(a.status & QUORVIN::STATUS_INFO, 0) << "resent counter " << a.counter;
            EXPECT_EQ(a.status & QUORVIN::STATUS_CYCLE_END, 0) << "resent counter " << a.counter;
        } else {
            ++fresh;
            EXPECT_EQ(a.counter, static_cast<uint16_t>(newest + fresh)) << "fresh counter order, packet " << i;
            EXPECT_EQ((a.status & QUORVIN::STATUS_CYCLE_END) != 0, isLast) << "fresh counter " << a.counter;
        }
    }
    // The dozen asked for at least, and packets in flight when the sink
    // asked; no more than a burst carries.
    EXPECT_GE(resends, 12U);
    EXPECT_LE(resends, QUORVIN::ResendQueue::cap(packetCount));
    if (resends < QUORVIN::ResendQueue::cap(packetCount)) {
        // All that was owed: the resends end where the fresh packets begin.
        EXPECT_EQ(static_cast<uint16_t>(askedFrom + resends), static_cast<uint16_t>(newest + 1));
    }
    EXPECT_EQ(fresh, packetCount) << "the fresh packets of the cycle, besides the " << resends << " resends";
}

INSTANTIATE_TEST_SUITE_P(Streaming, ResendBurst, ::testing::Values(1, 3));

namespace {

// The corrections the worker logged with its feedback lines, in Q14.
std::vector<int> corrections()
{
    std::vector<int> out;
    for (const std::string& line : loggedStartingWith("info rcv ")) {
        // "info rcv K" + " sV.VVVV sA.AAAA sC.CCCC" + tail: the correction
        // is characters 17..23 of the 24-character text after the kind.
        const double c = std::atof(line.substr(10, 24).substr(17, 7).c_str());
        out.push_back(static_cast<int>(c * 16384.0 + (c < 0 ? -0.5 : 0.5)));
    }
    return out;
}

}  // namespace

class Feedback : public Streaming, public ::testing::WithParamInterface<int> {};

TEST_P(Feedback, SettlesAgainstAFastOrSlowClock)
{
    // The sink plays `ppm` faster (or slower) than the nominal rate: the
    // controller has to find the correction that sends that much more (or
    // less) audio, ppm x 16384 / 10^6 in Q14 with the clock's sign (about 49
    // for 3000 ppm), and so keep the sink's level on its target. That level
    // is what tells: a controller stuck at 0 leaves it 7 % off by the second
    // half, one of half the strength (whose mean correction is still over
    // half the clock's) 4 to 5 %, where 1 % is allowed.
    //
    // How the controller did hangs on the machine: a pause of the worker of
    // 50 ms takes a sixth of the target out of the sink at once, and the
    // corrections swing after it by hundreds until the catch-up bursts have
    // refilled it (after a 219 ms pause 36 of 480 answers sat on a clamp
    // limit). So the controller's verdict is a deadline of the attempt,
    // judged by the machine's pauses over the second half of the playback.
    const int ppm = GetParam();
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    s.behaviour.ppm = ppm;
    s.behaviour.feedback = StreamBehaviour::FEEDBACK_RATE;
    // A deep sink buffer, so that a late cycle cannot run it dry unless the
    // machine holds the worker up for about half of it; the controller still
    // has to settle on the clock.
    s.behaviour.targetLevelUs = 300'000;
    s.behaviour.capacityUs = 1'000'000;
    constexpr std::chrono::milliseconds kHalfTheTarget{150};
    const uint64_t bytes = 48000 * 4 * 10;  // ten seconds
    timerule::Attempts attempts(std::string("the controller against a ") + (ppm > 0 ? "fast" : "slow") + " clock");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(connect(s, bytes, 6));
        StreamReport r;
        const bool fed = playAll(attempts, r, 30s);
        const timerule::Ns secondHalf = played + (ended - played) / 2;
        EXPECT_TRUE(r.playing);
        EXPECT_GT(r.feedbackAnswers, 500U);
        attempts.deadline(r.underruns == 0 && r.overflows == 0,
                          "the sink ran dry or over its capacity; " + teststream::describe(r), played, ended,
                          kHalfTheTarget);

        // Over the second half the corrections are mostly off the clamp
        // limits, which a pegged controller, or one swinging from limit to
        // limit, is not (the log's four decimals read 491 back as 492).
        const double wanted = ppm * 16384.0 / 1e6;
        const std::vector<int> c = corrections();
        ASSERT_GT(c.size(), 500U);
        double sum = 0;
        size_t onLimit = 0;
        for (size_t i = c.size() / 2; i < c.size(); ++i) {
            if (c[i] <= QUORVIN::FeedbackController::CORRECTION_MIN ||
                c[i] >= QUORVIN::FeedbackController::CORRECTION_MAX) {
                ++onLimit;
            }
            sum += c[i];
        }
        const size_t half = c.size() - c.size() / 2;
        // The mean has the clock's sign. Its size is no measure: the
        // correction swings by hundreds around its mean after a pause, and
        // the mean of the second half then lies anywhere from under half to
        // about twice the clock's.
        const double mean = sum / static_cast<double>(half);

        // The sink's level, as its feedback answers measured it against the
        // target: on average within 1 % over the second half of the
        // playback, where a stuck controller leaves it 5 to 10 % off.
        const double meanError = meanLevelError(r);
        const bool settled = onLimit * 2 < half && mean * wanted > 0.0 && std::abs(meanError) < 164.0;
        attempts.deadline(settled,
                          "the controller did not settle over the second half: " + std::to_string(onLimit) + " of "
                              + std::to_string(half) + " corrections on a limit, mean correction "
                              + std::to_string(mean) + " Q14 for " + std::to_string(wanted)
                              + ", mean level error " + std::to_string(meanError) + " Q14 of the target (164 allowed); "
                              + teststream::describe(r),
                          secondHalf, ended);
        if (fed) {
            expectDelivered(r, expected(bytes), 0x00);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clock, Feedback, ::testing::Values(3000, -3000));

// The first burst goes as soon as the connect is answered and the second
// half a cycle later, as the sink sees them: its stamps are on the one
// monotonic clock, taken just before it sent the answer and by the kernel
// as each packet came. The worker's schedule is fixed from its first reading
// of the clock after the answer, so no burst can come early; a worker that
// waited for a first deadline not yet come, a whole cycle or half of one,
// moves the second a whole cycle or more after the answer. The machine can
// hold that burst up as well: a second burst a whole cycle late is judged by
// the machine's pauses from the answer on.
TEST_F(Streaming, FirstBurstFollowsTheConnectAnswerAtOnce)
{
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    s.cycle = Clock(100 * Clock::MS);
    s.packetBytes = 192;
    const int64_t halfUs = 50'000;
    timerule::Attempts attempts("the first two bursts' schedule");
    while (attempts.next()) {
        ASSERT_NO_FATAL_FAILURE(connect(s, 0));
        ASSERT_TRUE(waitFor([&] { return emulator.streamReport(0)->burstLog.size() >= 2; }, 5s));
        const StreamReport r = *emulator.streamReport(0);
        const std::optional<Clock> answered = emulator.connectAnswered(0);
        ASSERT_TRUE(answered);
        auto sinceAnswerUs = [&](size_t i) {
            return (nsOf(r.burstLog[i].start) - nsOf(*answered)) / 1000;
        };
        EXPECT_EQ(r.burstLog[0].firstCounter, 0);
        EXPECT_GE(sinceAnswerUs(0), 0) << "the first burst after the answer";
        const int64_t second = sinceAnswerUs(1);
        EXPECT_GT(second, halfUs * 8 / 10) << "the second burst early";
        attempts.deadline(second < 2 * halfUs,
                          "the second burst came " + std::to_string(second) + " us after the answer, not half a cycle",
                          nsOf(*answered), nsOf(r.burstLog[1].start));
    }
}

TEST_F(Streaming, DisconnectWhilePlaying)
{
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    connect(s, 1'000'000'000, 6);  // more audio than the test plays
    source->play();
    ASSERT_TRUE(emulator.waitForStreamPackets(0, 300, 5000ms));
    source->disconnect();
    EXPECT_EQ(source->getState(), QUORVIN::SYNC_IDLE);
    ASSERT_TRUE(emulator.waitForStreamEnd(0, 5000ms));
    const StreamReport r = *emulator.streamReport(0);
    EXPECT_EQ(r.end, testbed::StreamEnd::DISCONNECT_REQ);
    EXPECT_TRUE(r.endedByDisconnect);
    EXPECT_EQ(logged("buffer Final "), 1U);
    EXPECT_EQ(logged("discone done"), 1U);
    EXPECT_EQ(logged("DSICONNECT_REQ ERROR "), 0U);
    EXPECT_EQ(logged("wth end"), 1U);
}

TEST_F(Streaming, DisconnectWhileStopped)
{
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    connect(s, 0, 6);
    ASSERT_TRUE(emulator.waitForStreamPackets(0, 100, 5000ms));
    source->disconnect();
    ASSERT_TRUE(emulator.waitForStreamEnd(0, 5000ms));
    const StreamReport r = *emulator.streamReport(0);
    EXPECT_TRUE(r.endedByDisconnect);
    EXPECT_EQ(logged("buffer disconnect "), 1U);
    EXPECT_EQ(logged("buffer Final "), 0U);
    EXPECT_EQ(logged("DSICONNECT_REQ ERROR "), 0U);
}

TEST_F(Streaming, UnansweredHandshake)
{
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    s.behaviour.disconnectAnswer = 0;
    connect(s, 0, 6);
    ASSERT_TRUE(emulator.waitForStreamPackets(0, 50, 5000ms));
    source->disconnect();
    EXPECT_EQ(logged("DSICONNECT_REQ ERROR "), 1U);
    const StreamReport r = *emulator.streamReport(0);
    EXPECT_EQ(r.disconnectRequests, 4U);
}

TEST_F(Streaming, SinkEndsTheStreamUnasked)
{
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    s.behaviour.endAfter = 200;
    connect(s, 0, 6);
    ASSERT_TRUE(waitFor([&] { return source->getState() == QUORVIN::SYNC_IDLE; }));
    EXPECT_TRUE(waitFor([&] { return logged("wth end") == 1; }));
    EXPECT_EQ(logged("DSICONNECT_ANS "), 1U);
    EXPECT_EQ(emulator.streamReport(0)->disconnectRequests, 0U);  // no handshake
}

TEST_F(Streaming, SilentSinkTimesOut)
{
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    s.behaviour.silentAfter = 50;
    connect(s, 0, 6);
    // rxTimeout: 1 s, as 8 x the 10 ms info cycle is shorter.
    ASSERT_TRUE(waitFor([&] { return source->getState() == QUORVIN::SYNC_IDLE; }, 5s));
    EXPECT_EQ(loggedStartingWith("   timeout ").size(), 1U);
}

TEST_F(Streaming, CloseDuringAWaitEndsTheWorker)
{
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    s.cycle = Clock(20 * Clock::MS);  // long waits between bursts
    connect(s, 0, 6);
    ASSERT_TRUE(emulator.waitForStreamPackets(0, 10, 5000ms));
    // The worker ends on the closed socket within its wait, not by the 1 s
    // without answers: no time-out line, and one line of the failed socket
    // call. Close also joins the log relay, whose idle class a loaded
    // machine can hold up for seconds.
    std::thread closing([&] { source->close(); });
    const bool ended = waitFor([&] { return source->getState() == QUORVIN::SYNC_IDLE; }, 10s);
    closing.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(loggedStartingWith("   timeout ").empty());
    EXPECT_EQ(logged("wth end"), 1U);
    EXPECT_EQ(loggedStartingWith("wth udp send error ").size() + logged("udp rcv error "), 1U);
    EXPECT_EQ(emulator.streamReport(0)->disconnectRequests, 0U);  // no handshake
}

TEST_F(Streaming, PhaseReportMidStreamSwitchesTheRoutine)
{
    StreamSetup s;
    s.host = make(QUORVIN::DSD1_LSB_LITTLE, 2, 2822400);
    s.pcmMask = 0;
    s.lsbMask = 0;
    s.msbMask = dsdMask(0x200000 | 0x400000);  // msb-first, little-endian only
    connect(s, 0, 6);
    EXPECT_EQ(source->getCopyRoutine(), &QUORVIN::Sync::memcpySyncBitSwap32);
    StreamBehaviour b = emulator.streamBehaviour(0);
    b.streamPhase = QUORVIN::STATUS_PHASE_VALID;
    emulator.setStreamBehaviour(0, b);
    EXPECT_TRUE(waitFor([&] { return source->getCopyRoutine() == &QUORVIN::Sync::memcpySyncBitSwap32AntiPhase; }));
    EXPECT_TRUE(waitFor([&] { return logged("Play Phase Invert") == 1; }));
}

namespace {

struct AllocationCase {
    const char* name;
    uint16_t mtu;
    uint32_t packetBytes;
    double loss;
};

}  // namespace

class NoAllocation : public Streaming, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(NoAllocation, PerPacketInSteadyState)
{
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    s.mtu = GetParam().mtu;
    s.packetBytes = GetParam().packetBytes;
    s.behaviour.dropShare = GetParam().loss;
    connect(s, 1'000'000'000, -1);  // logging off, as in a quiet daemon
    if (s.mtu != 0) {
        // Every packet as large as the sink allows, a multiple of 8: a
        // resend's two added bytes then need storage beyond the payload's
        // rounding.
        ASSERT_EQ(source->getMaxPacketSize(), 192U);
    }
    source->play();
    ASSERT_TRUE(waitFor([&] { return source->workerThread.load() != 0; }));
    ASSERT_TRUE(emulator.waitForStreamPackets(0, 300, 5000ms));  // past the warm-up
    testalloc::watchThread(source->workerThread.load());
    const StreamReport before = *emulator.streamReport(0);
    // A thousand packets watched, however long the machine takes for them.
    const bool watched = emulator.waitForStreamPackets(0, before.arrived + 1000, 20s);
    const StreamReport after = *emulator.streamReport(0);
    const uint64_t allocations = testalloc::watchedAllocations();  // the next call clears the count
    testalloc::watchThread(0);
    const uint64_t packets = after.arrived - before.arrived;
    ASSERT_TRUE(watched) << packets << " packets";
    if (GetParam().loss > 0) {
        EXPECT_GT(after.filled - before.filled, 10U);  // resends went out while watched
    }
    EXPECT_EQ(allocations, 0U) << "over " << packets << " packets";
    source->stop();
    source->disconnect();
}

INSTANTIATE_TEST_SUITE_P(Streaming, NoAllocation,
                         ::testing::Values(AllocationCase{"NoLoss", 0, 0, 0.0},
                                           AllocationCase{"LossWithFullPacketsOf192Bytes", 256, 192, 0.05}),
                         [](const ::testing::TestParamInfo<AllocationCase>& info) { return info.param.name; });

// The log relay asks the target's fixed port 19642, which parallel tests
// cannot share: it runs in a network namespace of its own, in a child.
namespace {

// Runs in the death-test child: exit 0 when every check held. _Exit skips
// the exit handlers, which must not run under threads still streaming.
[[noreturn]] void relayAtInfoLevel()
{
    if (!testnet::enterFreshNetwork()) {
        std::_Exit(3);
    }

    captureLog(6);
    testbed::TargetConfig config = testbed::TargetConfig::withSinks(1);
    config.logPort = 19642;
    config.logLines = {"first line", "second line", ""};
    config.logDropLine = "dropped line";
    testbed::TargetEmulator emulator;
    if (!emulator.start(config)) {
        std::_Exit(5);
    }
    Source stream(0);
    stream.setAnswerWait(timerule::patient());
    if (!stream.open(1, Clock(10 * Clock::MS), 0, "VUVO VAZA", ~0UL, -1, 0, 0)
        || !stream.setSink(emulator.sinkAddress(0), Clock(200 * Clock::MS), false)
        || !stream.setSinkConfigure(make(QUORVIN::PCM16, 2, 48000))
        || !stream.configTransferFix(Clock(Clock::MS), 0)) {
        std::_Exit(6);
    }
    stream.setupBuffer(480, 8, false, 0);
    if (!stream.connect(true, -1)) {
        std::_Exit(7);
    }
    stream.connectWait();
    if (!waitFor([] {
            return logged("Target: first line") == 1 && logged("Target: second line") == 1 && logged("Target: ") == 1;
        })) {
        std::_Exit(8);
    }
    if (logged("Target: dropped line") != 0) {
        std::_Exit(9);
    }
    const std::vector<testbed::Request> asked = emulator.logRequests();
    if (asked.empty() || asked[0].message != QUORVIN::DEBUG_REQ || asked[0].option0 != 1) {
        std::_Exit(10);
    }
    // An unasked line from anywhere reaches the log too.
    emulator.sendDebugLine("unasked line");
    if (!waitFor([] { return logged("Target: unasked line") >= 1; })) {
        std::_Exit(11);
    }
    // Close ends the relay at the end of its 100 ms wait; the relay is in
    // the idle class, which a loaded machine can keep from running for
    // seconds, so only an end that never comes is taken for a failure.
    const timerule::Ns start = timerule::now();
    stream.close();
    if (timerule::ms(timerule::now() - start) > 30'000) {
        std::_Exit(12);
    }
    emulator.stop();
    std::_Exit(0);
}

}  // namespace

TEST(StreamLogRelay, ForwardsTargetLinesAtInfoLevel)
{
    EXPECT_EXIT(relayAtInfoLevel(), ::testing::ExitedWithCode(0), "");
}

namespace {

// Runs in the death-test child: exit 0 when every check held. _Exit skips
// the exit handlers, which must not run under threads still streaming.
[[noreturn]] void noRelayBelowInfo()
{
    if (!testnet::enterFreshNetwork()) {
        std::_Exit(3);
    }
    captureLog(5);
    testbed::TargetConfig config = testbed::TargetConfig::withSinks(1);
    config.logPort = 19642;
    config.logLines = {"a line"};
    testbed::TargetEmulator emulator;
    Source stream(0);
    stream.setAnswerWait(timerule::patient());
    if (!emulator.start(config) || !stream.open(1, Clock(10 * Clock::MS), 0, "h", 1, -1, 0, 0)
        || !stream.setSink(emulator.sinkAddress(0), Clock(200 * Clock::MS), false)
        || !stream.setSinkConfigure(make(QUORVIN::PCM16, 2, 48000))
        || !stream.configTransferFix(Clock(Clock::MS), 0)) {
        std::_Exit(5);
    }
    stream.setupBuffer(480, 8, false, 0);
    if (!stream.connect(true, -1)) {
        std::_Exit(6);
    }
    stream.connectWait();
    // A third of a second of streaming: time for a relay to have asked.
    if (!emulator.waitForStreamPackets(0, 300, 10s)) {
        std::_Exit(8);
    }
    stream.close();
    std::_Exit(emulator.logRequests().empty() ? 0 : 7);
}

}  // namespace

TEST(StreamLogRelay, NoRelayBelowInfoLevel)
{
    EXPECT_EXIT(noRelayBelowInfo(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Streaming, SendStatisticsBlocksAtInfoLevel)
{
    // The statistics go out as raw log lines, zero bytes included, so they
    // are read from the log's datagrams rather than from the console copy.
    TIVRA::Socket receiver;
    TIVRA::IPAddress at = testnet::loopback();
    ASSERT_TRUE(receiver.open(TIVRA::Socket::UDP_V6) && receiver.bindV6(at));
    receiver.recvSize = 4096;
    StreamSetup s;
    s.host = make(QUORVIN::PCM16, 2, 48000);
    TIVRA::SysLog::initialize(16, false, at.getPort());
    connect(s, 0, 6, true);
    std::vector<TIVRA::Buffer> blocks;
    const timerule::Ns end = timerule::now() + 5'000'000'000;
    while (blocks.size() < 3 && timerule::now() < end) {
        if (receiver.wait(Clock(100 * Clock::MS)) != TIVRA::Socket::WaitReady) {
            continue;
        }
        TIVRA::Buffer line;
        TIVRA::IPAddress from;
        ASSERT_TRUE(receiver.receiveFromV6(line, from));
        if (line.size() == 31 + 1412 && line[31 + 3] == 0x01) {
            blocks.push_back(line);
        }
    }
    source->close();
    TIVRA::SysLog::finalize();  // the datagram sender made here
    captureLog(-1);             // the capturing sender again, for the tests after this one
    ASSERT_EQ(blocks.size(), 3U);
    for (const TIVRA::Buffer& line : blocks) {
        const uint8_t* b = line.data() + 31;
        EXPECT_EQ(b[0], 0);
        EXPECT_EQ(b[1], 0);
        const unsigned n = b[2];
        ASSERT_GE(n, 1U);
        ASSERT_LE(n, 176U);
        // The times are the low 32 bits of the monotonic clock's
        // microseconds, which wrap every 71 minutes: they are compared as
        // distances from the block's first, as the worker does.
        uint32_t first = 0;
        std::memcpy(&first, b + 4, 4);
        uint32_t previous = 0;
        for (unsigned i = 0; i < 176; ++i) {
            uint32_t t, bytes;
            std::memcpy(&t, b + 4 + 8 * i, 4);
            std::memcpy(&bytes, b + 8 + 8 * i, 4);
            if (i >= n) {
                EXPECT_EQ(t, 0U);
                EXPECT_EQ(bytes, 0U);
                continue;
            }
            // 48 frames of 4 bytes: 192 payload + 16 header bytes, plus 74.
            EXPECT_EQ(bytes, 192U + 16U + 74U) << i;
            EXPECT_GE(t - first, previous) << i;  // in the order sent
            previous = t - first;
            // The block goes out at 176 records or with the first record
            // past 49,999 us, so only the last may lie beyond.
            if (i + 1 < n) {
                EXPECT_LE(t - first, 49'999U) << i;
            } else if (n < 176) {
                EXPECT_GT(t - first, 49'999U) << i;
            }
        }
    }
}

TEST_F(Streaming, ProfilesOutsideTheRingAreRefusedBeforeStreaming)
{
    captureLog(6);
    testbed::TargetConfig config = testbed::TargetConfig::withSinks(1);
    ASSERT_TRUE(emulator.start(config));
    source = std::make_unique<Source>(0);
    ASSERT_TRUE(source->open(QUORVIN::Sync::CRITICAL, Clock(10 * Clock::MS), 0, "h", 1, -1, 0, 0));
    source->setAnswerWait(timerule::patient());
    ASSERT_TRUE(source->setSink(emulator.sinkAddress(0), Clock(0), false));
    ASSERT_TRUE(source->setSinkConfigure(make(QUORVIN::PCM16, 2, 48000)));
    struct Case {
        uint64_t cycle;
        uint16_t packets;
    };
    for (const Case& c : {Case{0, 1}, Case{999'999, 1}, Case{100 * Clock::US, 4}}) {
        QUORVIN::Profile p;
        p.cycleTime = Clock(c.cycle);
        p.packetCount = c.packets;
        p.framesPerPacketQ14 = 48 << 14;
        source->setConfigTransfer(p);
        source->setupBuffer(480, 8, false, 0);
        ASSERT_TRUE(source->connect(true, -1));
        const timerule::Ns start = timerule::now();
        source->connectWait();  // woken at once, not after its 50 s
        EXPECT_LT(timerule::ms(timerule::now() - start), 5000);
        EXPECT_EQ(source->getState(), QUORVIN::SYNC_IDLE);
    }
    EXPECT_EQ(logged("wth profile invalid"), 3U);
    EXPECT_EQ(emulator.streamCount(0), 0U);  // no connect request went out
}
