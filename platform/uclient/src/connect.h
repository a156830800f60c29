// TCP connect to a host with one time limit for resolving and connecting.
#pragma once

#include <libuclient/uclient.h>

namespace uclient_detail
{

// Resolves host and port for family (AF_INET, AF_INET6 or AF_UNSPEC) and
// connects to one of its addresses, all within timeout_msecs. Addresses
// are tried with the families interleaved, a new attempt 250 ms after the
// last unless one has connected (at once when one fails); the first to
// connect wins. Returns a connected, non-blocking, close-on-exec socket with
// TCP_NODELAY set and stores its peer in *addr, or -1 when none connected.
int connect_host(const char *host, const char *port, int family, int timeout_msecs,
                 union uclient_addr *addr);

} // namespace uclient_detail
