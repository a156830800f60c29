// Synchronous TCP connect with a time limit.
#pragma once

#include <libuclient/uclient.h>

namespace uclient_detail
{

// Resolves host and port for family (AF_INET, AF_INET6 or AF_UNSPEC) and
// tries each address in turn, waiting at most timeout_msecs for each.
// Returns a connected, non-blocking, close-on-exec socket with TCP_NODELAY
// set and stores its peer in *addr, or -1 when no address could be
// connected.
int connect_host(const char *host, const char *port, int family, int timeout_msecs,
                 union uclient_addr *addr);

} // namespace uclient_detail
