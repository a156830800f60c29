// Callbacks that end the request and start the next one on the same client,
// as the downloader's finish step does, against a small loopback server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <libubox/uloop.h>
#include <libuclient/uclient.h>

#include "loopback.h"

namespace
{

// Answers each connection's request from a table of canned responses by
// request path, then closes. Runs on its own thread until destroyed.
class canned_server
{
      public:
	explicit canned_server(std::map<std::string, std::string> answers)
	    : answers_(std::move(answers))
	{
		fd_ = listen_on_loopback(SOCK_CLOEXEC, &port_);
		thread_ = std::thread([this] { serve(); });
	}
	~canned_server()
	{
		stopping_ = true;
		shutdown(fd_, SHUT_RDWR);
		thread_.join();
		close(fd_);
	}
	std::string url(const char *path) const
	{
		return "http://127.0.0.1:" + std::to_string(port_) + path;
	}

      private:
	void serve()
	{
		for (;;) {
			int conn = accept(fd_, nullptr, nullptr);
			if (conn < 0)
				return;
			std::string request;
			char buf[4096];
			ssize_t n;
			while (request.find("\r\n\r\n") == std::string::npos &&
			       (n = read(conn, buf, sizeof(buf))) > 0)
				request.append(buf, (size_t)n);
			std::string path = request.substr(4, request.find(' ', 4) - 4);
			const std::string &answer = answers_[path];
			if (!answer.empty() && write(conn, answer.data(), answer.size()) < 0)
				ADD_FAILURE() << "write";
			close(conn);
			if (stopping_)
				return;
		}
	}

	std::map<std::string, std::string> answers_;
	int fd_ = -1;
	int port_ = 0;
	std::atomic<bool> stopping_{false};
	std::thread thread_;
};

// What the callbacks saw, and what they do next.
struct run_log {
	std::vector<std::string> events;
	std::string body;
	std::string next_url;    // started from the callback named in `from`
	std::string from;        // "headers", "read", "error" or "eof"
	bool disconnect = false; // end with uclient_disconnect instead
};

run_log *current;

std::string error_event(int code)
{
	return "error " + std::to_string(code);
}

void start(uclient *cl)
{
	ASSERT_EQ(uclient_connect(cl), 0);
	uclient_http_set_header(cl, "User-Agent", "reentry");
	ASSERT_EQ(uclient_request(cl), 0);
}

// The finish step: the next URL from inside the callback, or stop.
void finish(uclient *cl, const char *where)
{
	if (current->from != where)
		return;
	current->from.clear();
	if (current->disconnect) {
		uclient_disconnect(cl);
		uloop_cancelled = true;
		return;
	}
	ASSERT_EQ(uclient_set_url(cl, current->next_url.c_str(), nullptr), 0);
	start(cl);
}

void on_headers(uclient *cl)
{
	current->events.push_back("headers " + std::to_string(cl->status_code));
	finish(cl, "headers");
}

void on_read(uclient *cl)
{
	char buf[256];
	int n;
	while ((n = uclient_read(cl, buf, sizeof(buf))) > 0) {
		current->body.append(buf, (size_t)n);
		if (current->from == "read")
			break;
	}
	finish(cl, "read");
}

void on_eof(uclient *cl)
{
	current->events.push_back(std::string("eof ") + (cl->data_eof ? "1" : "0"));
	if (current->from == "eof")
		return finish(cl, "eof");
	uloop_cancelled = true;
}

void on_error(uclient *cl, int code)
{
	current->events.push_back(error_event(code));
	if (current->from == "error")
		return finish(cl, "error");
	uloop_cancelled = true;
}

const uclient_cb callbacks = {
    .data_read = on_read,
    .data_sent = nullptr,
    .data_eof = on_eof,
    .header_done = on_headers,
    .error = on_error,
};

run_log run(const std::string &first, run_log log)
{
	current = &log;
	uloop_cancelled = false;
	uloop_init();
	uclient *cl = uclient_new(first.c_str(), nullptr, &callbacks);
	EXPECT_NE(cl, nullptr);
	if (cl) {
		start(cl);
		// A bound for a broken client only; every case ends long before.
		uloop_run_timeout(20000);
		uclient_free(cl);
	}
	uloop_done();
	current = nullptr;
	return log;
}

std::string answer(int status, const std::string &body)
{
	return "HTTP/1.1 " + std::to_string(status) +
	       " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(UclientReentry, NextRequestFromEachCallback)
{
	const std::string old_body(100000, 'o');
	canned_server server({{"/old", answer(500, old_body)},
	                      {"/new", answer(200, "fresh")},
	                      {"/garbage", "not http at all\r\n\r\n"}});
	const struct {
		const char *from, *first;
		std::vector<std::string> events;
		const char *body_start;
	} cases[] = {
	    {"headers", "/old", {"headers 500", "headers 200", "eof 1"}, "fresh"},
	    {"read", "/old", {"headers 500", "headers 200", "eof 1"}, "ooo"},
	    {"eof", "/old", {"headers 500", "eof 1", "headers 200", "eof 1"}, "ooo"},
	    {"error",
	     "/garbage",
	     {error_event(UCLIENT_ERROR_BAD_RESPONSE), "headers 200", "eof 1"},
	     "fresh"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.from);
		run_log log;
		log.from = c.from;
		log.next_url = server.url("/new");
		run_log out = run(server.url(c.first), log);
		EXPECT_EQ(out.events, c.events);
		EXPECT_EQ(out.body.rfind(c.body_start, 0), 0u) << out.body.substr(0, 20);
		// Whatever was left of the old answer never follows the new request.
		EXPECT_EQ(out.body.substr(out.body.size() - 5), "fresh");
	}
}

TEST(UclientReentry, DisconnectFromACallbackEndsEverything)
{
	canned_server server({{"/big", answer(200, std::string(300000, 'b'))}});
	for (const char *from : {"headers", "read"}) {
		SCOPED_TRACE(from);
		run_log log;
		log.from = from;
		log.disconnect = true;
		run_log out = run(server.url("/big"), log);
		EXPECT_EQ(out.events, std::vector<std::string>{"headers 200"});
		EXPECT_LT(out.body.size(), 300000u);
	}
}

} // namespace
