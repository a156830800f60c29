// floor-tls [-l] [-g GROUPS] CAFILE FILE URL...: the least a program written
// plainly on OpenSSL does to fetch https URLs of one origin as webpull
// --ca-certificate=CAFILE -O FILE does: one connection, kept for every URL,
// TLS with the peer's chain checked against CAFILE and its address against
// the URL's host, a GET each, FILE opened (and truncated) for each body and
// closed after it. The benchmarks' floor for webpull's HTTPS start-up and
// per-URL cost, not a client: numeric IPv4 hosts, bodies framed by
// Content-Length, no redirects, no errors survived. -l starts OpenSSL with
// the least it allows: no configuration file, no exit handler, no tables of
// legacy cipher names or of error texts. -g offers only GROUPS for the key
// exchange (an OpenSSL groups list): the configuration file a program
// loads can choose another group than OpenSSL's own default, so a floor
// compared with such a program names the group that program used.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "floor.h"

static char buf[64 * 1024];

static void fail(const char *what)
{
	fprintf(stderr, "floor-tls: %s\n", what);
	ERR_print_errors_fp(stderr);
	exit(1);
}

static int read_some(SSL *ssl, char *to, int room)
{
	int r = SSL_read(ssl, to, room);
	if (r <= 0)
		fail("read");
	return r;
}

// One GET on the connection; its body to a fresh FILE.
static void get(SSL *ssl, const char *name, const char *host, const char *path)
{
	int n = snprintf(buf, sizeof buf, "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", path, host);
	if (SSL_write(ssl, buf, n) != n)
		fail("write");
	int have = 0;
	char *body;
	long left;
	do {
		have += read_some(ssl, buf + have, (int)sizeof buf - 1 - have);
		buf[have] = '\0';
	} while (!(body = body_start(buf, &left)));
	if (left < 0)
		fail("Content-Length");
	int out = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (out < 0)
		fail(name);
	for (;;) {
		long take = have - (body - buf);
		if (take > left)
			take = left;
		if (write(out, body, take) != take)
			fail("write");
		left -= take;
		if (!left)
			break;
		have = read_some(ssl, buf, (int)sizeof buf);
		body = buf;
	}
	if (close(out) != 0)
		fail(name);
}

int main(int argc, char **argv)
{
	int lean = argc > 1 && strcmp(argv[1], "-l") == 0;
	argv += lean;
	argc -= lean;
	const char *groups = NULL;
	if (argc > 2 && strcmp(argv[1], "-g") == 0) {
		groups = argv[2];
		argv += 2;
		argc -= 2;
	}
	if (argc < 4) {
		fprintf(stderr, "usage: floor-tls [-l] [-g GROUPS] CAFILE FILE "
		                "https://a.b.c.d:port/path...\n");
		return 2;
	}
	char host[64];
	struct sockaddr_in sa = {0};
	if (!parse_numeric_url(argv[3], "https://", &sa, host, sizeof host))
		fail("not https://a.b.c.d:port/path");

	if (lean)
		OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT |
		                     OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
		                     OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
		                     OPENSSL_INIT_NO_LOAD_SSL_STRINGS,
		                 NULL);
	SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
	if (!ctx || SSL_CTX_load_verify_locations(ctx, argv[1], NULL) != 1)
		fail("CA file");
	if (groups && SSL_CTX_set1_groups_list(ctx, groups) != 1)
		fail("groups");
	SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s < 0 || connect(s, (struct sockaddr *)&sa, sizeof sa) < 0)
		fail("connect");
	char address[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &sa.sin_addr, address, sizeof address);
	SSL *ssl = SSL_new(ctx);
	if (!ssl || !SSL_set_fd(ssl, s) ||
	    !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address) || SSL_connect(ssl) != 1)
		fail("handshake");

	for (int i = 3; i < argc; i++) {
		char other[64];
		struct sockaddr_in to = {0};
		const char *path = parse_numeric_url(argv[i], "https://", &to, other, sizeof other);
		if (!path || strcmp(other, host) != 0)
			fail("not a URL of the first URL's origin");
		get(ssl, argv[2], host, path);
	}
	return 0;
}
