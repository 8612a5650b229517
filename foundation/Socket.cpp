/*
 * Wraps a POSIX socket descriptor for IPv4 and IPv6 stream and datagram use: open creates and
 * configures it, the bind, connect, member and accept calls set it up, and the send and receive
 * calls move data, recording errno in lastError where they fail. The descriptor sits in an atomic
 * so interrupt can take it from another thread and wake a blocked call, leaving the close to
 * close. Waits go through select, or through poll for a descriptor of 1024 or above. Waiter keeps
 * a set of descriptors and selects on all of them at once, after which check tells which were
 * ready.
 */
#include "foundation/Socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TIVRA {

namespace {

// The size of a select descriptor set; descriptors from this number up are left out of sets or
// waited on with poll.
constexpr int kSelectLimit = 1024;

timeval toTimeval(Clock timeout)
{
    timeval tv{};
    // Whole seconds and the leftover microseconds of the time-out; 2.5 s gives tv_sec 2 and
    // tv_usec 500000, and any part below a microsecond is dropped.
    tv.tv_sec = static_cast<time_t>(timeout.picoseconds / Clock::SEC);
    tv.tv_usec = static_cast<suseconds_t>((timeout.picoseconds / Clock::US) % 1'000'000ULL);
    return tv;
}

void sleepFor(const timeval& tv)
{
    Clock::sleep(Clock(static_cast<uint64_t>(tv.tv_sec) * Clock::SEC + static_cast<uint64_t>(tv.tv_usec) * Clock::US));
}

// Readability of one descriptor; select for the usual case, poll for
// descriptors that do not fit a 1024-bit set.
Socket::WaitResult waitReadable(int d, Clock timeout)
{
    timeval tv = toTimeval(timeout);
    if (d < 0) {
        // A closed socket: nothing to watch, so sleep the whole time-out
        // and let the receive that follows fail.
        sleepFor(tv);
        return Socket::WaitReady;
    }
    if (d >= kSelectLimit) {
        pollfd p{d, POLLIN, 0};
        // poll takes milliseconds, so the microseconds are cut down: 1 s and 900 µs becomes 1000
        // ms.
        const long ms = tv.tv_sec * 1000L + tv.tv_usec / 1000L;
        const int r = poll(&p, 1, static_cast<int>(ms));
        if (r < 0) {
            return Socket::WaitError;
        }
        return r > 0 ? Socket::WaitReady : Socket::WaitTimeout;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(d, &set);
    const int r = select(d + 1, &set, nullptr, nullptr, &tv);
    if (r < 0) {
        return Socket::WaitError;
    }
    // A positive count with the bit still set is the only ready case; select has left only ready
    // descriptors in the set.
    return (r > 0 && FD_ISSET(d, &set)) ? Socket::WaitReady : Socket::WaitTimeout;
}

void toIPAddress(const sockaddr_in6& sa, IPAddress& out)
{
    std::memcpy(out.addr, &sa.sin6_addr, 16);
    out.port = sa.sin6_port;
    // Only the low 16 bits of the scope id are kept as the interface index.
    out.ifindex = sa.sin6_scope_id & 0xFFFFU;
}

sockaddr_in toV4(const IPAddress& a)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = a.port;
    std::memcpy(&sa.sin_addr, a.addr + 12, 4);
    return sa;
}

bool isLinkLocal(const IPAddress& a)
{
    return a.addr[0] == 0xFE && a.addr[1] == 0x80;
}

bool isLoopback(const IPAddress& a)
{
    static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a.addr, loop, 16) == 0;
}

// With address reuse on, the kernel may hand out an ephemeral datagram port
// that another reusing socket already holds, and the two then share its
// traffic. A socket that asks for any port gets one of its own.
void exclusivePort(int d)
{
    const int off = 0;
    // Turning SO_REUSEADDR back off before bind undoes what open switched on for every socket.
    setsockopt(d, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off));
}

bool collectAddresses(Socket::InterfaseMap& map, int family)
{
    // The map is cleared first, so a failed getifaddrs leaves it empty.
    map.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) {
            continue;
        }
        IPAddress key;
        if (family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            std::memcpy(key.addr, &sa->sin6_addr, 16);
        } else {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            // An IPv4 address is keyed in its IPv4-mapped IPv6 form: 0xFF in bytes 10 and 11, the
            // four address bytes from byte 12.
            key.addr[10] = 0xFF;
            key.addr[11] = 0xFF;
            std::memcpy(key.addr + 12, &sa->sin_addr, 4);
        }
        key.ifindex = if_nametoindex(it->ifa_name) & 0xFFFFU;
        // An address seen twice in the list keeps one entry, with the name of its last appearance.
        map[key].ifName = it->ifa_name;
    }
    freeifaddrs(list);
    return true;
}

}  // namespace

Socket::Socket() = default;

Socket::~Socket()
{
    close();
}

bool Socket::isStream() const
{
    return socketType == TCP_V4 || socketType == TCP_V6 || socketType == TCP_DUAL;
}

bool Socket::open(Type type)
{
    // Any descriptor already held is closed first, so open may be called again on the same object.
    close();
    socketType = type;
    int domain = 0;
    int kind = 0;
    switch (type) {
    case TCP_V4:
        domain = AF_INET;
        kind = SOCK_STREAM;
        break;
    case UDP_V4:
        domain = AF_INET;
        kind = SOCK_DGRAM;
        break;
    case TCP_V6:
    case TCP_DUAL:
        domain = AF_INET6;
        kind = SOCK_STREAM;
        break;
    case UDP_V6:
    case UDP_DUAL:
        domain = AF_INET6;
        kind = SOCK_DGRAM;
        break;
    default:
        break;  // family 0, type 0: refused by the kernel
    }
    const int d = ::socket(domain, kind, 0);
    if (d < 0) {
        return false;
    }
    const int one = 1;
    // Datagram IPv4 sockets may broadcast from the start and are put in blocking mode; a failed
    // broadcast option closes the new descriptor and fails the open.
    if (type == UDP_V4) {
        if (setsockopt(d, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
            ::close(d);
            return false;
        }
        int off = 0;
        ioctl(d, FIONBIO, &off);
    }
    setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(d, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const int pmtu = IP_PMTUDISC_DO;
    setsockopt(d, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
    // The types from TCP_V6 to UDP_DUAL are taken as the IPv6 kinds; the _V6 ones accept IPv6
    // only, the DUAL ones take IPv4 peers too as mapped addresses.
    if (type >= TCP_V6 && type <= UDP_DUAL) {
        const int only = (type == TCP_V6 || type == UDP_V6) ? 1 : 0;
        setsockopt(d, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    }
    blocking.store(true, std::memory_order_relaxed);
    stamping = false;
    arrival = Clock(0);
    // The descriptor is stored last with release order, so a thread that loads it also sees the
    // state reset above.
    fd.store(d, std::memory_order_release);
    return true;
}

void Socket::interrupt()
{
    // Swapping in -1 makes every later call see a closed socket while the old descriptor is shut
    // down, which wakes a thread blocked on it in receive or accept.
    const int d = fd.exchange(-1, std::memory_order_acq_rel);
    if (d == -1) {
        return;
    }
    ::shutdown(d, SHUT_RDWR);
    // The descriptor is kept open in retiredFd rather than closed, so its number is not handed to
    // a new socket while another thread may still use it; only the one retired before is closed
    // here.
    const int older = retiredFd.exchange(d, std::memory_order_acq_rel);
    if (older != -1) {
        ::close(older);
    }
}

void Socket::close()
{
    // A descriptor retired by interrupt is closed here as well as the current one.
    const int retired = retiredFd.exchange(-1, std::memory_order_acq_rel);
    if (retired != -1) {
        ::close(retired);
    }
    const int d = fd.exchange(-1, std::memory_order_acq_rel);
    if (d == -1) {
        return;
    }
    if (isStream()) {
        ::shutdown(d, SHUT_RDWR);
    }
    ::close(d);
}

bool Socket::shutdown()
{
    return ::shutdown(getDescriptor(), SHUT_RDWR) == 0;
}

bool Socket::setBlocking(bool on)
{
    int nb = on ? 0 : 1;
    if (ioctl(getDescriptor(), FIONBIO, &nb) != 0) {
        return false;
    }
    blocking.store(on, std::memory_order_relaxed);
    return true;
}

bool Socket::bindV6(IPAddress& local, unsigned backlog)
{
    // A link-local address, or a loopback address, binds with its interface as scope, and that
    // interface is kept in ifOverride for later destinations and multicast sends.
    ifOverride = 0;
    uint32_t scope = 0;
    if (isLinkLocal(local)) {
        scope = ifOverride = local.ifindex;
    } else if (isLoopback(local)) {
        if (local.ifindex != 0) {
            scope = ifOverride = local.ifindex;
        } else {
            InterfaseMap map;
            // A loopback address with no interface takes the index of a loopback entry from the
            // machine's address list; a failed listing fails the bind.
            if (!getMyAddresV6(map)) {
                return false;
            }
            for (const auto& entry : map) {
                if (isLoopback(entry.first)) {
                    scope = ifOverride = entry.first.ifindex;
                    break;
                }
            }
        }
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = local.port;
    std::memcpy(&sa.sin6_addr, local.addr, 16);
    sa.sin6_scope_id = scope;
    const int d = getDescriptor();
    // Asking for port 0 makes the kernel choose one, so reuse is switched off first.
    if (local.port == 0) {
        exclusivePort(d);
    }
    if (::bind(d, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        lastError.store(errno, std::memory_order_relaxed);
        return false;
    }
    if (local.port == 0) {
        sockaddr_in6 got{};
        socklen_t len = sizeof(got);
        if (getsockname(d, reinterpret_cast<sockaddr*>(&got), &len) != 0) {
            return false;
        }
        // local is in and out: the port the kernel chose is written back into it.
        local.port = got.sin6_port;
    }
    if (isStream() && ::listen(d, static_cast<int>(backlog)) != 0) {
        return false;
    }
    if (ifOverride != 0) {
        setInterface(ifOverride);
    }
    return true;
}

void Socket::fillV6(sockaddr_in6& sa, const IPAddress& to) const
{
    sa = sockaddr_in6{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = to.port;
    std::memcpy(&sa.sin6_addr, to.addr, 16);
    // With an interface fixed at bind time every destination takes that scope; otherwise the
    // destination's own ifindex is used.
    sa.sin6_scope_id = ifOverride != 0 ? ifOverride : to.ifindex;
}

void Socket::setToV6(const IPAddress& to)
{
    fillV6(toAddr, to);
}

void Socket::getToV6(IPAddress& out) const
{
    std::memcpy(out.addr, &toAddr.sin6_addr, 16);
    out.port = toAddr.sin6_port;
    // The stored scope is reported only when it came from the destination, not from the bound
    // interface.
    out.ifindex = ifOverride == 0 ? toAddr.sin6_scope_id : 0;
}

bool Socket::setInterface(uint32_t index)
{
    const unsigned v = index;
    return setsockopt(getDescriptor(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &v, sizeof(v)) == 0;
}

bool Socket::memberV6(const IPAddress& group)
{
    ipv6_mreq req{};
    std::memcpy(&req.ipv6mr_multiaddr, group.addr, 16);
    req.ipv6mr_interface = group.ifindex;
    return setsockopt(getDescriptor(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &req, sizeof(req)) == 0;
}

bool Socket::connectV6(const IPAddress& to)
{
    sockaddr_in6 sa;
    fillV6(sa, to);
    if (::connect(getDescriptor(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        lastError.store(errno, std::memory_order_relaxed);
        return false;
    }
    return true;
}

bool Socket::acceptV6(Socket& out, IPAddress& peer)
{
    out.close();
    sockaddr_in6 sa{};
    socklen_t len = sizeof(sa);
    const int d = ::accept(getDescriptor(), reinterpret_cast<sockaddr*>(&sa), &len);
    if (d < 0) {
        return false;
    }
    // The accepted descriptor takes the listener's type, so out knows whether it is a stream.
    out.fd.store(d, std::memory_order_release);
    out.socketType = socketType;
    std::memcpy(peer.addr, &sa.sin6_addr, 16);
    peer.port = sa.sin6_port;
    return true;
}

Socket::WaitResult Socket::acceptV6(Socket& out, IPAddress& peer, Clock timeout)
{
    const WaitResult r = wait(timeout);
    if (r != WaitReady) {
        return r;
    }
    // A ready wait that still fails to accept counts as an error, not a time-out.
    return acceptV6(out, peer) ? WaitReady : WaitError;
}

bool Socket::sendLoop(int d, BufferCS_const data, const void* sa, unsigned saLen, bool wait)
{
    const int count = static_cast<int>(data.viewSize);
    const auto* addr = static_cast<const sockaddr*>(sa);
    bool switched = false;
    for (;;) {
        // The whole datagram is sent each try; a byte count other than the full size is never
        // taken as success.
        const ssize_t n = ::sendto(d, data.viewData, static_cast<size_t>(count), 0, addr, saLen);
        if (n == count) {
            // A socket turned blocking to get a send through is made non-blocking again once it
            // succeeds.
            if (switched && setBlocking(false)) {
                switched = false;
            }
            return true;
        }
        if (n < 0) {
            const int e = errno;
            lastError.store(e, std::memory_order_relaxed);
            // Without wait any failure ends the send; with it only a full send queue (EAGAIN) or a
            // lack of buffer space (ENOBUFS) is tried again.
            if (!wait || (e != EAGAIN && e != ENOBUFS)) {
                return false;
            }
        } else if (!wait) {
            return false;  // short send
        }
        // To retry with wait, a non-blocking socket is turned blocking so the next sendto waits
        // for room.
        if (!getBlocking()) {
            if (setBlocking(true)) {
                switched = true;
            }
        }
    }
}

bool Socket::sendToV6(BufferCS_const data, const IPAddress& to, bool wait)
{
    // The destination is built locally rather than swapped into toAddr, so
    // the default destination is untouched and the logger's socket can be
    // shared by every thread without a lock.
    sockaddr_in6 sa;
    fillV6(sa, to);
    return sendLoop(getDescriptor(), data, &sa, sizeof(sa), wait);
}

bool Socket::sendToV6(BufferCS_const data, bool wait)
{
    // Sends to the default destination set by setToV6.
    return sendLoop(getDescriptor(), data, &toAddr, sizeof(toAddr), wait);
}

bool Socket::send(BufferCS_const data)
{
    const ssize_t n = ::send(getDescriptor(), data.viewData, data.viewSize, 0);
    if (n < 0) {
        lastError.store(errno, std::memory_order_relaxed);
        return false;
    }
    // A short send returns false even though some bytes went out; sendNoBlock is the form that
    // reports how far it got.
    return static_cast<size_t>(n) == data.viewSize;
}

bool Socket::sendNoBlock(BufferCS_const data, size_t offset, size_t& sent)
{
    // An offset at or past the end sends zero bytes.
    const size_t len = offset < data.viewSize ? data.viewSize - offset : 0;
    const ssize_t n = ::send(getDescriptor(), data.viewData + offset, len, 0);
    if (n < 0) {
        sent = 0;
        lastError.store(errno, std::memory_order_relaxed);
        return false;
    }
    // sent is the new offset into data: offset 100 of 300 bytes with 150 sent gives 250, ready for
    // the next call.
    sent = offset + static_cast<size_t>(n);
    return true;
}

bool Socket::receiveFromV6(Buffer& into, IPAddress& from)
{
    // The buffer is grown to recvSize for the receive and then cut to the bytes that came.
    into.resize(recvSize);
    size_t got = 0;
    const bool ok = receiveFromV6(into.writable(), got, from);
    into.resize(got);
    return ok;
}

bool Socket::stampArrivals()
{
    const int one = 1;
    // stamping follows whether the kernel accepted the option, and picks recvmsg over recvfrom in
    // receiveFromV6.
    stamping = setsockopt(getDescriptor(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) == 0;
    return stamping;
}

namespace {

// The kernel stamps arrivals on the real-time clock, which can be set or
// stepped. Only the datagram's age at this moment is taken from it, and
// turned into a point of the monotonic clock; the monotonic clock is read
// first, so a delay between the two readings makes the datagram look older
// (its peer more prompt), never younger.
Clock monotonicArrival(msghdr& msg)
{
    // Only a nanosecond time stamp from the socket level counts; without one the arrival is 0,
    // meaning unknown.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) {
            continue;
        }
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        // A pair read close together: a reading that the thread was held
        // between is taken again (a few times at most).
        Clock now;
        timespec real{};
        for (int tries = 0; tries < 3; ++tries) {
            now = Clock::now();
            clock_gettime(CLOCK_REALTIME, &real);
            // The pair is taken as read together when the two monotonic readings are 20 µs apart
            // or less; after three tries the last pair is used as it stands.
            if ((Clock::now() - now).Comp(Clock(20 * Clock::US)) <= 0) {
                break;
            }
        }
        // Age of the datagram in nanoseconds: stamp 10.000100 s and real 10.000300 s give 200000
        // ns, which is 200000000 picoseconds below.
        const int64_t ageNs = (static_cast<int64_t>(real.tv_sec) - static_cast<int64_t>(stamp.tv_sec)) * 1'000'000'000
                              + (static_cast<int64_t>(real.tv_nsec) - static_cast<int64_t>(stamp.tv_nsec));
        if (ageNs <= 0) {
            return now;  // the clock was set back since: as if read at once
        }
        const Clock age(static_cast<uint64_t>(ageNs) * 1000ULL);
        const Clock at = now - age;
        // Zero means no stamp, so an arrival that lands exactly on zero is moved to 1.
        return at.picoseconds == 0 ? Clock(1) : at;
    }
    return Clock(0);
}

}  // namespace

bool Socket::receiveFromV6(BufferCS into, size_t& got, IPAddress& from)
{
    sockaddr_in6 sa{};
    socklen_t len = sizeof(sa);
    // errno is cleared so the final test can tell a true error from a call that failed without
    // setting it.
    errno = 0;
    // The arrival of a previous datagram is cleared, so a receive without a stamp leaves it 0.
    arrival = Clock(0);
    ssize_t n = 0;
    if (stamping) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec io{into.viewData, into.viewSize};
        msghdr msg{};
        msg.msg_name = &sa;
        msg.msg_namelen = len;
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        n = ::recvmsg(getDescriptor(), &msg, 0);
        if (n >= 0) {
            arrival = monotonicArrival(msg);
        }
    } else {
        n = ::recvfrom(getDescriptor(), into.viewData, into.viewSize, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    }
    if (n >= 0) {
        got = static_cast<size_t>(n);
        // An empty datagram leaves from as it was.
        if (n > 0) {
            toIPAddress(sa, from);
        }
        return true;
    }
    got = 0;
    // Nothing waiting on a non-blocking socket returns true with got 0; any other error returns
    // false.
    return errno == EAGAIN || errno == 0;
}

bool Socket::receive(Buffer& into)
{
    into.resize(recvSize);
    errno = 0;
    const ssize_t n = ::recv(getDescriptor(), into.data(), into.size(), 0);
    if (n > 0) {
        into.resize(static_cast<size_t>(n));
        return true;
    }
    into.clear();
    // Zero bytes on a stream means the peer closed, reported as false with an empty buffer.
    if (n == 0) {
        return false;
    }
    return errno == EAGAIN || errno == 0;
}

bool Socket::receive(BufferCS into, size_t& got)
{
    const ssize_t n = ::recv(getDescriptor(), into.viewData, into.viewSize, 0);
    if (n > 0) {
        got = static_cast<size_t>(n);
        return true;
    }
    if (n == 0) {
        return false;
    }
    got = 0;
    // Here errno is not cleared first, so only EAGAIN counts as no data; on a closed peer got is
    // left as it was.
    return errno == EAGAIN;
}

Socket::WaitResult Socket::wait(Clock timeout)
{
    return waitReadable(getDescriptor(), timeout);
}

bool Socket::getMyAddresV6(InterfaseMap& map)
{
    return collectAddresses(map, AF_INET6);
}

bool Socket::getMyLocalAddresV6(InterfaseMap& map, bool withLoopback)
{
    if (!getMyAddresV6(map)) {
        return false;
    }
    for (auto it = map.begin(); it != map.end();) {
        // Keeps only link-local addresses, and loopback ones when withLoopback is set.
        if (isLinkLocal(it->first) || (withLoopback && isLoopback(it->first))) {
            ++it;
        } else {
            it = map.erase(it);
        }
    }
    return true;
}

bool Socket::getMyAddresV4(InterfaseMap& map)
{
    return collectAddresses(map, AF_INET);
}

bool Socket::bindV4(IPAddress local)
{
    sockaddr_in sa = toV4(local);
    // An unspecified address binds to every IPv4 interface.
    if (local.isUnspecified()) {
        sa.sin_addr.s_addr = INADDR_ANY;
    }
    const int d = getDescriptor();
    if (local.port == 0) {
        exclusivePort(d);
    }
    if (::bind(d, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        lastError.store(errno, std::memory_order_relaxed);
        return false;
    }
    // Datagram sockets are allowed to broadcast after the bind; a failed option fails the bind
    // although the socket stays bound.
    if (!isStream()) {
        const int one = 1;
        if (setsockopt(d, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
            return false;
        }
    }
    return true;
}

bool Socket::connectV4(const IPAddress& to)
{
    const sockaddr_in sa = toV4(to);
    if (::connect(getDescriptor(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        lastError.store(errno, std::memory_order_relaxed);
        return false;
    }
    return true;
}

bool Socket::memberV4(const IPAddress& group, const IPAddress& interfaceAddress)
{
    ip_mreq req{};
    std::memcpy(&req.imr_multiaddr, group.addr + 12, 4);
    // With no interface given, the interface field stays zero and the kernel picks one.
    if (!interfaceAddress.isUnspecified()) {
        std::memcpy(&req.imr_interface, interfaceAddress.addr + 12, 4);
    }
    return setsockopt(getDescriptor(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) == 0;
}

bool Socket::memberV4(const IPAddress& group)
{
    InterfaseMap map;
    // Joins the group once on each local IPv4 address; the first failure stops it and earlier
    // joins stay in place.
    if (!getMyAddresV4(map)) {
        return false;
    }
    for (const auto& entry : map) {
        if (!memberV4(group, entry.first)) {
            return false;
        }
    }
    return true;
}

bool Socket::sendToV4(BufferCS_const data, const IPAddress& to, const IPAddress& interfaceAddress, bool wait)
{
    const sockaddr_in sa = toV4(to);
    const int d = getDescriptor();
    // Only a destination whose first byte is 239 (the administratively scoped multicast range)
    // gets an outgoing interface set, and that setting stays on the socket for later sends.
    if (!interfaceAddress.isUnspecified() && to.addr[12] == 239) {
        in_addr ifa{};
        std::memcpy(&ifa, interfaceAddress.addr + 12, 4);
        if (setsockopt(d, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa)) != 0) {
            return false;
        }
    }
    return sendLoop(d, data, &sa, sizeof(sa), wait);
}

bool Socket::sendToV4(BufferCS_const data, const IPAddress& to, bool wait)
{
    // Other destinations are sent once with no interface chosen; a 239 group gets one copy through
    // each local IPv4 address, stopping at the first failure.
    if (to.addr[12] != 239) {
        return sendToV4(data, to, IPAddress{}, wait);
    }
    InterfaseMap map;
    if (!getMyAddresV4(map)) {
        return false;
    }
    for (const auto& entry : map) {
        if (!sendToV4(data, to, entry.first, wait)) {
            return false;
        }
    }
    return true;
}

bool Socket::receiveFromV4(Buffer& into, IPAddress& from)
{
    into.resize(recvSize);
    size_t got = 0;
    const bool ok = receiveFromV4(into.writable(), got, from);
    into.resize(got);
    return ok;
}

bool Socket::receiveFromV4(BufferCS into, size_t& got, IPAddress& from)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    errno = 0;
    const ssize_t n =
        ::recvfrom(getDescriptor(), into.viewData, into.viewSize, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
        got = static_cast<size_t>(n);
        if (n > 0) {
            // The sender is written in IPv4-mapped form, with bytes 0 to 9 zeroed.
            std::memset(from.addr, 0, 10);
            from.addr[10] = 0xFF;
            from.addr[11] = 0xFF;
            std::memcpy(from.addr + 12, &sa.sin_addr, 4);
            from.port = sa.sin_port;
        }
        return true;
    }
    got = 0;
    return errno == EAGAIN || errno == 0;
}

// ---- Waiter

Socket::Waiter::Waiter() : fbs(fbsNew()) {}

Socket::Waiter::~Waiter()
{
    fbsDelere(fbs);
}

void Socket::Waiter::set(Socket& socket)
{
    const int d = socket.getDescriptor();
    // Descriptors outside 0 to 1023 are not added, so a Waiter never watches them.
    if (d >= 0 && d < kSelectLimit) {
        sockets.insert(static_cast<unsigned long>(d));
    }
}

void Socket::Waiter::clear(Socket& socket)
{
    const int d = socket.getDescriptor();
    if (d >= 0) {
        sockets.erase(static_cast<unsigned long>(d));
    }
}

void Socket::Waiter::clear()
{
    sockets.clear();
}

Socket::WaitResult Socket::Waiter::wait(Clock timeout)
{
    // The set is rebuilt on every wait because select overwrites it with the ready descriptors
    // that check then reads.
    const long largest = fbsSetup(fbs, sockets, 0);
    if (sockets.empty()) {
        // With nothing to watch the whole time-out is slept and reported as a time-out.
        sleepFor(toTimeval(timeout));
        return WaitTimeout;
    }
    return fbsSelect(fbs, nullptr, static_cast<unsigned long>(largest), timeout);
}

bool Socket::Waiter::check(Socket& socket) const
{
    return fbsCheck(fbs, socket);
}

Socket::Waiter::fbsType* Socket::Waiter::fbsNew()
{
    return new fbsType{};
}

void Socket::Waiter::fbsDelere(fbsType* set)
{
    delete set;
}

bool Socket::Waiter::fbsCheck(fbsType* set, Socket& socket)
{
    const int d = socket.getDescriptor();
    if (set == nullptr || d < 0 || d >= kSelectLimit) {
        return false;
    }
    // Descriptor d is bit d % 64 of 64-bit word d / 64: descriptor 70 is bit 6 of word 1.
    return (set->bits[d / 64] >> (d % 64)) & 1U;
}

int32_t Socket::Waiter::fbsSetup(fbsType* set, const std::set<unsigned long>& descriptors, unsigned long largest)
{
    *set = fbsType{};
    for (unsigned long d : descriptors) {
        if (d >= static_cast<unsigned long>(kSelectLimit)) {
            continue;  // does not fit the set
        }
        set->bits[d / 64] |= uint64_t{1} << (d % 64);
        if (d > largest) {
            largest = d;
        }
    }
    // largest starts from the value passed in and only grows; it becomes the highest descriptor to
    // hand to select.
    return static_cast<int32_t>(largest);
}

Socket::WaitResult Socket::Waiter::fbsSelect(fbsType* readSet, fbsType* writeSet, unsigned long largest, Clock timeout)
{
    static_assert(sizeof(fbsType) == sizeof(fd_set), "the descriptor set is a select set");
    if (largest >= static_cast<unsigned long>(kSelectLimit)) {
        // select looks at descriptors below its first argument, so largest is held to 1023 to stay
        // inside the set.
        largest = kSelectLimit - 1;
    }
    timeval tv = toTimeval(timeout);
    const int r = select(static_cast<int>(largest) + 1, reinterpret_cast<fd_set*>(readSet),
                         reinterpret_cast<fd_set*>(writeSet), nullptr, &tv);
    if (r < 0) {
        return WaitError;
    }
    return r > 0 ? WaitReady : WaitTimeout;
}

}  // namespace TIVRA
