// A redirect that cannot be followed leaves the caller's request set-up as
// it was: the next request on the client, issued without setting anything
// again, goes out with the method, fields and body of before the redirect.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libubox/uloop.h>
#include <libuclient/uclient.h>

#include "loopback.h"

namespace
{

// Records each connection's request (head and Content-Length body) and
// answers /moved with a redirect to redirect_to, anything else with "ok".
class recording_server
{
      public:
	recording_server(int status, std::string redirect_to)
	    : status_(status), redirect_to_(std::move(redirect_to))
	{
		// Listening comes before the thread starts: port_ is then set for url(), and a client that
		// connects before the first accept waits in the backlog.
		fd_ = listen_on_loopback(SOCK_CLOEXEC, &port_);
		thread_ = std::thread([this] { serve(); });
	}
	~recording_server()
	{
		// The shutdown makes the blocked accept fail, which ends serve() and lets join return. The
		// descriptor is closed only after that, so the thread never calls accept on a number that
		// has been reused.
		shutdown(fd_, SHUT_RDWR);
		thread_.join();
		close(fd_);
	}
	std::string url(const char *path) const
	{
		return "http://127.0.0.1:" + std::to_string(port_) + path;
	}
	std::vector<std::string> requests()
	{
		// Returns a copy taken under the lock, because the server thread may still be appending.
		std::lock_guard<std::mutex> lock(mutex_);
		return requests_;
	}

      private:
	void serve()
	{
		int conn;
		while ((conn = accept(fd_, nullptr, nullptr)) >= 0) {
			std::string request = read_request(conn);
			{
				// Recorded before the answer is written, so a client that has seen the answer can
				// count on its request being in the list.
				std::lock_guard<std::mutex> lock(mutex_);
				requests_.push_back(request);
			}
			std::string answer = request.find(" /moved ") != std::string::npos
			                         ? "HTTP/1.1 " + std::to_string(status_) +
			                               " X\r\nLocation: " + redirect_to_ +
			                               "\r\nContent-Length: 0\r\n\r\n"
			                         : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
			if (write(conn, answer.data(), answer.size()) < 0)
				ADD_FAILURE() << "write";
			close(conn);
		}
	}
	static std::string read_request(int conn)
	{
		std::string in;
		char buf[4096];
		ssize_t n;
		size_t end;
		while ((end = in.find("\r\n\r\n")) == std::string::npos &&
		       (n = read(conn, buf, sizeof(buf))) > 0)
			in.append(buf, (size_t)n);
		if (end == std::string::npos)
			return in;
		size_t at = in.find("Content-Length: ");
		// Without the field at is npos, which is not below end, so the length is 0; a match inside
		// the body is ignored too. 16 is the length of "Content-Length: ", and stoul stops at the
		// line's CR.
		size_t length = at < end ? std::stoul(in.substr(at + 16)) : 0;
		while (in.size() < end + 4 + length && (n = read(conn, buf, sizeof(buf))) > 0)
			in.append(buf, (size_t)n);
		return in;
	}

	int status_;
	std::string redirect_to_;
	int fd_ = -1;
	int port_ = 0;
	std::mutex mutex_;
	std::vector<std::string> requests_;
	std::thread thread_;
};

// Lives on the test's stack for one round; the callbacks reach it through run.
struct run_state {
	std::string next_url;
	int redirect_result = 0;
	bool next_started = false;
	bool eof = false;
};
run_state *run;

void on_headers(uclient *cl)
{
	// 200 is the answer to the next URL; another status is the redirect under test.
	if (cl->status_code == 200)
		return;
	run->redirect_result = uclient_http_redirect(cl);
	// Straight on to the next URL, setting nothing of the request again.
	run->next_started = uclient_set_url(cl, run->next_url.c_str(), nullptr) == 0 &&
	                    uclient_connect(cl) == 0 && uclient_request(cl) == 0;
	// No further callback can be counted on to end the loop, so stop it here.
	if (!run->next_started)
		uloop_cancelled = true;
}

void on_read(uclient *cl)
{
	char buf[64];
	while (uclient_read(cl, buf, sizeof(buf)) > 0) {
	}
}

void on_eof(uclient *)
{
	run->eof = true;
	uloop_cancelled = true;
}

void on_error(uclient *, int)
{
	uloop_cancelled = true;
}

const uclient_cb callbacks = {
    .data_read = on_read,
    .data_sent = nullptr,
    .data_eof = on_eof,
    .header_done = on_headers,
    .error = on_error,
};

// A port of 127.0.0.1 bound but not listening: connects are refused.
struct refused_port {
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int port = 0;
	refused_port()
	{
		// The port is left 0 for the kernel to choose, and the socket stays open so that nobody
		// else can take the port during the test.
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(a);
		if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 &&
		    getsockname(fd, (sockaddr *)&a, &len) == 0)
			port = ntohs(a.sin_port);
	}
	~refused_port() { close(fd); }
};

TEST(UclientRedirect, FailedRedirectRestoresMethodFieldsAndBody)
{
	// The method and Content-Type outlive the failed redirect, while a length of 0 shows that
	// "k=v" is not sent a second time.
	const std::string expected = "POST /next HTTP/1.1\r\n"
	                             "Host: 127.0.0.1:%PORT%\r\n"
	                             "Content-Type: application/x-www-form-urlencoded\r\n"
	                             "Content-Length: 0\r\n"
	                             "Connection: close\r\n\r\n";
	refused_port nowhere;
	ASSERT_GT(nowhere.port, 0);
	const std::string gone = "http://127.0.0.1:" + std::to_string(nowhere.port) + "/gone";
	// 303 and 302 change the method and drop the body and its type; 307
	// and 308 send the body again.
	for (int status : {302, 303, 307, 308}) {
		SCOPED_TRACE(status);
		recording_server server(status, gone);
		run_state state;
		state.next_url = server.url("/next");
		run = &state;
		// The callbacks of the round before left this set.
		uloop_cancelled = false;
		ASSERT_EQ(uloop_init(), 0);
		uclient *cl = uclient_new(server.url("/moved").c_str(), nullptr, &callbacks);
		ASSERT_NE(cl, nullptr);
		ASSERT_EQ(uclient_connect(cl), 0);
		ASSERT_EQ(uclient_http_set_request_type(cl, "POST"), 0);
		uclient_http_set_header(cl, "Content-Type", "application/x-www-form-urlencoded");
		ASSERT_EQ(uclient_write(cl, "k=v", 3), 3);
		ASSERT_EQ(uclient_request(cl), 0);
		// The limit, in milliseconds, only matters when no callback ends the loop.
		uloop_run_timeout(10000);
		uclient_free(cl);
		uloop_done();
		run = nullptr;

		EXPECT_LT(state.redirect_result, 0);
		EXPECT_TRUE(state.next_started);
		EXPECT_TRUE(state.eof);
		std::vector<std::string> requests = server.requests();
		// The redirect's target is another port, so this server sees just /moved and /next.
		ASSERT_EQ(requests.size(), 2u);
		EXPECT_EQ(requests[0].rfind("POST /moved ", 0), 0u);
		EXPECT_NE(requests[0].find("\r\n\r\nk=v"), std::string::npos);
		std::string want = expected;
		want.replace(want.find("%PORT%"), 6, server.url("").substr(17));
		EXPECT_EQ(requests[1], want);
	}
}

} // namespace
