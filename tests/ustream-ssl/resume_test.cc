// Client sessions resumed: against one OpenSSL server context listening on
// two ports, which resumes whatever a client offers it (TLS 1.3 tickets,
// TLS 1.2 tickets or session IDs) and tells which handshakes it resumed.
#include "fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using tlstest::cert_path;
using tlstest::ctx_ptr;
using tlstest::drive;
using tlstest::plugin;
using tlstest::session_ptr;

namespace
{

const unsigned int invalid = USTREAM_SSL_CERT_INVALID;
const unsigned int mismatch = USTREAM_SSL_CERT_HOST_MISMATCH;

enum class resumption { tls13_ticket, tls12_ticket, tls12_session_id };

struct ssl_ctx_deleter {
	void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct ssl_deleter {
	void operator()(SSL *s) const { SSL_free(s); }
};

ctx_ptr client_context(const char *ca_file)
{
	ctx_ptr ctx(plugin()->context_new(false));
	if (ca_file) {
		EXPECT_EQ(plugin()->context_add_ca_crt_file(ctx.get(), cert_path(ca_file).c_str()),
		          0);
	}
	return ctx;
}

int listen_loopback(int *port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 4) == 0 &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
		*port = ntohs(a.sin_port);
	return fd;
}

// What the server saw of one handshake.
struct handshake_seen {
	int listener; // 0 or 1
	bool reused;
};

// Serves connections one after another on either of its two ports until
// destroyed: a handshake, "bye", close_notify (so that OpenSSL keeps a TLS
// 1.2 session in its cache; unless told to leave it out), close.
class resuming_server
{
      public:
	resuming_server(const char *cert_kind, resumption kind, bool close_notify = true)
	    : close_notify_(close_notify)
	{
		ctx_.reset(SSL_CTX_new(TLS_server_method()));
		SSL_CTX_use_certificate_chain_file(
		    ctx_.get(), cert_path(std::string(cert_kind) + ".crt").c_str());
		SSL_CTX_use_PrivateKey_file(ctx_.get(),
		                            cert_path(std::string(cert_kind) + ".key").c_str(),
		                            SSL_FILETYPE_PEM);
		if (kind != resumption::tls13_ticket)
			SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
		if (kind == resumption::tls12_session_id)
			SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET);
		for (int i = 0; i < 2; i++)
			listen_[i] = listen_loopback(&port_[i]);
		if (pipe(stop_) == 0)
			thread_ = std::thread([this] { serve(); });
	}
	~resuming_server()
	{
		if (thread_.joinable()) {
			(void)!write(stop_[1], "x", 1);
			thread_.join();
		}
		for (int fd : {listen_[0], listen_[1], stop_[0], stop_[1]})
			close(fd);
	}
	resuming_server(const resuming_server &) = delete;
	resuming_server &operator=(const resuming_server &) = delete;

	int port(int listener = 0) const { return port_[listener]; }
	std::vector<handshake_seen> seen()
	{
		std::lock_guard<std::mutex> hold(lock_);
		return seen_;
	}

      private:
	void serve()
	{
		for (;;) {
			pollfd p[3] = {{listen_[0], POLLIN, 0},
			               {listen_[1], POLLIN, 0},
			               {stop_[0], POLLIN, 0}};
			if (poll(p, 3, 10000) <= 0 || p[2].revents)
				return;
			int listener = p[0].revents ? 0 : 1;
			int fd = accept4(listen_[listener], nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				return;
			timeval guard{10, 0};
			setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
			std::unique_ptr<SSL, ssl_deleter> ssl(SSL_new(ctx_.get()));
			SSL_set_fd(ssl.get(), fd);
			if (SSL_accept(ssl.get()) == 1) {
				{
					std::lock_guard<std::mutex> hold(lock_);
					seen_.push_back(
					    {listener, SSL_session_reused(ssl.get()) == 1});
				}
				SSL_write(ssl.get(), "bye", 3);
				if (close_notify_)
					SSL_shutdown(ssl.get());
			}
			close(fd);
		}
	}

	std::unique_ptr<SSL_CTX, ssl_ctx_deleter> ctx_;
	bool close_notify_;
	int listen_[2] = {-1, -1};
	int port_[2] = {0, 0};
	int stop_[2] = {-1, -1};
	std::mutex lock_;
	std::vector<handshake_seen> seen_;
	std::thread thread_;
};

// One client connection: what session_resume said, and what verify said
// after the handshake. The session reads to the server's close_notify, so
// TLS 1.3 tickets arrive.
struct visit {
	int offered = -100;
	unsigned int faults = ~0u;
	std::string got;
};

visit connect_once(ustream_ssl_ctx *ctx, const resuming_server &srv, const char *name,
                   int listener = 0, int end = 0)
{
	visit v;
	int fd = tlstest::connect_to(srv.port(listener));
	session_ptr s(fd >= 0 ? plugin()->session_new(ctx, fd, name) : nullptr);
	if (s) {
		v.offered = plugin()->session_resume(s.get(), srv.port(listener));
		int r = drive(fd, [&] { return plugin()->session_handshake(s.get()); });
		EXPECT_EQ(r, USTREAM_SSL_OK) << plugin()->session_error(s.get());
		v.faults = plugin()->session_verify(s.get());
		char buf[64];
		while ((r = drive(fd, [&] {
			        return plugin()->session_read(s.get(), buf, sizeof buf);
		        })) > 0)
			v.got.append(buf, static_cast<size_t>(r));
		EXPECT_EQ(r, end) << plugin()->session_error(s.get());
	}
	s.reset();
	if (fd >= 0)
		close(fd);
	return v;
}

std::vector<bool> reused(resuming_server &srv)
{
	std::vector<bool> out;
	for (const handshake_seen &h : srv.seen())
		out.push_back(h.reused);
	return out;
}

} // namespace

TEST(UstreamResume, EachKindResumesForTheSameNameAndPort)
{
	for (resumption kind :
	     {resumption::tls13_ticket, resumption::tls12_ticket, resumption::tls12_session_id}) {
		SCOPED_TRACE(static_cast<int>(kind));
		ctx_ptr ctx = client_context("ca.crt");
		resuming_server srv("valid", kind);
		std::vector<int> offered;
		for (int i = 0; i < 3; i++) {
			visit v = connect_once(ctx.get(), srv, "localhost");
			offered.push_back(v.offered);
			EXPECT_EQ(v.faults, 0u);
			EXPECT_EQ(v.got, "bye");
		}
		EXPECT_EQ(offered, (std::vector<int>{0, 1, 1}));
		EXPECT_EQ(reused(srv), (std::vector<bool>{false, true, true}));
	}
}

// Since TLS 1.1 a session outlives a connection closed without close_notify;
// many servers close so after an answer, and OpenSSL marks the session it
// read that end on unresumable.
TEST(UstreamResume, AnEndWithoutCloseNotifyKeepsTheSession)
{
	for (resumption kind :
	     {resumption::tls13_ticket, resumption::tls12_ticket, resumption::tls12_session_id}) {
		SCOPED_TRACE(static_cast<int>(kind));
		ctx_ptr ctx = client_context("ca.crt");
		resuming_server srv("valid", kind, false);
		std::vector<int> offered;
		for (int i = 0; i < 3; i++) {
			visit v = connect_once(ctx.get(), srv, "localhost", 0, USTREAM_SSL_ERROR);
			offered.push_back(v.offered);
			EXPECT_EQ(v.got, "bye");
		}
		EXPECT_EQ(offered, (std::vector<int>{0, 1, 1}));
		// The server's cache forgets a session ID whose connection ended
		// without close_notify; a ticket needs no cache.
		if (kind != resumption::tls12_session_id) {
			EXPECT_EQ(reused(srv), (std::vector<bool>{false, true, true}));
		}
	}
}

// The server would resume any of these; the client offers none of them.
TEST(UstreamResume, NoSessionForAnotherNameOrPort)
{
	ctx_ptr ctx = client_context("ca.crt");
	resuming_server srv("valid", resumption::tls13_ticket);
	EXPECT_EQ(connect_once(ctx.get(), srv, "localhost").offered, 0);
	EXPECT_EQ(connect_once(ctx.get(), srv, "127.0.0.1").offered, 0);
	EXPECT_EQ(connect_once(ctx.get(), srv, "localhost", 1).offered, 0);
	// Each origin kept its own last session meanwhile.
	EXPECT_EQ(connect_once(ctx.get(), srv, "LocalHost.").offered, 1);
	EXPECT_EQ(connect_once(ctx.get(), srv, "127.0.0.1").offered, 1);
	EXPECT_EQ(connect_once(ctx.get(), srv, "localhost", 1).offered, 1);
	EXPECT_EQ(reused(srv), (std::vector<bool>{false, false, false, true, true, true}));
	// Another context keeps sessions of its own.
	ctx_ptr other = client_context("ca.crt");
	EXPECT_EQ(connect_once(other.get(), srv, "localhost").offered, 0);
}

// A resumed session brings its certificate and the verdict of its chain
// check along; the name is checked again.
TEST(UstreamResume, ResumedSessionReportsTheSameFaults)
{
	const struct {
		const char *cert;
		const char *ca;
		const char *name;
		unsigned int faults;
	} cases[] = {
	    {"wrong_host", "ca.crt", "localhost", mismatch},
	    {"self_signed", "ca.crt", "localhost", invalid},
	    {"valid", "second_ca.crt", "localhost", invalid},
	    {"expired_wrong", "ca.crt", "127.0.0.1", invalid | mismatch},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.cert) + " as " + c.name);
		ctx_ptr ctx = client_context(c.ca);
		resuming_server srv(c.cert, resumption::tls13_ticket);
		visit first = connect_once(ctx.get(), srv, c.name);
		visit again = connect_once(ctx.get(), srv, c.name);
		EXPECT_EQ(first.faults, c.faults);
		EXPECT_EQ(again.faults, c.faults);
		EXPECT_EQ(again.offered, 1);
		EXPECT_EQ(reused(srv), (std::vector<bool>{false, true}));
	}
}

// The session kept from a handshake checked against no CA carries that
// verdict: once a CA file is added it is not offered, and the next
// handshake is checked against the CAs as they are now.
TEST(UstreamResume, AddedCaFileForgetsKeptSessions)
{
	for (bool anchor : {false, true}) {
		SCOPED_TRACE(anchor ? "anchor file" : "CA file");
		ctx_ptr ctx = client_context(nullptr);
		resuming_server srv("valid", resumption::tls12_session_id);
		EXPECT_EQ(connect_once(ctx.get(), srv, "localhost").faults, invalid);
		const std::string ca = cert_path("ca.crt");
		EXPECT_EQ(anchor ? plugin()->context_add_anchor_crt_file(ctx.get(), ca.c_str())
		                 : plugin()->context_add_ca_crt_file(ctx.get(), ca.c_str()),
		          0);
		visit after = connect_once(ctx.get(), srv, "localhost");
		EXPECT_EQ(after.offered, 0);
		EXPECT_EQ(after.faults, 0u);
		EXPECT_EQ(connect_once(ctx.get(), srv, "localhost").offered, 1);
		EXPECT_EQ(reused(srv), (std::vector<bool>{false, false, true}));
	}
}

TEST(UstreamResume, RefusedWhereNoSessionCanBeResumed)
{
	ctx_ptr ctx = client_context("ca.crt");
	resuming_server srv("valid", resumption::tls13_ticket);
	int fd = tlstest::connect_to(srv.port());
	session_ptr s(plugin()->session_new(ctx.get(), fd, "localhost"));
	EXPECT_EQ(plugin()->session_resume(s.get(), 0), -1);
	EXPECT_EQ(plugin()->session_resume(s.get(), 65536), -1);
	ASSERT_EQ(drive(fd, [&] { return plugin()->session_handshake(s.get()); }), USTREAM_SSL_OK);
	EXPECT_EQ(plugin()->session_resume(s.get(), srv.port()), -1);
	s.reset();
	close(fd);
	// A server's session accepts; it offers nothing.
	ctx_ptr server_ctx(plugin()->context_new(true));
	int pair[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
	session_ptr accepting(plugin()->session_new(server_ctx.get(), pair[0], nullptr));
	ASSERT_TRUE(accepting);
	EXPECT_EQ(plugin()->session_resume(accepting.get(), 443), -1);
	accepting.reset();
	close(pair[0]);
	close(pair[1]);
}
