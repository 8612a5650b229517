// info-probe: the multi-part information read against a target that
// announces 65535 parts of 60000 bytes each (about 3.9 GB) and answers every
// one of them: what the read gives, how long it takes and what the process
// held at its most. Host and target on ::1 in this process; a figure, not
// a verdict.
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "discovery/Find.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "foundation/SysLog.h"
#include "protocol/Message.h"

namespace {

// ru_maxrss is the peak resident set in KiB on Linux, not the current size, so the after minus
// before figure is how far the peak grew during the read.
long maxResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv)
{
    // Optional arguments: part count and part size. std::stoul throws on text that is not a
    // number.
    const unsigned parts = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 65535;
    const size_t partBytes = argc > 2 ? std::stoul(argv[2]) : 60000;
    TIVRA::quorvin_log = 4;
    TIVRA::Socket target;
    TIVRA::IPAddress address;
    // Sets the address's last byte to 1 to make ::1, the loopback the target binds on.
    address.addr[15] = 1;
    if (!target.open(TIVRA::Socket::UDP_V6) || !target.bindV6(address)) {
        std::fprintf(stderr, "info-probe: cannot bind on ::1\n");
        return 1;
    }
    address.ifindex = 0;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> answered{0};
    // Answers every request with the same full part, echoing the request's two options and
    // announcing `parts` as the count, cut to 16 bits. The 20 ms poll lets the thread see `stop`
    // between requests.
    std::thread answerer([&] {
        const std::string text(partBytes, 'x');
        QUORVIN::Receive request;
        TIVRA::IPAddress from;
        while (!stop) {
            pollfd p{target.getDescriptor(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 || !target.receiveFromV6(request, from) || !request) {
                continue;
            }
            QUORVIN::SendBuffer answer;
            answer.set(QUORVIN::INFOMATION_ANS, QUORVIN::STATUS_OK, request.getOption0(), request.getOption1(),
                       static_cast<uint16_t>(parts), 0);
            answer.set_str(text);
            answer.update();
            target.sendToV6(answer, from, true);
            // Counts answers sent, printed as "asked", to set against the parts the read kept.
            ++answered;
        }
    });
    QUORVIN::Find::Setting setting;
    setting.acceptId = 0;
    setting.useLoopback = true;
    QUORVIN::Find find(setting);
    if (!find.open()) {
        std::fprintf(stderr, "info-probe: cannot open discovery\n");
        stop = true;
        answerer.join();
        return 1;
    }
    const long before = maxResidentKiB();
    std::vector<std::string> got;
    unsigned short announced = 0;
    const TIVRA::Clock started = TIVRA::Clock::now();
    // Timed alone, with the peak memory read just before and after, so setup does not count in the
    // figures.
    const bool result = find.Infomation(address, 1, got, announced);
    const TIVRA::Clock took = TIVRA::Clock::now() - started;
    const long after = maxResidentKiB();
    stop = true;
    answerer.join();
    size_t bytes = 0;
    for (const std::string& part : got) {
        bytes += part.size();
    }
    // took.picoseconds divided by 1e12 gives seconds.
    std::printf("announced %u parts of %zu bytes; result %s, %zu parts (%zu bytes) kept, %u asked, in %.2f s; "
                "largest resident set %ld KiB before, %ld KiB after (+%ld KiB)\n",
                announced, partBytes, result ? "true" : "false", got.size(), bytes, answered.load(),
                static_cast<double>(took.picoseconds) / 1e12, before, after, after - before);
    return 0;
}
