// What the floor programs share: a numeric URL taken apart and the end of a
// response's header block found. Benchmark helpers, not a client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// "<scheme>a.b.c.d:port/path" into the address, host ("a.b.c.d:port") and
// path; NULL when url is not of that form.
static const char *parse_numeric_url(const char *url, const char *scheme, struct sockaddr_in *sa,
                                     char *host, size_t hostlen)
{
	size_t n = strlen(scheme);
	if (strncmp(url, scheme, n) != 0)
		return NULL;
	const char *h = url + n, *path = strchr(h, '/'), *colon = strchr(h, ':');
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

// In the NUL-terminated start of a response, where the body begins, with
// its Content-Length in *length (-1 when there is none); NULL while the
// header block has not all arrived.
static char *body_start(char *response, long *length)
{
	char *end = strstr(response, "\r\n\r\n");
	if (!end)
		return NULL;
	char *field = strcasestr(response, "\r\nContent-Length:");
	*length = field && field < end ? atol(field + 17) : -1;
	return end + 4;
}
