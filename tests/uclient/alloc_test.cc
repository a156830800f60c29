// Running out of memory at the client's C boundary: every call that
// allocates, and the loop's handlers, turn a failed allocation into their
// failure result and leave the client usable; no exception gets out.
//
// The seam is this program's own operator new (tests/fault/alloc_seam.h),
// which fails every allocation from the n-th on while armed; each case
// sweeps n from 0 until the call succeeds. Nothing in an armed stretch may
// allocate but the client, so the checks come after it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <libubox/uloop.h>
#include <libuclient/uclient.h>

#include "alloc_seam.h"
#include "loopback.h"

namespace
{

// Runs call with allocations failing from the n-th on, n = 0, 1, ..., until
// it succeeds; after each failure (the result the call documents, which
// call tells apart from success) the checks run with no limit. Returns how
// many runs failed, or -1 when no run succeeded or an exception got out.
int sweep(
    const std::function<bool()> &call, const std::function<void()> &after_failure = [] {})
{
	for (long n = 0; n < 1000; n++) {
		allocations_left = n;
		bool ok = false;
		try {
			ok = call();
		} catch (...) {
			allocations_left = -1;
			ADD_FAILURE()
			    << "an exception got out with " << n << " allocations allowed";
			return -1;
		}
		allocations_left = -1;
		if (ok)
			return static_cast<int>(n);
		SCOPED_TRACE(std::to_string(n) + " allocations allowed");
		after_failure();
	}
	ADD_FAILURE() << "never succeeded";
	return -1;
}

struct client_deleter {
	void operator()(uclient *cl) const { uclient_free(cl); }
};
using client_ptr = std::unique_ptr<uclient, client_deleter>;

// What the callbacks saw. They allocate nothing: they run while armed.
struct run_record {
	int error = -1;
	bool eof = false;
	bool complete = false;
	int status = 0;
	bool redirect = false;    // header_done follows the redirect...
	long redirect_budget = 0; // ...with this many allocations allowed
	int redirect_result = 0;
	int request_after = 0; // uclient_request's result after a failed redirect
	bool stop_when_sent = false;
};

run_record record;
char sink[256];

void on_read(uclient *cl)
{
	while (uclient_read(cl, sink, sizeof(sink)) > 0) {
	}
}

void on_eof(uclient *cl)
{
	record.eof = true;
	record.complete = cl->data_eof;
	uloop_cancelled = true;
}

void on_headers(uclient *cl)
{
	record.status = cl->status_code;
	if (!record.redirect)
		return;
	allocations_left = record.redirect_budget;
	record.redirect_result = uclient_http_redirect(cl);
	if (record.redirect_result < 0)
		record.request_after = uclient_request(cl);
	allocations_left = -1;
	uclient_disconnect(cl);
	uloop_cancelled = true;
}

void on_sent(uclient *)
{
	if (record.stop_when_sent)
		uloop_cancelled = true;
}

void on_error(uclient *, int code)
{
	record.error = code;
	uloop_cancelled = true;
}

const uclient_cb callbacks = {
    .data_read = on_read,
    .data_sent = on_sent,
    .data_eof = on_eof,
    .header_done = on_headers,
    .error = on_error,
};

// A listening socket on 127.0.0.1, never blocking. The kernel completes
// connects to it, so a test connects first and accepts afterwards on the
// same thread.
struct listener {
	int fd = -1;
	int port = 0;
	listener() { fd = listen_on_loopback(SOCK_CLOEXEC | SOCK_NONBLOCK, &port); }
	// The head of the request on the next connection made, or "".
	std::string next_request() const
	{
		std::string in;
		int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
		if (conn < 0)
			return in;
		char buf[4096];
		ssize_t n;
		while (in.find("\r\n\r\n") == std::string::npos &&
		       (n = read(conn, buf, sizeof(buf))) > 0)
			in.append(buf, static_cast<size_t>(n));
		close(conn);
		return in;
	}
	~listener() { close(fd); }
	std::string url(const char *path) const
	{
		return "http://127.0.0.1:" + std::to_string(port) + path;
	}
	// Sends text on every connection made so far and closes them: the
	// last is the live one; those of failed attempts are closed already
	// and must not fill the backlog.
	void answer(const std::string &text = "") const
	{
		int conn;
		while ((conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
			if (send(conn, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
				// The client's end of a failed attempt is gone.
			}
			close(conn);
		}
	}
};

// Long enough that the client's copies need the heap, not a small string.
const char long_path[] = "/a/path/long/enough/for/the/heap";
const char long_name[] = "X-A-Field-Name-Past-Small-Strings";
const char long_value[] = "a field value past small strings";

class UclientAlloc : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		record = {};
		uloop_cancelled = false;
		ASSERT_EQ(uloop_init(), 0);
		ASSERT_GT(server.port, 0);
	}
	void TearDown() override { uloop_done(); }

	client_ptr make(const std::string &url)
	{
		return client_ptr(uclient_new(url.c_str(), nullptr, &callbacks));
	}

	// Connects cl, issues a GET and has the server answer it with wire.
	void start(uclient *cl, const std::string &wire)
	{
		record.eof = false;
		record.error = -1;
		uloop_cancelled = false;
		ASSERT_EQ(uclient_connect(cl), 0);
		ASSERT_EQ(uclient_request(cl), 0);
		server.answer(wire);
	}

	listener server;
};

TEST_F(UclientAlloc, NewGivesNull)
{
	uclient *cl = nullptr;
	int failed = sweep([&] {
		cl = uclient_new("http://user:pw@example.com/a/path/long/enough/for/the/heap",
		                 "someone:a-secret-past-small-strings", &callbacks);
		return cl != nullptr;
	});
	EXPECT_GT(failed, 0);
	ASSERT_NE(cl, nullptr);
	EXPECT_STREQ(cl->url->location, long_path);
	EXPECT_STREQ(cl->url->auth, "someone:a-secret-past-small-strings");
	uclient_free(cl);
}

TEST_F(UclientAlloc, FailedUrlChangeKeepsTheOldUrlAndBlocksIt)
{
	const std::string first = server.url("/first"), next = server.url(long_path);
	for (bool proxy : {false, true}) {
		SCOPED_TRACE(proxy ? "uclient_set_proxy_url" : "uclient_set_url");
		client_ptr cl = make(first);
		ASSERT_NE(cl, nullptr);
		int failed = sweep(
		    [&] {
			    if (proxy)
				    return uclient_set_proxy_url(cl.get(), next.c_str(), nullptr) ==
				           0;
			    return uclient_set_url(cl.get(), next.c_str(), nullptr) == 0;
		    },
		    [&] {
			    EXPECT_STREQ(cl->url->location, "/first");
			    EXPECT_EQ(cl->proxy_url, nullptr);
			    EXPECT_LT(uclient_connect(cl.get()), 0);
			    ASSERT_EQ(uclient_set_url(cl.get(), first.c_str(), nullptr), 0);
		    });
		EXPECT_GT(failed, 0);
		EXPECT_STREQ(cl->url->location, long_path);
		EXPECT_EQ(cl->proxy_url != nullptr, proxy);
	}
}

TEST_F(UclientAlloc, SettersAndFileNamesGiveTheirFailureResult)
{
	client_ptr cl = make(server.url("/"));
	ASSERT_NE(cl, nullptr);
	EXPECT_GT(
	    sweep([&] { return uclient_http_set_header(cl.get(), long_name, long_value) == 0; }),
	    0);
	const std::string body(100, 'b');
	int r = 0;
	EXPECT_GT(sweep([&] { return (r = uclient_write(cl.get(), body.data(), 100)) == 100; },
	                [&] { EXPECT_LT(r, 0); }),
	          0);
	char *file = nullptr;
	EXPECT_GT(sweep([&] {
		          file = uclient_get_url_filename("/dir/a-file-name-past-small-strings?q",
		                                          "index.html");
		          return file != nullptr;
	          }),
	          0);
	EXPECT_STREQ(file, "a-file-name-past-small-strings");
	std::free(file);
}

TEST_F(UclientAlloc, FailedConnectOrRequestLeavesNoConnection)
{
	client_ptr cl = make(server.url(long_path));
	ASSERT_NE(cl, nullptr);
	ASSERT_EQ(uclient_http_set_header(cl.get(), long_name, long_value), 0);
	EXPECT_GT(
	    sweep([&] { return uclient_connect(cl.get()) == 0 && uclient_request(cl.get()) == 0; },
	          [&] {
		          EXPECT_LT(uclient_request(cl.get()), 0) << "a connection was left";
		          server.answer();
	          }),
	    0);
	server.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
	uloop_run_timeout(10000);
	EXPECT_EQ(record.status, 200);
	EXPECT_TRUE(record.eof);
	EXPECT_TRUE(record.complete);
}

TEST_F(UclientAlloc, LoopEndsTheRequestWithTheUnknownError)
{
	const std::string wire = std::string("HTTP/1.1 200 OK\r\n") + long_name + ": " +
	                         long_value + "\r\nContent-Length: 2\r\n\r\nok";
	client_ptr cl = make(server.url("/"));
	ASSERT_NE(cl, nullptr);
	ASSERT_NO_FATAL_FAILURE(start(cl.get(), wire));
	int failed = sweep(
	    [&] {
		    uloop_run_timeout(10000);
		    return record.eof;
	    },
	    [&] {
		    EXPECT_EQ(record.error, UCLIENT_ERROR_UNKNOWN);
		    ASSERT_NO_FATAL_FAILURE(start(cl.get(), wire));
	    });
	EXPECT_GT(failed, 0);
	EXPECT_TRUE(record.complete);
	EXPECT_EQ(record.error, -1);
}

TEST_F(UclientAlloc, FailedRedirectLeavesNoConnection)
{
	client_ptr cl = make(server.url("/"));
	ASSERT_NE(cl, nullptr);
	int failed = 0;
	for (long n = 0; n < 1000; n++) {
		SCOPED_TRACE(std::to_string(n) + " allocations allowed");
		// Its own target each time: a connect made before a failure stays
		// unaccepted there.
		listener target;
		const std::string wire =
		    "HTTP/1.1 302 Found\r\nLocation: " + target.url(long_path) +
		    "\r\nContent-Length: 0\r\n\r\n";
		ASSERT_EQ(uclient_set_url(cl.get(), server.url("/").c_str(), nullptr), 0);
		record = {};
		record.redirect = true;
		record.redirect_budget = n;
		ASSERT_NO_FATAL_FAILURE(start(cl.get(), wire));
		uloop_run_timeout(10000);
		ASSERT_EQ(record.status, 302);
		if (record.redirect_result == 1) {
			EXPECT_STREQ(cl->url->location, long_path);
			break;
		}
		EXPECT_LT(record.redirect_result, 0);
		EXPECT_LT(record.request_after, 0);
		failed++;
	}
	EXPECT_EQ(record.redirect_result, 1);
	EXPECT_GT(failed, 0);
}

TEST_F(UclientAlloc, FailedRedirectPutsTheRequestSetUpBack)
{
	const std::string expected = std::string("POST /again HTTP/1.1\r\nHost: 127.0.0.1:") +
	                             std::to_string(server.port) + "\r\n" + long_name + ": " +
	                             long_value +
	                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
	const std::string body(100, 'b');
	client_ptr cl = make(server.url("/"));
	ASSERT_NE(cl, nullptr);
	int failed = 0;
	for (long n = 0; n < 1000; n++) {
		SCOPED_TRACE(std::to_string(n) + " allocations allowed");
		listener target;
		const std::string wire =
		    "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target.url(long_path) +
		    "\r\nContent-Length: 0\r\n\r\n";
		ASSERT_EQ(uclient_set_url(cl.get(), server.url("/").c_str(), nullptr), 0);
		ASSERT_EQ(uclient_http_set_request_type(cl.get(), "POST"), 0);
		uclient_http_reset_headers(cl.get());
		ASSERT_EQ(uclient_http_set_header(cl.get(), long_name, long_value), 0);
		ASSERT_EQ(uclient_write(cl.get(), body.data(), 100), 100);
		record = {};
		record.redirect = true;
		record.redirect_budget = n;
		ASSERT_NO_FATAL_FAILURE(start(cl.get(), wire));
		uloop_run_timeout(10000);
		ASSERT_EQ(record.status, 307);
		if (record.redirect_result == 1)
			break;
		EXPECT_LT(record.redirect_result, 0);
		failed++;
		// The next request, set up by nothing but the URL, is the caller's
		// own: method and fields as set, the body already sent not again.
		record.stop_when_sent = true;
		uloop_cancelled = false;
		ASSERT_EQ(uclient_set_url(cl.get(), server.url("/again").c_str(), nullptr), 0);
		ASSERT_EQ(uclient_connect(cl.get()), 0);
		ASSERT_EQ(uclient_request(cl.get()), 0);
		uloop_run_timeout(10000);
		EXPECT_EQ(server.next_request(), expected);
		uclient_disconnect(cl.get());
	}
	EXPECT_EQ(record.redirect_result, 1);
	EXPECT_GT(failed, 0);
}

} // namespace
