// Many targets at once, for the scan's bounds: in a network of the test's
// own, each member an address of its own on the loopback interface
// (fd00::1:N) with one socket at the discovery port, served by one thread
// at the stand-ins' priority that hands every request to the test's handler
// and sends back what it returns. The search itself goes to ::1, so a
// target there lets the crowd answer each round (answerSearch). What every
// member was asked is counted by message.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TimeRule.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "protocol/Message.h"
#include "testbed/emulator/Answerers.h"

namespace crowd {

// An address of our own on the loopback interface of the current network.
inline bool addLoopbackAddress(const std::string& text)
{
    struct {
        in6_addr addr;
        uint32_t prefixLength;
        int ifindex;
    } request{};
    if (inet_pton(AF_INET6, text.c_str(), &request.addr) != 1) {
        return false;
    }
    request.prefixLength = 128;
    request.ifindex = static_cast<int>(if_nametoindex("lo"));
    const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool ok = s >= 0 && ioctl(s, SIOCSIFADDR, &request) == 0;
    if (s >= 0) {
        ::close(s);
    }
    return ok;
}

class Crowd {
public:
    // The replies to one request of member `index`: datagrams sent from its socket.
    using Handler = std::function<std::vector<std::vector<uint8_t>>(size_t index, const QUORVIN::Receive& request)>;

    // `size` members answering through `handler`, each at `port`; ok() says
    // whether every one could be set up. Call inside the network.
    Crowd(size_t size, uint16_t port, Handler handler) : handler(std::move(handler)), asked(size)
    {
        for (size_t i = 0; i < size; ++i) {
            const std::string text = "fd00::1:" + hex(i + 1);
            TIVRA::IPAddress a;
            ok_ = ok_ && addLoopbackAddress(text) && a.set_V6_str(text);
            a.setPort(port);
            sockets.push_back(std::make_unique<TIVRA::Socket>());
            TIVRA::Socket& s = *sockets.back();
            ok_ = ok_ && s.open(TIVRA::Socket::UDP_V6) && timerule::waitFor([&] {
                      TIVRA::IPAddress local = a;
                      return s.bindV6(local);
                  });
            addresses.push_back(a);
            if (!ok_) {
                return;
            }
        }
        const std::vector<int> cpus = testbed::answererCpus(1);
        thread = std::thread([this, cpu = cpus.empty() ? -1 : cpus[0]] { run(cpu); });
    }
    ~Crowd()
    {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    bool ok() const { return ok_; }
    size_t size() const { return addresses.size(); }
    // Member i's address and port, as the host sees its answers come.
    TIVRA::IPAddress address(size_t i) const { return addresses[i]; }

    // Every member sends `answer` to `to` (the search's answers).
    void answerSearch(const std::vector<uint8_t>& answer, const TIVRA::IPAddress& to)
    {
        for (auto& s : sockets) {
            (void)s->sendToV6(TIVRA::BufferCS_const{answer.data(), answer.size()}, to, true);
        }
    }

    // How often member i was asked `message`; all members together with SIZE_MAX.
    size_t count(size_t i, QUORVIN::MessageID message) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (size_t k = 0; k < asked.size(); ++k) {
            if (i == SIZE_MAX || i == k) {
                const auto it = asked[k].find(message);
                n += it == asked[k].end() ? 0 : it->second;
            }
        }
        return n;
    }
    // The messages member i was asked, with their counts.
    std::map<QUORVIN::MessageID, size_t> askedOf(size_t i) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return asked[i];
    }

private:
    static std::string hex(size_t n)
    {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        do {
            out.insert(out.begin(), digits[n % 16]);
            n /= 16;
        } while (n != 0);
        return out;
    }

    void run(int cpu)
    {
        testbed::becomeAnswerer(cpu);
        std::vector<pollfd> fds;
        for (auto& s : sockets) {
            fds.push_back({s->getDescriptor(), POLLIN, 0});
        }
        QUORVIN::Receive request;
        TIVRA::IPAddress from;
        while (!stop) {
            if (::poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) {
                    continue;
                }
                while (sockets[i]->wait(TIVRA::Clock(0)) == TIVRA::Socket::WaitReady
                       && sockets[i]->receiveFromV6(request, from)) {
                    if (!request) {
                        continue;
                    }
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        ++asked[i][request.getMessage()];
                    }
                    for (const auto& reply : handler(i, request)) {
                        (void)sockets[i]->sendToV6(TIVRA::BufferCS_const{reply.data(), reply.size()}, from, true);
                    }
                }
            }
        }
    }

    Handler handler;
    bool ok_ = true;
    std::vector<std::unique_ptr<TIVRA::Socket>> sockets;
    std::vector<TIVRA::IPAddress> addresses;
    mutable std::mutex mutex;
    std::vector<std::map<QUORVIN::MessageID, size_t>> asked;
    std::atomic<bool> stop{false};
    std::thread thread;
};

}  // namespace crowd
