#include "connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace uclient_detail
{
namespace
{

struct addrinfo_deleter {
	void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};

long long now_msec()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the connect in progress on fd ends; 0 when it succeeded.
int finish_connect(int fd, int timeout_msecs)
{
	long long deadline = now_msec() + (timeout_msecs > 0 ? timeout_msecs : 0);
	pollfd pfd = {fd, POLLOUT, 0};
	for (;;) {
		long long left = deadline - now_msec();
		int r = poll(&pfd, 1, left > 0 ? (int)left : 0);
		if (r > 0)
			break;
		if (r == 0 || errno != EINTR)
			return -1;
	}
	int err = 0;
	socklen_t len = sizeof(err);
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)
		return -1;
	return 0;
}

int try_address(const addrinfo *ai, int timeout_msecs)
{
	int fd =
	    socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
	if (fd < 0)
		return -1;
	// The client writes each request whole, and TLS its handshake records:
	// nothing gains from Nagle's wait for an ACK, and a second small write
	// (the request after the TLS Finished) would be held until the peer's
	// delayed ACK. The socket works without it, so a failure is no error.
	int on = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
		return fd;
	if ((errno == EINPROGRESS || errno == EINTR) && finish_connect(fd, timeout_msecs) == 0)
		return fd;
	close(fd);
	return -1;
}

} // namespace

int connect_host(const char *host, const char *port, int family, int timeout_msecs,
                 union uclient_addr *addr)
{
	addrinfo hints;
	std::memset(&hints, 0, sizeof(hints));
	hints.ai_family = family;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICSERV;
	addrinfo *found = nullptr;
	if (getaddrinfo(host, port, &hints, &found) != 0)
		return -1;
	std::unique_ptr<addrinfo, addrinfo_deleter> list(found);
	for (const addrinfo *ai = found; ai; ai = ai->ai_next) {
		if (ai->ai_addrlen > sizeof(*addr))
			continue;
		int fd = try_address(ai, timeout_msecs);
		if (fd >= 0) {
			std::memset(addr, 0, sizeof(*addr));
			std::memcpy(addr, ai->ai_addr, ai->ai_addrlen);
			return fd;
		}
	}
	return -1;
}

} // namespace uclient_detail
