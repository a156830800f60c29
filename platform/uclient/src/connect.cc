// Happy Eyeballs over the resolved list: the attempts overlap, each started
// when the one before has failed or had its 250 ms, and all share the
// connect's deadline.
#include "connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "resolve.h"

namespace uclient_detail
{
namespace
{

constexpr long long attempt_delay_msecs = 250;
// Attempts in flight at most; a longer list waits for one of them to end.
constexpr int max_attempts = 16;

// The list in the order to try it: the first address's family, then the
// other, in turns, each family in getaddrinfo's order.
struct address_order {
	const addrinfo *next[2];
	int first_family;
	int turn = 0;
};

const addrinfo *skip_to(const addrinfo *ai, bool first, int first_family)
{
	while (ai && (ai->ai_family == first_family) != first)
		ai = ai->ai_next;
	return ai;
}

address_order order_of(const addrinfo *list)
{
	int family = list ? list->ai_family : AF_UNSPEC;
	return {{list, skip_to(list, false, family)}, family};
}

const addrinfo *take(address_order &o)
{
	int pick = o.next[o.turn] ? o.turn : 1 - o.turn;
	const addrinfo *ai = o.next[pick];
	if (!ai)
		return nullptr;
	o.next[pick] = skip_to(ai->ai_next, pick == 0, o.first_family);
	o.turn = 1 - pick;
	return ai;
}

// Starts a connect to ai: the socket, or -1 when it failed at once. *done
// tells a connect that completed at once.
int start_attempt(const addrinfo *ai, bool *done)
{
	*done = false;
	if (ai->ai_addrlen > sizeof(uclient_addr))
		return -1;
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
	if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
		*done = true;
		return fd;
	}
	// Interrupted, the connect goes on as one in progress.
	if (errno == EINPROGRESS || errno == EINTR)
		return fd;
	close(fd);
	return -1;
}

bool connected(int fd)
{
	int err = 0;
	socklen_t len = sizeof(err);
	return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

struct attempts {
	pollfd fds[max_attempts];
	const addrinfo *ai[max_attempts];
	int n = 0;
};

void drop(attempts &a, int i)
{
	close(a.fds[i].fd);
	--a.n;
	a.fds[i] = a.fds[a.n];
	a.ai[i] = a.ai[a.n];
}

// The first of the attempts in a to connect before deadline, or -1; every
// other attempt is closed.
int race(const addrinfo *list, long long deadline, const addrinfo **winner)
{
	address_order order = order_of(list);
	const addrinfo *ai = take(order);
	attempts a;
	int won = -1;
	long long next_start = now_msec();
	while (won < 0) {
		long long now = now_msec();
		while (ai && a.n < max_attempts && now >= next_start) {
			bool done;
			int fd = start_attempt(ai, &done);
			if (fd >= 0 && done) {
				won = fd;
				*winner = ai;
				break;
			}
			if (fd >= 0) {
				a.fds[a.n] = {fd, POLLOUT, 0};
				a.ai[a.n++] = ai;
				next_start = now + attempt_delay_msecs;
			}
			ai = take(order);
		}
		if (won >= 0 || a.n == 0)
			break;
		// Past the deadline, what has connected by now still counts.
		long long wait = deadline > now ? deadline - now : 0;
		if (ai && a.n < max_attempts && next_start - now < wait)
			wait = next_start - now;
		int r = poll(a.fds, (nfds_t)a.n, (int)wait);
		if (r < 0 && errno != EINTR)
			break;
		for (int i = 0; r > 0 && i < a.n;) {
			if (!a.fds[i].revents) {
				++i;
				continue;
			}
			if (connected(a.fds[i].fd)) {
				won = a.fds[i].fd;
				*winner = a.ai[i];
				a.fds[i].fd = -1;
				break;
			}
			drop(a, i);
			next_start = now_msec();
		}
		if (won < 0 && now_msec() >= deadline)
			break;
	}
	for (int i = 0; i < a.n; ++i)
		if (a.fds[i].fd >= 0)
			close(a.fds[i].fd);
	return won;
}

} // namespace

int connect_host(const char *host, const char *port, int family, int timeout_msecs,
                 union uclient_addr *addr)
{
	long long deadline = now_msec() + (timeout_msecs > 0 ? timeout_msecs : 0);
	address_list list = resolve(host, port, family, deadline);
	if (!list)
		return -1;
	const addrinfo *winner = nullptr;
	int fd = race(list.get(), deadline, &winner);
	if (fd >= 0) {
		std::memset(addr, 0, sizeof(*addr));
		std::memcpy(addr, winner->ai_addr, winner->ai_addrlen);
	}
	return fd;
}

} // namespace uclient_detail
