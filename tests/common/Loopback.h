// The loopback address, the one place tests on this host meet.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "foundation/IPAddress.h"

namespace testnet {

// [::1]:port (host order), interface 0.
inline TIVRA::IPAddress loopback(uint16_t port = 0)
{
    TIVRA::IPAddress a;
    a.addr[15] = 1;
    a.setPort(port);
    return a;
}

// The same as a socket address.
inline sockaddr_in6 loopbackSocketAddress(uint16_t port = 0)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    return a;
}

}  // namespace testnet
