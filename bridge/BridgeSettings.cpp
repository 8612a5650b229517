#include "bridge/BridgeSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "foundation/FileBuffer.h"
#include "foundation/SysLog.h"

namespace {

// Far beyond any CPU number, and small enough that b - first + 1 cannot
// overflow for any first a caller holds.
constexpr int64_t CPU_NUMBER_CAP = int64_t{1} << 40;

std::string trimBlanks(const std::string& text)
{
    const size_t from = text.find_first_not_of(' ');
    if (from == std::string::npos) {
        return std::string();
    }
    return text.substr(from, text.find_last_not_of(' ') - from + 1);
}

enum class CpuPart { Counts, Ignored, Garbage };

// A part counts when it is exactly "0" or a positive number; an empty part
// or another spelling of zero ("00") does not. Numbers beyond any CPU are
// capped, to be refused or cut against the machine afterwards.
CpuPart cpuPart(const std::string& text, int64_t& value)
{
    const std::string part = trimBlanks(text);
    if (part.empty()) {
        return CpuPart::Ignored;
    }
    if (part == "0") {
        value = 0;
        return CpuPart::Counts;
    }
    if (part.find_first_not_of("0123456789") != std::string::npos) {
        return CpuPart::Garbage;
    }
    value = settingNumber(part, 0, CPU_NUMBER_CAP).value_or(CPU_NUMBER_CAP);
    return value > 0 ? CpuPart::Counts : CpuPart::Ignored;
}

void takeCount(const TIVRA::FileInf& settings, const char* key, uint32_t& field)
{
    const std::string text = settings.get(key);
    if (text.empty()) {
        return;
    }
    if (const auto n = settingNumber(text, 1, std::numeric_limits<int32_t>::max())) {
        field = static_cast<uint32_t>(*n);
    } else {
        TIVRA::SYSLOG_WARNING << "Setting: " << key << " refused : " << text;
    }
}

}  // namespace

std::optional<int64_t> settingNumber(const std::string& text, int64_t least, int64_t most)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    // The magnitude, unsigned; one more on the negative side.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

CardLimits readCardLimits(const TIVRA::FileInf& settings)
{
    CardLimits limits;
    takeCount(settings, "periodMin", limits.periodMin);
    takeCount(settings, "periodSizeMax", limits.periodSizeMax);
    takeCount(settings, "periodMax", limits.periodMax);
    takeCount(settings, "periodSizeMin", limits.periodSizeMin);

    const uint64_t ring = QUORVIN::bridgeRingBytes(limits.periodMax, limits.periodSizeMax);
    const uint64_t mapping = QUORVIN::bridgeMappingBytes(limits.periodMax, limits.periodSizeMax);
    // The create request carries the ring size and ring positions travel in
    // 32-bit header fields: keep the mapping within a signed 32-bit size.
    if (mapping > (uint64_t{1} << 31)) {
        TIVRA::SYSLOG_WARNING << "Setting: period limits refused, mapping too large : " << mapping;
        limits = CardLimits();
    } else if (ring % QUORVIN::BRIDGE_HEADER_ALIGN != 0) {
        TIVRA::SYSLOG_WARNING << "Setting: period limits refused, ring not a multiple of 8 : " << ring;
        limits = CardLimits();
    }
    // Taken as read, but no period can lie between them, so every stream
    // the card asks for is refused: say why once, here.
    if (limits.periodSizeMin > limits.periodSizeMax) {
        TIVRA::SYSLOG_WARNING << "Setting: period limits unusable, periodSizeMin above periodSizeMax : "
                              << limits.periodSizeMin << " > " << limits.periodSizeMax;
    }
    if (limits.periodMin > limits.periodMax) {
        TIVRA::SYSLOG_WARNING << "Setting: period limits unusable, periodMin above periodMax : " << limits.periodMin
                              << " > " << limits.periodMax;
    }

    TIVRA::SYSLOG_NOTICE << "Setting: periodSizeMin  : " << limits.periodSizeMin;
    TIVRA::SYSLOG_NOTICE << "Setting: periodSizeMax  : " << limits.periodSizeMax;
    TIVRA::SYSLOG_NOTICE << "Setting: periodMin      : " << limits.periodMin;
    TIVRA::SYSLOG_NOTICE << "Setting: periodMax      : " << limits.periodMax;
    return limits;
}

bool parseCpuRange(const std::string& text, int32_t& first, int32_t& count, int64_t cpuCount, const char* key)
{
    int64_t f = first;
    int64_t c = count;
    bool changed = false;
    const size_t dash = text.find('-');
    // Both parts are looked at before either is taken: a range with garbage
    // in it is refused whole.
    int64_t low = 0;
    int64_t high = 0;
    const CpuPart lowPart = cpuPart(dash == std::string::npos ? text : text.substr(0, dash), low);
    const CpuPart highPart = dash == std::string::npos ? CpuPart::Ignored : cpuPart(text.substr(dash + 1), high);
    if (lowPart == CpuPart::Garbage || highPart == CpuPart::Garbage) {
        TIVRA::SYSLOG_WARNING << "Setting: " << key << " refused : " << text;
        return false;
    }
    if (dash == std::string::npos) {
        if (lowPart == CpuPart::Counts) {
            f = low;
            c = 1;
            changed = true;
        }
    } else {
        if (lowPart == CpuPart::Counts) {
            f = low;
            changed = true;
        }
        if (highPart == CpuPart::Counts) {
            c = high - f + 1;
            changed = true;
        }
    }
    if (!changed) {
        return true;
    }

    const int64_t cpus = cpuCount > 0 ? cpuCount : int64_t{std::numeric_limits<int32_t>::max()} + 1;
    if (f >= cpus) {
        TIVRA::SYSLOG_WARNING << "Setting: " << key << " refused, no such CPU : " << text;
        return false;
    }
    // An unset first (-1) still must not count more CPUs than there are.
    const int64_t room = cpus - std::max<int64_t>(f, 0);
    bool whole = true;
    if (c > room) {
        c = room;
        whole = false;
    }
    first = static_cast<int32_t>(f);
    count = static_cast<int32_t>(c);
    if (!whole) {
        TIVRA::SYSLOG_WARNING << "Setting: " << key << " clamped : " << text << " -> " << first << "," << count;
    }
    return whole;
}

bool parseCpuRange(const std::string& text, int32_t& first, int32_t& count)
{
    return parseCpuRange(text, first, count, machineCpuCount());
}

int64_t machineCpuCount()
{
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    if (configured > 0) {
        return configured;
    }
    return std::thread::hardware_concurrency();
}

void readCpuSettings(const TIVRA::FileInf& settings, OccupiedCPU& cpu, int64_t cpuCount)
{
    parseCpuRange(settings.get("CpuSend"), cpu.InfCpuSend, cpu.InfRengSend, cpuCount, "CpuSend");
    parseCpuRange(settings.get("CpuOther"), cpu.InfCpuOther, cpu.InfRengOther, cpuCount, "CpuOther");
    cpu.resetUserCpu();
    TIVRA::SYSLOG_NOTICE << "Setting: InfCpuSend      : " << cpu.InfCpuSend;
    TIVRA::SYSLOG_NOTICE << "Setting: InfRengSend     : " << cpu.InfRengSend;
    TIVRA::SYSLOG_NOTICE << "Setting: InfCpuOther     : " << cpu.InfCpuOther;
    TIVRA::SYSLOG_NOTICE << "Setting: InfRengOther    : " << cpu.InfRengOther;
}

void readCpuSettings(const TIVRA::FileInf& settings, OccupiedCPU& cpu)
{
    readCpuSettings(settings, cpu, machineCpuCount());
}

std::string settingsFileProblem(const std::string& path)
{
    // As the store opens it, so that a FIFO without a writer does not hang.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::strerror(errno);
    }
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (statted && S_ISDIR(st.st_mode)) {
        return std::strerror(EISDIR);
    }
    if (statted && !S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    TIVRA::FileBuffer bytes;
    if (!bytes.load(path)) {
        return "cannot be read";
    }
    return "holds a control character";
}
