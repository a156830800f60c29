// A numeric host is read at once, with no lookup. A name is looked up by
// the C library, the system's own way (nsswitch, /etc/hosts, resolv.conf).
// When the library's own limits fit the time left (only files, dns and
// myhostname in nsswitch, and resolv.conf's time-outs, attempts and name
// servers within it), the call is made directly, with no thread. Otherwise
// it goes to getaddrinfo_a, waited on with gai_suspend for the time left,
// so a resolver that never answers holds the connect no longer than its
// deadline. A lookup the library cannot cancel goes on in its helper
// thread, which still writes into the request record: that record is kept
// in a list until the library is done with it, and freed by a later lookup.
#include "resolve.h"

#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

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

// True when every host service nsswitch.conf names is one whose waits
// resolv.conf bounds, or none at all.
bool services_bounded()
{
	FILE *f = fopen("/etc/nsswitch.conf", "re");
	if (!f)
		return true; // the library's default: dns, then files
	char line[512];
	bool bounded = true;
	while (fgets(line, sizeof(line), f)) {
		std::string_view l(line);
		size_t start = l.find_first_not_of(" \t");
		if (start == l.npos || l.substr(start, 6) != "hosts:")
			continue;
		l.remove_prefix(start + 6);
		while (!l.empty()) {
			size_t b = l.find_first_not_of(" \t\n");
			if (b == l.npos)
				break;
			l.remove_prefix(b);
			if (l[0] == '#')
				break;
			size_t e = l[0] == '[' ? l.find(']') : l.find_first_of(" \t\n[");
			if (l[0] == '[' && e != l.npos)
				++e;
			std::string_view word = l.substr(0, e);
			l.remove_prefix(e == l.npos ? l.size() : e);
			if (word[0] != '[' && word != "files" && word != "dns" &&
			    word != "myhostname")
				bounded = false;
		}
		break;
	}
	fclose(f);
	return bounded;
}

// The longest the C library may wait for name servers by resolv.conf (and
// RES_OPTIONS): each attempt asks each server in turn, the first for the
// time-out, each later one for its share of the time-out doubled per
// server; one exchange per search domain and for the name as given; A and
// AAAA one after the other with single-request. -1 when unknown.
long long system_wait_msecs()
{
	if (!services_bounded())
		return -1;
	struct __res_state st;
	std::memset(&st, 0, sizeof(st));
	if (res_ninit(&st) != 0)
		return -1;
	long long round = 0;
	int servers = st.nscount > 0 ? st.nscount : 1;
	for (int ns = 0; ns < servers; ++ns) {
		long long seconds = (long long)st.retrans << ns;
		if (ns > 0)
			seconds /= servers;
		round += seconds > 0 ? seconds : 1;
	}
	int names = 1;
	for (int i = 0; i < MAXDNSRCH && st.dnsrch[i]; ++i)
		++names;
	long long wait = round * (st.retry > 0 ? st.retry : 1) * names;
	if (st.options & RES_SNGLKUP)
		wait *= 2;
	res_nclose(&st);
	return wait * 1000;
}

// Computed once per run: the files are read again by the library itself.
long long system_wait()
{
	static long long wait = -2;
	if (wait == -2)
		wait = system_wait_msecs();
	return wait;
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
	hints.ai_flags = AI_NUMERICSERV;
	long long wait = system_wait();
	if (wait >= 0 && now_msec() + wait <= deadline) {
		found = nullptr;
		return address_list(getaddrinfo(host, port, &hints, &found) == 0 ? found : nullptr);
	}

	release_finished();
	auto l = std::make_unique<lookup>();
	std::memset(&l->cb, 0, sizeof(l->cb));
	l->hints = hints;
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
