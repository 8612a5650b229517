// Card logic (see SyncMem.h).
#include "bridge/SyncMem.h"

#include <cstring>

#include "bridge/CardOffer.h"
#include "foundation/SysLog.h"

using namespace QUORVIN;
using TIVRA::Clock;

namespace {

// Cycle times above this make startStream drop NOSLEEP4CORE and NOSLEEPFORCE from the work mode.
constexpr Clock ONE_SECOND_LESS_1PS{999999999};
// The debug dump of a slot is cut to this many characters.
constexpr size_t DUMP_CHARACTERS = 767;

// The states in which a stream is held to exist; in any other state, work may start a new one.
bool streamActive(int32_t state)
{
    return state == SYNC_CONNECTING || state == SYNC_CONNECTED || state == SYNC_DISCONNECTING;
}

}  // namespace

SyncMem::SyncMem() : control(Control::Setting{"Alsa Host Control", ~uint64_t{0}}) {}

SyncMem::~SyncMem()
{
    // The stream's threads call this object's hooks: end them before the
    // parts they use go.
    SyncBuffer::close();
    // Runs after SyncBuffer::close, so the send CPU goes back to the pool only once the stream's
    // threads have ended.
    releaseCpu();
}

// cpuSend == -1 means none is held, which makes a second call do nothing; without a pool the
// number is simply dropped.
void SyncMem::releaseCpu()
{
    if (cpuSend != -1) {
        if (occupiedCpu != nullptr) {
            occupiedCpu->releaseCpuSend(cpuSend);
        }
        cpuSend = -1;
    }
}

// An empty chain skips the control channel. A control open or connect failure returns false before
// the sink is set at all.
bool SyncMem::setSink(TIVRA::IPAddress sinkAddress, const Find::StatusSort& chain, Clock timeout, bool probe)
{
    for (const Find::StatusSortSt& entry : chain) {
        TIVRA::SYSLOG_INFO << "Status : " << entry.peerName;
    }
    if (!chain.empty()) {
        if (!control.open()) {
            TIVRA::SYSLOG_ERR << "control open error";
            return false;
        }
        if (!control.connect(chain)) {
            TIVRA::SYSLOG_ERR << "control connect error";
            return false;
        }
    }
    return Sync::setSink(sinkAddress, timeout, probe);
}

void SyncMem::openMem(uint8_t* mapping, const std::string& targetName, const std::string& sinkName)
{
    ring = mapping;
    // The header lies right after a ring of bridgeRingBytes(periodMax, periodSizeMax) bytes, the
    // size build creates the card with, so these limits must equal the ones used then.
    header = reinterpret_cast<BridgeMemHeader*>(mapping + bridgeRingBytes(periodMax, periodSizeMax));
    // Names are zeroed, then copied to at most size - 1 bytes, so each stays NUL-terminated and a
    // longer name is cut.
    std::memset(header->name1, 0, sizeof header->name1);
    std::memset(header->name2, 0, sizeof header->name2);
    std::memcpy(header->name1, targetName.data(), std::min(targetName.size(), sizeof header->name1 - 1));
    std::memcpy(header->name2, sinkName.data(), std::min(sinkName.size(), sizeof header->name2 - 1));
    storeField(header->formatMask, cardFormatMask(sincSupportPCM, sincSupportDSDlsb, sincSupportDSDmsb));
    storeField(header->rateMask, cardRateMask(sincSupportPCM, sincSupportDSDlsb, sincSupportDSDmsb));
    storeField(header->channelMask, cardChannelMask(sincSupportPCM, sincSupportDSDlsb, sincSupportDSDmsb));
    storeField(header->periodSizeMin, periodSizeMin);
    storeField(header->periodSizeMax, periodSizeMax);
    storeField(header->periodMin, periodMin);
    storeField(header->periodMax, periodMax);
    // An unreadable sink volume is published as 0, the card's "none".
    short volume = 0;
    if (control.getVolume(volume)) {
        volumeShown = sinkToCardVolume(volume);
        TIVRA::SYSLOG_INFO << "Volume Add : " << volume << " " << volumeShown;
    } else {
        volumeShown = 0;
    }
    storeField(header->volume, volumeShown);
    // The OPEN status is stored last, after the offer, limits and volume are already in place.
    bridgeStatus = QUORVIN_BR_STATUS_OPEN;
    statusUpdate();
}

void SyncMem::statusUpdate()
{
    // Writes and wakes only on a change, so repeated calls with one status do nothing; close sets
    // bridgeStatusShown itself for the same reason.
    if (bridgeStatus != bridgeStatusShown) {
        bridgeStatusShown = bridgeStatus;
        storeField(header->hostStatus, bridgeStatus);
        wakeup();
    }
}

// Adds ERROR and CONNECTED to whatever bits are set; work resets the status to OPEN on its next
// turn while no stream is active.
void SyncMem::setErrorStatus()
{
    bridgeStatus |= QUORVIN_BR_STATUS_ERROR | QUORVIN_BR_STATUS_CONNECTED;
    statusUpdate();
}

bool SyncMem::isMemStatusOpen() const
{
    // False before openMem has set the header.
    return header != nullptr && (loadField(header->driverRequest) & QUORVIN_BR_REQUEST_INUSE) != 0;
}

// Picks up a volume the application wrote, sets the sink, reads it back and writes the sink's
// actual level to the card. Example: 5001 sets -3000; a sink that settles on -3010 reads back as
// 4984, replacing 5001.
void SyncMem::volumeStep()
{
    const int32_t v = loadField(header->volume);
    if (v == volumeShown) {
        return;
    }
    // Recorded before the early returns, so a value whose read-back fails is not sent again until
    // the card's value changes.
    volumeShown = v;
    // 0 is "no volume reported", not -60 dB.
    if (v == 0) {
        return;
    }
    control.setVolume(cardToSinkVolume(v));
    short r = 0;
    if (!control.getVolume(r)) {
        return;
    }
    const int32_t card = sinkToCardVolume(r);
    // From the value read: a change the application made meanwhile stays,
    // and goes to the sink on the next turn.
    int32_t expected = v;
    if (exchangeField(header->volume, expected, card)) {
        volumeShown = card;
        TIVRA::SYSLOG_INFO << "Volume Update : " << r << " " << card;
    }
}

// One turn of the card, false only when the link failed. With a stream up, it follows the RUN bit
// to play or stop and tears the stream down when STREAM is cleared. With none, it resets the
// status to OPEN and starts a stream when STREAM is set.
bool SyncMem::work()
{
    if (linkFailed()) {
        return false;
    }
    if (streamActive(syncState.load())) {
        const uint32_t request = loadField(header->driverRequest);
        const bool run = (request & QUORVIN_BR_REQUEST_RUN) != 0;
        if (!run && playing.load()) {
            bridgeStatus &= ~uint32_t{QUORVIN_BR_STATUS_PLAYING};
            statusUpdate();
            SyncBuffer::stop();
        } else if (run && !playing.load()) {
            bridgeStatus |= QUORVIN_BR_STATUS_PLAYING;
            statusUpdate();
            SyncBuffer::play();
        }
        // driverRequest is read again here, so a STREAM clear written since the RUN check is seen
        // on this turn.
        if ((loadField(header->driverRequest) & QUORVIN_BR_REQUEST_STREAM) == 0) {
            SyncBuffer::disconnect();
            bridgeStatus = QUORVIN_BR_STATUS_OPEN;
            statusUpdate();
            releaseCpu();
        }
        volumeStep();
        return true;
    }
    bridgeStatus = QUORVIN_BR_STATUS_OPEN;
    statusUpdate();
    // While STREAM stays set and no stream is active, each turn tries startStream again.
    if ((loadField(header->driverRequest) & QUORVIN_BR_REQUEST_STREAM) == 0) {
        volumeStep();
        return true;
    }
    return startStream();
}

bool SyncMem::startStream()
{
    // One snapshot of what the driver wrote decides this start.
    const uint64_t chosenFormat = loadField(header->chosenFormat);
    const uint64_t chosenRate = loadField(header->chosenRate);
    const uint64_t chosenChannels = loadField(header->chosenChannels);
    const uint32_t ringBytes = loadField(header->ringBytes);
    const uint32_t periodCount = loadField(header->periodCount);
    // A choice that decodes or fits badly keeps the card (true, with error status); failures from
    // the sink configuration on return false.
    const FormatConfigure format = decodeCardFormat(chosenFormat, chosenRate, chosenChannels);
    TIVRA::SYSLOG_INFO << "connect";
    CardRing shape;
    if (!format.isValid()
        || !checkCardRing(ringBytes, periodCount, cardLimits(), format.getWid() * format.getChannel(), shape)) {
        setErrorStatus();
        volumeStep();
        return true;
    }
    TIVRA::SYSLOG_INFO << "valid format";
    // The previous stream's buffer worker, if that stream ended on its own,
    // may still be in its fill hook, reading the ring and the read offset.
    joinEndedWorker();
    // The ring restarts at offset 0, filled with the format's mute byte, so periods sent before
    // the driver writes are silence.
    ringReadOffset = 0;
    storeField(header->hostReadPos, uint32_t{0});
    std::memset(ring, format.getMuteByte(), shape.ringBytes);
    notify();
    if (!is_active() || !setSinkConfigure(format)) {
        setErrorStatus();
        return false;
    }
    // The profile picks the transfer: a limit time wins, then random, then variable, else
    // configTransferFix.
    const AlsaProfile& p = alsaProfile;
    if (p.InfTargetProfileLimitTime.picoseconds != 0) {
        TIVRA::SYSLOG_NOTICE << "configTransfer profile";
        configTransferAuto(p.InfTargetProfileLimitTime, Clock(0), p.InfCycleTime);
        if (getCycleTime().Comp(ONE_SECOND_LESS_1PS) > 0) {
            changeWorkMode(getWorkMode() & ~uint32_t{NOSLEEP4CORE | NOSLEEPFORCE});
        }
    } else if (p.InfFlexRandom) {
        TIVRA::SYSLOG_NOTICE << "configTransfer Random " << wholeMicroseconds(p.InfCycleTime) << " - "
                             << wholeMicroseconds(p.InfCycleMinTime);
        if (!configTransferRandom(p.InfCycleMinTime, p.InfCycleTime, 0)) {
            TIVRA::SYSLOG_ERR << "error configTransfer Random";
            return false;
        }
    } else if (p.InfFlexVar) {
        TIVRA::SYSLOG_NOTICE << "configTransfer Var " << wholeMicroseconds(p.InfCycleTime);
        if (!configTransferVar(p.InfCycleTime, 0)) {
            TIVRA::SYSLOG_ERR << "error configTransfer Var";
            return false;
        }
    } else {
        TIVRA::SYSLOG_NOTICE << "configTransfer Fix " << wholeMicroseconds(p.InfCycleTime);
        if (!configTransferFix(p.InfCycleTime, 0)) {
            TIVRA::SYSLOG_ERR << "error configTransfer Fix";
            return false;
        }
    }
    // Frame size as hostConfig holds it once the sink is configured; it sizes the buffer below.
    const unsigned frameBytes = hostConfig.getWid() * hostConfig.getChannel();
    if (TIVRA::quorvin_log >= TIVRA::SYSLOG_NOTICE) {
        const std::string line =
            cardStartLine(getCycleTime(), getCycleSize(), getMinCycleTime(), getMode(), shape, frameBytes);
        TIVRA::SYSLOG_NOTICE << line.c_str();
    }
    if (TIVRA::quorvin_log == TIVRA::SYSLOG_DEBUG) {
        // Dumps only the first slot of this stream.
        dumpCount.store(1);
    }
    // Stored in atomics for notifyStreamDone, which reads them from the stream's own thread.
    streamRingBytes.store(shape.ringBytes);
    streamPeriodBytes.store(shape.periodBytes);
    // Frames per period, e.g. 4096 / 8 = 512; the zero test keeps the division defined.
    setupBuffer(frameBytes == 0 ? 0 : shape.periodBytes / frameBytes, 8, false, 0);
    if (!connectPrepare()) {
        setErrorStatus();
        return false;
    }
    if (occupiedCpu != nullptr) {
        // Any CPU still held from an earlier stream goes back before a new one is committed.
        releaseCpu();
        cpuSend = occupiedCpu->commitCpuSend();
    }
    if (!SyncBuffer::connect(true, cpuSend)) {
        setErrorStatus();
        return false;
    }
    // CONNECTED is set only when the wait succeeds and the state is still one of the active ones.
    if (connectWait() && streamActive(syncState.load())) {
        bridgeStatus |= QUORVIN_BR_STATUS_CONNECTED;
        statusUpdate();
        TIVRA::SYSLOG_INFO << "connect DONE";
        volumeStep();
        return true;
    }
    setErrorStatus();
    return false;
}

// Fills each slot with the next period of the ring, wrapping at its end. Example: 16384 bytes in
// 4096-byte periods gives offsets 0, 4096, 8192 and 12288, then 0 again. With RUN cleared, the
// slot is left empty instead.
void SyncMem::notifyStreamDone(TIVRA::Buffer& slot, bool /*firstAfterCycle*/)
{
    if ((loadField(header->driverRequest) & QUORVIN_BR_REQUEST_RUN) == 0) {
        slot.resize(0);
        return;
    }
    const uint64_t ringBytes = streamRingBytes.load();
    const uint64_t left = ringBytes - ringReadOffset;
    const uint64_t n = std::min<uint64_t>(streamPeriodBytes.load(), left);
    slot.resize(n);
    std::memcpy(slot.data(), ring + ringReadOffset, n);
    ringReadOffset += n;
    if (ringReadOffset >= ringBytes) {
        ringReadOffset = 0;
    }
    // Published after the advance, so hostReadPos names the next byte the host will read.
    storeField(header->hostReadPos, static_cast<uint32_t>(ringReadOffset));
    notify();
    if (dumpCount.load() > 0) {
        dumpCount.fetch_sub(1);
        std::string text = TIVRA::BufferCS_const{slot.data(), slot.size()}.dump();
        if (text.size() > DUMP_CHARACTERS) {
            text.resize(DUMP_CHARACTERS);
        }
        TIVRA::SYSLOG_DEBUG << "DUMP:" << text;
    }
}

void SyncMem::close()
{
    SyncBuffer::close();
    // Both are set to CLOSED so a later statusUpdate with no change writes nothing; the header, if
    // set, is written directly.
    bridgeStatus = QUORVIN_BR_STATUS_CLOSED;
    bridgeStatusShown = QUORVIN_BR_STATUS_CLOSED;
    if (header != nullptr) {
        storeField(header->hostStatus, uint32_t{QUORVIN_BR_STATUS_CLOSED});
    }
    releaseCpu();
    wakeup();
}

