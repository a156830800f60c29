// A numeric host is read at once, with no lookup. A name goes to the C
// library's asynchronous getaddrinfo_a, waited on with gai_suspend for the
// time left, so a resolver that never answers holds the connect no longer
// than its deadline while resolution stays the system's own. A lookup the
// library cannot cancel goes on in its helper thread, which still writes
// into the request record: that record is kept in a list until the library
// is done with it, and freed by a later lookup.
#include "resolve.h"

#include <sys/socket.h>
#include <time.h>

#include <cstring>
#include <string>

namespace uclient_detail
{
namespace
{

struct lookup {
	gaicb cb;
	addrinfo hints;
	std::string host;
	std::string port;
	lookup *next = nullptr;
};

// Lookups still running in the library's thread.
lookup *unfinished;

// Frees l once the library no longer touches it; otherwise keeps it. A
// finished request can still be in the library's hands for a moment:
// gai_cancel answers EAI_NOTCANCELED until it has let go.
bool release(lookup *l)
{
	if (gai_cancel(&l->cb) == EAI_NOTCANCELED)
		return false;
	if (l->cb.ar_result)
		freeaddrinfo(l->cb.ar_result);
	delete l;
	return true;
}

void release_finished()
{
	lookup **link = &unfinished;
	while (*link) {
		lookup *l = *link;
		lookup *next = l->next;
		if (release(l))
			*link = next;
		else
			link = &l->next;
	}
}

void keep_or_release(lookup *l)
{
	if (release(l))
		return;
	l->next = unfinished;
	unfinished = l;
}

} // namespace

long long now_msec()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

address_list resolve(const char *host, const char *port, int family, long long deadline)
{
	addrinfo hints;
	std::memset(&hints, 0, sizeof(hints));
	hints.ai_family = family;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
	addrinfo *found = nullptr;
	int r = getaddrinfo(host, port, &hints, &found);
	if (r == 0)
		return address_list(found);
	if (r != EAI_NONAME)
		return nullptr;

	release_finished();
	auto l = std::make_unique<lookup>();
	std::memset(&l->cb, 0, sizeof(l->cb));
	l->hints = hints;
	l->hints.ai_flags = AI_NUMERICSERV;
	l->host = host;
	l->port = port;
	l->cb.ar_name = l->host.c_str();
	l->cb.ar_service = l->port.c_str();
	l->cb.ar_request = &l->hints;
	gaicb *list[1] = {&l->cb};
	if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0)
		return nullptr;
	for (;;) {
		long long left = deadline - now_msec();
		if (left <= 0)
			break;
		timespec wait = {(time_t)(left / 1000), (long)(left % 1000) * 1000000};
		r = gai_suspend(list, 1, &wait);
		if (r != EAI_AGAIN && r != EAI_INTR)
			break;
	}
	address_list result;
	if (gai_error(&l->cb) == 0) {
		result.reset(l->cb.ar_result);
		l->cb.ar_result = nullptr;
	}
	keep_or_release(l.release());
	return result;
}

} // namespace uclient_detail
