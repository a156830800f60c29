// floor [-k|-r] FILE URL...: the least a program can do to fetch http URLs
// of one origin as webpull -O FILE does: one connection, kept for every URL,
// a GET each, FILE opened (and truncated) for each body and closed after
// it, so that it ends holding the last one. The benchmarks' floor for
// webpull's start-up and per-URL cost, not a client: numeric IPv4 hosts,
// bodies framed by Content-Length, no redirects, no errors survived.
// -k keeps FILE open for every body (the bodies one after the other in it):
// less than the same job. -r adds webpull's rule for the body: written 256
// bytes at a time, one write each.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "floor.h"

static char buf[64 * 1024];
static size_t chunk = sizeof buf; // the most one write of the body takes

static void fail(const char *what)
{
	perror(what);
	exit(1);
}

// One GET on the connection; its body to out.
static void get(int s, int out, const char *host, const char *path)
{
	int n = snprintf(buf, sizeof buf, "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", path, host);
	if (write(s, buf, n) != n)
		fail("write");
	size_t have = 0;
	char *body;
	long left;
	do {
		ssize_t r = read(s, buf + have, sizeof buf - 1 - have);
		if (r <= 0)
			fail("read");
		have += r;
		buf[have] = '\0';
	} while (!(body = body_start(buf, &left)));
	if (left < 0)
		fail("Content-Length");
	for (;;) {
		size_t take = have - (body - buf);
		if ((long)take > left)
			take = left;
		for (size_t done = 0; done < take;) {
			size_t n = take - done < chunk ? take - done : chunk;
			if (write(out, body + done, n) != (ssize_t)n)
				fail("write");
			done += n;
		}
		left -= take;
		if (!left)
			return;
		ssize_t r = read(s, buf, sizeof buf);
		if (r <= 0)
			fail("read");
		body = buf;
		have = r;
	}
}

static int open_output(const char *name)
{
	int out = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (out < 0)
		fail(name);
	return out;
}

int main(int argc, char **argv)
{
	int kept = argc > 1 && strcmp(argv[1], "-k") == 0;
	int rules = argc > 1 && strcmp(argv[1], "-r") == 0;
	int flag = kept || rules;
	if (argc < 3 + flag) {
		fprintf(stderr, "usage: floor [-k|-r] FILE URL...\n");
		return 2;
	}
	if (rules)
		chunk = 256;
	const char *name = argv[1 + flag];
	int out = kept ? open_output(name) : -1;
	int s = -1;
	char host[64];
	for (int i = 2 + flag; i < argc; i++) {
		struct sockaddr_in sa = {0};
		const char *path = parse_numeric_url(argv[i], "http://", &sa, host, sizeof host);
		if (!path) {
			fprintf(stderr, "floor: %s: not http://a.b.c.d:port/path\n", argv[i]);
			return 2;
		}
		if (s < 0) {
			s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
			if (s < 0 || connect(s, (struct sockaddr *)&sa, sizeof sa) < 0)
				fail("connect");
		}
		if (!kept)
			out = open_output(name);
		get(s, out, host, path);
		if (!kept && close(out) != 0)
			fail(name);
	}
	return !kept || close(out) == 0 ? 0 : 1;
}
