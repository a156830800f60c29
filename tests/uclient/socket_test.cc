// Options of the client's own socket, read back from the descriptor the
// client holds in this process: no timing, no seam.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <libubox/uloop.h>
#include <libuclient/uclient.h>

#include "loopback.h"

namespace
{

const uclient_cb no_callbacks = {};

// This process's TCP sockets connected to port on 127.0.0.1.
std::vector<int> sockets_to(int port)
{
	std::vector<int> found;
	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		return found;
	while (dirent *e = readdir(dir)) {
		int fd = std::atoi(e->d_name);
		struct stat st;
		sockaddr_in peer = {};
		socklen_t len = sizeof(peer);
		if (e->d_name[0] == '.' || fd == dirfd(dir) || fstat(fd, &st) != 0 ||
		    !S_ISSOCK(st.st_mode) || getpeername(fd, (sockaddr *)&peer, &len) != 0)
			continue;
		if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
			found.push_back(fd);
	}
	closedir(dir);
	return found;
}

// The request goes out as one write, and TLS's Finished as another right
// before it: Nagle's algorithm would hold the second until the peer's
// delayed ACK. Every connection the client makes carries TCP_NODELAY.
TEST(UclientSocket, ConnectionHasNoDelay)
{
	int port = 0;
	int server = listen_on_loopback(SOCK_CLOEXEC, &port);
	ASSERT_GT(port, 0);
	ASSERT_EQ(uloop_init(), 0);
	std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
	uclient *cl = uclient_new(url.c_str(), nullptr, &no_callbacks);
	ASSERT_NE(cl, nullptr);
	ASSERT_EQ(uclient_connect(cl), 0);
	std::vector<int> fds = sockets_to(port);
	ASSERT_EQ(fds.size(), 1u);
	int on = 0;
	socklen_t len = sizeof(on);
	ASSERT_EQ(getsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
	EXPECT_NE(on, 0);
	uclient_free(cl);
	EXPECT_TRUE(sockets_to(port).empty());
	uloop_done();
	close(server);
}

} // namespace
