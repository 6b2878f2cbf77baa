#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qel::test {

// TCP sockets process `pid` holds open (a descriptor in /proc/<pid>/fd)
// whose remote port is `remote_port`, over IPv4 and IPv6, in any state:
// the connections a client has open to a server on that port.
std::size_t count_sockets_to(pid_t pid, std::uint16_t remote_port);

// Descriptors process `pid` holds open now (entries of /proc/<pid>/fd).
std::size_t count_descriptors(pid_t pid);

}  // namespace qel::test
