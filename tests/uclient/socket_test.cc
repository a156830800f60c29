// The client's own sockets, read back from the descriptors it holds in this
// process: their options, and a kept one that the server closes while idle.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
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

// Answers one request per connection, allowing keep-alive, then closes it.
class answer_and_close
{
      public:
	answer_and_close()
	{
		fd_ = listen_on_loopback(SOCK_CLOEXEC, &port);
		thread_ = std::thread([this] { serve(); });
	}
	~answer_and_close()
	{
		shutdown(fd_, SHUT_RDWR);
		thread_.join();
		close(fd_);
	}
	std::string url(const char *path) const
	{
		return "http://127.0.0.1:" + std::to_string(port) + path;
	}
	int port = 0;
	std::atomic<int> connections{0};
	std::atomic<int> requests{0};

      private:
	void serve()
	{
		int conn;
		while ((conn = accept(fd_, nullptr, nullptr)) >= 0) {
			connections++;
			std::string in;
			char buf[4096];
			ssize_t n;
			while (in.find("\r\n\r\n") == std::string::npos &&
			       (n = read(conn, buf, sizeof(buf))) > 0)
				in.append(buf, (size_t)n);
			if (!in.empty())
				requests++;
			const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
			if (write(conn, answer, sizeof(answer) - 1) < 0)
				ADD_FAILURE() << "write";
			close(conn);
		}
	}
	int fd_ = -1;
	std::thread thread_;
};

int ends = 0;
int sent_before_end = 0; // data_sent calls that came before the end
bool complete = false;

void on_sent(uclient *)
{
	if (ends == 0)
		sent_before_end++;
}

void drain(uclient *cl)
{
	char buf[64];
	while (uclient_read(cl, buf, sizeof(buf)) > 0) {
	}
}

void on_eof(uclient *cl)
{
	ends++;
	complete = cl->data_eof;
	uloop_cancelled = true;
}

void on_error(uclient *, int)
{
	ends++;
	complete = false;
	uloop_cancelled = true;
}

const uclient_cb fetch_callbacks = {
    .data_read = drain,
    .data_sent = on_sent,
    .data_eof = on_eof,
    .header_done = nullptr,
    .error = on_error,
};

bool fetch(uclient *cl, const std::string &url)
{
	ends = 0;
	sent_before_end = 0;
	complete = false;
	uloop_cancelled = false;
	if (uclient_set_url(cl, url.c_str(), nullptr) < 0 || uclient_connect(cl) < 0 ||
	    uclient_request(cl) < 0)
		return false;
	uloop_run_timeout(10000);
	return ends == 1 && complete && sent_before_end == 1;
}

// A kept connection sits in the loop's watch: when the server closes it
// while the client is idle, the loop says so and the client lets it go, so
// the next request goes on a new connection at once, not after a failed
// send on the old one.
TEST(UclientSocket, KeptConnectionClosedWhileIdleIsLetGo)
{
	answer_and_close server;
	ASSERT_GT(server.port, 0);
	ASSERT_EQ(uloop_init(), 0);
	uclient *cl = uclient_new(server.url("/a").c_str(), nullptr, &fetch_callbacks);
	ASSERT_NE(cl, nullptr);
	ASSERT_TRUE(fetch(cl, server.url("/a")));
	// The loop runs while the connection is idle, until the client has let
	// the closed one go (bounded: a client that never does fails here).
	for (int pass = 0; pass < 500 && !sockets_to(server.port).empty(); pass++) {
		uloop_cancelled = false;
		uloop_run_timeout(10);
	}
	EXPECT_TRUE(sockets_to(server.port).empty());
	ASSERT_TRUE(fetch(cl, server.url("/b")));
	EXPECT_EQ(server.connections, 2);
	EXPECT_EQ(server.requests, 2);
	uclient_free(cl);
	uloop_done();
}

int sent_calls = 0;

void end_when_sent(uclient *)
{
	sent_calls++;
	uloop_cancelled = true;
}

const uclient_cb sent_callbacks = {
    .data_read = nullptr,
    .data_sent = end_when_sent,
    .data_eof = nullptr,
    .header_done = nullptr,
    .error = nullptr,
};

// A request written whole when it is issued is reported sent from the
// loop's next turn, though the server never answers (the loop would
// otherwise run until its own limit without a word).
TEST(UclientSocket, SentIsReportedBeforeAnyAnswer)
{
	int port = 0;
	int server = listen_on_loopback(SOCK_CLOEXEC, &port);
	ASSERT_GT(port, 0);
	ASSERT_EQ(uloop_init(), 0);
	std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
	uclient *cl = uclient_new(url.c_str(), nullptr, &sent_callbacks);
	ASSERT_NE(cl, nullptr);
	sent_calls = 0;
	uloop_cancelled = false;
	ASSERT_EQ(uclient_connect(cl), 0);
	ASSERT_EQ(uclient_request(cl), 0);
	EXPECT_EQ(sent_calls, 0); // never inside the call itself
	uloop_run_timeout(10000);
	EXPECT_EQ(sent_calls, 1);
	uclient_free(cl);
	uloop_done();
	close(server);
}

} // namespace
