// A listening TCP socket on 127.0.0.1 for the client's C++ tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Listens on an ephemeral port of 127.0.0.1 with a socket of SOCK_STREAM
// and flags (SOCK_CLOEXEC, SOCK_NONBLOCK); the descriptor, its port in
// *port (0 when it could not listen).
inline int listen_on_loopback(int flags, int *port)
{
	int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	*port = 0;
	if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && listen(fd, 8) == 0 &&
	    getsockname(fd, (sockaddr *)&a, &len) == 0)
		*port = ntohs(a.sin_port);
	return fd;
}
