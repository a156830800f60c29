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

static char buf[64 * 1024];
static size_t chunk = sizeof buf; // the most one write of the body takes

static void fail(const char *what)
{
	perror(what);
	exit(1);
}

// "http://a.b.c.d:port/path" into the address and the path.
static const char *parse(const char *url, struct sockaddr_in *sa, char *host, size_t hostlen)
{
	if (strncmp(url, "http://", 7) != 0)
		return NULL;
	const char *h = url + 7, *path = strchr(h, '/'), *colon = strchr(h, ':');
	if (!path || !colon || colon > path || (size_t)(path - h) >= hostlen)
		return NULL;
	memcpy(host, h, path - h);
	host[path - h] = '\0';
	host[colon - h] = '\0';
	sa->sin_family = AF_INET;
	sa->sin_port = htons(atoi(colon + 1));
	if (inet_pton(AF_INET, host, &sa->sin_addr) != 1)
		return NULL;
	host[colon - h] = ':';
	return path;
}

// One GET on the connection; its body to out.
static void get(int s, int out, const char *host, const char *path)
{
	int n = snprintf(buf, sizeof buf, "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", path, host);
	if (write(s, buf, n) != n)
		fail("write");
	size_t have = 0;
	char *end;
	for (;;) {
		ssize_t r = read(s, buf + have, sizeof buf - 1 - have);
		if (r <= 0)
			fail("read");
		have += r;
		buf[have] = '\0';
		if ((end = strstr(buf, "\r\n\r\n")))
			break;
	}
	char *cl = strcasestr(buf, "\r\nContent-Length:");
	if (!cl || cl > end)
		fail("Content-Length");
	long left = atol(cl + 17);
	char *body = end + 4;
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
		const char *path = parse(argv[i], &sa, host, sizeof host);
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
