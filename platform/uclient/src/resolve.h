// Resolving a host name by the C library's own rules (nsswitch, /etc/hosts,
// resolv.conf) within a deadline.
#pragma once

#include <netdb.h>

#include <memory>

namespace uclient_detail
{

struct addrinfo_deleter {
	void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};
using address_list = std::unique_ptr<addrinfo, addrinfo_deleter>;

// The stream addresses of host and the numeric port for family (AF_INET,
// AF_INET6 or AF_UNSPEC), in getaddrinfo's order; empty when the name has
// none or deadline (CLOCK_MONOTONIC milliseconds) passes first.
address_list resolve(const char *host, const char *port, int family, long long deadline);

// Now on CLOCK_MONOTONIC, in milliseconds.
long long now_msec();

} // namespace uclient_detail
