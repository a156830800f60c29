// Client sessions against a TLS server on 127.0.0.1.
#include "fixture.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using tlstest::cert_path;
using tlstest::ctx_ptr;
using tlstest::drive;
using tlstest::plugin;
using tlstest::server;
using tlstest::server_mode;
using tlstest::session_ptr;

namespace
{

// Bits of the session_verify result, joined with | when both faults apply; 0 means the certificate
// passed.
const unsigned int invalid = USTREAM_SSL_CERT_INVALID;
const unsigned int mismatch = USTREAM_SSL_CERT_HOST_MISMATCH;

// Closes its descriptor at the end of the scope. An fd of -1 means there is nothing to close,
// which covers both a failed connect and a socket already closed by client::end().
struct fd_closer {
	int fd = -1;
	~fd_closer()
	{
		if (fd >= 0)
			close(fd);
	}
};

// Builds a client context from files in the certificate folder, added in the order given.
// not_a_cert.pem is expected to be refused, yet the context is still returned, so a test can go on
// with one that trusts nothing; an empty list gives the same.
ctx_ptr client_context(const std::vector<std::string> &ca_files)
{
	ctx_ptr ctx(plugin()->context_new(false));
	for (const std::string &f : ca_files)
		EXPECT_EQ(plugin()->context_add_ca_crt_file(ctx.get(), cert_path(f).c_str()),
		          f == "not_a_cert.pem" ? -1 : 0)
		    << f;
	return ctx;
}

// One client connection of a test: declared after its server, so that it
// closes first and the server thread can end.
struct client {
	// Members are destroyed in reverse order, so the session is freed while its socket is still
	// open. Keep sock declared first.
	fd_closer sock;
	session_ptr session;

	client(ustream_ssl_ctx *ctx, const server &srv, const char *name)
	{
		// After a failed connect the session stays null, which handshake() reports; the read
		// functions need a session.
		sock.fd = tlstest::connect_to(srv.port());
		if (sock.fd >= 0)
			session.reset(plugin()->session_new(ctx, sock.fd, name));
	}
	int handshake()
	{
		// No session gives -100, which differs from the -101 that drive returns when the peer
		// stays silent.
		if (!session)
			return -100;
		return drive(sock.fd, [&] { return plugin()->session_handshake(session.get()); });
	}
	// Returns a byte count above 0, 0 at the peer's close_notify, or a failure; drive waits out
	// the WANT statuses, so callers don't see them.
	int read(char *buf, size_t len)
	{
		return drive(sock.fd,
		             [&] { return plugin()->session_read(session.get(), buf, len); });
	}
	// Reads until the end of the stream; the second member is the last status.
	std::pair<std::string, int> read_all()
	{
		std::string got;
		char buf[4096];
		int r;
		while ((r = read(buf, sizeof buf)) > 0)
			got.append(buf, static_cast<size_t>(r));
		return {got, r};
	}
	// Ends the connection early, session first because it uses the socket. Setting fd to -1 keeps
	// the destructor from closing a number that may by then belong to another file. Tests call
	// this before server::finish() where the server may still be waiting for the client to leave.
	void end()
	{
		session.reset();
		close(sock.fd);
		sock.fd = -1;
	}
};

// One handshake: the server's certificate kind, the CA files the client trusts, the name it asks
// for, the faults expected, and the SNI name the server should receive.
struct verify_case {
	const char *cert;
	std::vector<std::string> cas;
	const char *name;
	unsigned int faults;
	const char *sni;
};

TEST(UstreamSession, VerifyReportsEachFault)
{
	// IP addresses, with or without brackets, are matched against the certificate but sent without
	// SNI, hence the empty last column. "LocalHost." loses its final dot and keeps its case on the
	// wire. The wildcard stands for exactly one label: a.wild.test matches, while wild.test and
	// a.b.wild.test do not.
	const verify_case cases[] = {
	    {"valid", {"ca.crt"}, "localhost", 0, "localhost"},
	    {"valid", {"ca.crt"}, "127.0.0.1", 0, ""},
	    {"valid", {"ca.crt"}, "LocalHost.", 0, "LocalHost"},
	    {"valid", {"second_ca.crt", "ca.crt"}, "localhost", 0, "localhost"},
	    {"valid", {"bundle.pem"}, "localhost", 0, "localhost"},
	    {"valid", {"ca_trusted.pem"}, "localhost", 0, "localhost"},
	    {"valid", {"ca_rejected.pem"}, "localhost", invalid, "localhost"},
	    {"valid", {}, "localhost", invalid, "localhost"},
	    {"valid", {"second_ca.crt"}, "localhost", invalid, "localhost"},
	    {"valid", {"not_a_cert.pem"}, "localhost", invalid, "localhost"},
	    {"valid", {"ca.crt"}, "other.example", mismatch, "other.example"},
	    {"valid", {"ca.crt"}, "127.0.0.2", mismatch, ""},
	    {"valid", {"ca.crt"}, "::1", 0, ""},
	    {"valid", {"ca.crt"}, "[::1]", 0, ""},
	    {"valid", {"ca.crt"}, "::2", mismatch, ""},
	    {"valid", {"ca.crt"}, "sub.localhost", mismatch, "sub.localhost"},
	    {"self_signed", {"ca.crt"}, "localhost", invalid, "localhost"},
	    {"self_signed", {"self_signed.crt"}, "localhost", 0, "localhost"},
	    {"self_signed", {"ca.crt"}, "wrong.example", invalid | mismatch, "wrong.example"},
	    {"wrong_host", {"ca.crt"}, "localhost", mismatch, "localhost"},
	    {"wrong_host", {"ca.crt"}, "127.0.0.1", mismatch, ""},
	    {"wrong_host", {"ca.crt"}, "wrong.example", 0, "wrong.example"},
	    {"chained", {"ca.crt"}, "localhost", 0, "localhost"},
	    {"chained", {"second_ca.crt"}, "localhost", invalid, "localhost"},
	    {"wildcard", {"ca.crt"}, "a.wild.test", 0, "a.wild.test"},
	    {"wildcard", {"ca.crt"}, "wild.test", mismatch, "wild.test"},
	    {"wildcard", {"ca.crt"}, "a.b.wild.test", mismatch, "a.b.wild.test"},
	    {"expired", {"ca.crt"}, "localhost", invalid, "localhost"},
	    {"expired_wrong", {"ca.crt"}, "localhost", invalid | mismatch, "localhost"},
	    {"expired_wrong", {}, "127.0.0.1", invalid | mismatch, ""},
	};
	for (const verify_case &c : cases) {
		SCOPED_TRACE(std::string(c.cert) + " as " + c.name);
		ctx_ptr ctx = client_context(c.cas);
		server srv(c.cert, server_mode::bye_notify);
		client cl(ctx.get(), srv, c.name);
		// The handshake succeeds even for a bad certificate; the fault appears only in
		// session_verify, so a caller has to ask for it before trusting the peer.
		ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK)
		    << plugin()->session_error(cl.session.get());
		EXPECT_EQ(plugin()->session_verify(cl.session.get()), c.faults);
		EXPECT_EQ(cl.read_all().first, "bye");
		cl.end();
		EXPECT_EQ(srv.finish(), c.sni);
	}
}

TEST(UstreamSession, CaAddedAfterTheFirstSessionCounts)
{
	ctx_ptr ctx = client_context({});
	// The first pass runs with no CA and expects invalid. The CA added at its end makes the second
	// pass expect 0, on the same context. The second pass then adds ca.crt again, so a duplicate
	// must also return 0.
	for (unsigned int faults : {invalid, 0u}) {
		server srv("valid", server_mode::bye_notify);
		client cl(ctx.get(), srv, "localhost");
		ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
		EXPECT_EQ(plugin()->session_verify(cl.session.get()), faults);
		cl.end();
		// Now that the context is in use, a file is read when added.
		EXPECT_EQ(plugin()->context_add_ca_crt_file(ctx.get(),
		                                            cert_path("not_a_cert.pem").c_str()),
		          -1);
		EXPECT_EQ(plugin()->context_add_ca_crt_file(ctx.get(), cert_path("ca.crt").c_str()),
		          0);
	}
}

TEST(UstreamSession, RelativeCaFileIsTakenFromTheDirectoryOfTheCall)
{
	// The working directory belongs to the whole process, so it is saved here and put back for the
	// tests that follow.
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	ctx_ptr ctx(plugin()->context_new(false));
	ASSERT_EQ(chdir(tlstest::cert_dir().c_str()), 0);
	EXPECT_EQ(plugin()->context_add_ca_crt_file(ctx.get(), "ca.crt"), 0);
	// From here the bare name "ca.crt" no longer leads to the test CA, so looking it up only now
	// would leave the chain untrusted.
	ASSERT_EQ(chdir("/"), 0);
	// The first session reads the file recorded before the change.
	server srv("valid", server_mode::bye_notify);
	client cl(ctx.get(), srv, "localhost");
	int r = cl.handshake();
	// Restored before the handshake result is asserted, because a failing ASSERT returns at once
	// and would leave later tests running in "/".
	EXPECT_EQ(chdir(cwd), 0);
	ASSERT_EQ(r, USTREAM_SSL_OK);
	EXPECT_EQ(plugin()->session_verify(cl.session.get()), 0u);
}

// Returns the file's bytes unchanged, or an empty string when it cannot be opened; a caller that
// depends on the content has to check for that.
std::string file_text(const std::string &file)
{
	FILE *f = fopen(file.c_str(), "rb");
	std::string text;
	char buf[4096];
	size_t n;
	while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
		text.append(buf, n);
	if (f)
		fclose(f);
	return text;
}

// Replaces the content of a file, creating it if needed. It returns void because ASSERT macros
// need that; a failed ASSERT leaves only this function, and the calling test goes on.
void put_file(const std::string &file, const std::string &text)
{
	FILE *f = fopen(file.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
	fclose(f);
}

// What a CA file held when it was added is what the first session trusts,
// whichever way it was added.
TEST(UstreamSession, CaFileIsTakenWhenAdded)
{
	using add_fn = int (*)(ustream_ssl_ctx *, const char *);
	struct row {
		const char *way;
		add_fn add;
		bool remove; // else replaced by a CA that signed nothing of ours
		unsigned int faults;
	};
	// Each row expects 0 because ca.crt was the content at the time of the add, whatever happened
	// to the file afterwards.
	const row rows[] = {
	    {"at once", plugin()->context_add_ca_crt_file, true, 0u},
	    {"at once", plugin()->context_add_ca_crt_file, false, 0u},
	    {"as anchors", plugin()->context_add_anchor_crt_file, true, 0u},
	    {"as anchors", plugin()->context_add_anchor_crt_file, false, 0u},
	};
	std::string file = cert_path("moving.pem");
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.way) + (r.remove ? ", removed" : ", replaced"));
		// The previous row removed the file or put another CA in it, so each row starts by writing
		// ca.crt afresh.
		put_file(file, file_text(cert_path("ca.crt")));
		ctx_ptr ctx(plugin()->context_new(false));
		ASSERT_EQ(r.add(ctx.get(), file.c_str()), 0);
		// The change falls between the add and the first session. A plugin that read the file late
		// would find nothing or second_ca.crt, and verify would report invalid.
		if (r.remove)
			ASSERT_EQ(unlink(file.c_str()), 0);
		else
			put_file(file, file_text(cert_path("second_ca.crt")));
		server srv("valid", server_mode::bye_notify);
		client cl(ctx.get(), srv, "localhost");
		ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
		EXPECT_EQ(plugin()->session_verify(cl.session.get()), r.faults);
	}
	// The last row replaces the file instead of removing it, so one is still left here.
	unlink(file.c_str());
}

TEST(UstreamSession, CaFileFromAPipe)
{
	std::string pem = file_text(cert_path("ca.crt"));
	ASSERT_FALSE(pem.empty());
	for (bool anchors : {false, true}) {
		SCOPED_TRACE(anchors ? "as anchors" : "to the store");
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		fd_closer read_end{fds[0]};
		// The whole PEM is written before anyone reads, on this one thread, so it has to fit in
		// the pipe's buffer; a larger text would block here for good.
		ASSERT_EQ(write(fds[1], pem.data(), pem.size()), (ssize_t)pem.size());
		// With the write end closed the reader meets the end of the file after the last byte;
		// while it stayed open, a blocking read would wait for more.
		close(fds[1]);
		// /dev/fd/N leads to the open pipe, whose bytes can be read only once. The add call
		// therefore has to take everything in one pass; opening the name again later would find
		// the pipe empty.
		std::string name = "/dev/fd/" + std::to_string(fds[0]);
		ctx_ptr ctx(plugin()->context_new(false));
		auto add = anchors ? plugin()->context_add_anchor_crt_file
		                   : plugin()->context_add_ca_crt_file;
		ASSERT_EQ(add(ctx.get(), name.c_str()), 0);
		server srv("valid", server_mode::bye_notify);
		client cl(ctx.get(), srv, "localhost");
		ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
		EXPECT_EQ(plugin()->session_verify(cl.session.get()), 0u);
	}
}

// The DER bytes of the first certificate in a PEM file.
std::string der_of(const std::string &pem_file)
{
	// A failure at any step carries through: no file gives a null BIO, no certificate a null X509,
	// and the result is an empty string. Both free calls below accept null.
	std::unique_ptr<BIO, void (*)(BIO *)> in(BIO_new_file(pem_file.c_str(), "r"), BIO_free_all);
	X509 *cert = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
	unsigned char *der = nullptr;
	// Given a null pointer, i2d_X509 allocates the buffer itself, so the bytes are copied into out
	// before OPENSSL_free releases it.
	int len = cert ? i2d_X509(cert, &der) : -1;
	X509_free(cert);
	std::string out = len > 0 ? std::string(reinterpret_cast<char *>(der), len) : "";
	OPENSSL_free(der);
	return out;
}

// Wraps the bytes in a PEM block without looking at them, so a cut certificate still gets correct
// armour and base64. Freeing the BIO on return closes the file, so its content is complete for the
// next reader.
void write_pem(const std::string &file, const std::string &der)
{
	std::unique_ptr<BIO, void (*)(BIO *)> out(BIO_new_file(file.c_str(), "w"), BIO_free_all);
	ASSERT_TRUE(out);
	PEM_write_bio(out.get(), "CERTIFICATE", "",
	              reinterpret_cast<const unsigned char *>(der.data()),
	              static_cast<long>(der.size()));
}

TEST(UstreamSession, TruncatedCaCertificateAddsNoAnchor)
{
	std::string der = der_of(cert_path("ca.crt"));
	// Keeps each cut below a real cut: the largest fixed one is 120, and the others are taken from
	// the size. For 800 bytes they are 400 and 799.
	ASSERT_GT(der.size(), 200u);
	std::string file = cert_path("truncated.pem");
	for (size_t cut : {size_t(1), size_t(4), size_t(20), size_t(60), size_t(120),
	                   der.size() / 2, der.size() - 1}) {
		SCOPED_TRACE(cut);
		write_pem(file, der.substr(0, cut));
		ctx_ptr ctx(plugin()->context_new(false));
		// Indexed by its subject when that much is left, or refused at once:
		// either way it adds no anchor.
		plugin()->context_add_ca_crt_file(ctx.get(), file.c_str());
		server srv("valid", server_mode::bye_notify);
		client cl(ctx.get(), srv, "localhost");
		ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
		// The cut file is the only CA given, so anything but invalid would mean that part of a
		// certificate was trusted.
		EXPECT_EQ(plugin()->session_verify(cl.session.get()), invalid);
	}
	// The whole certificate, written the same way, is an anchor.
	write_pem(file, der);
	// The counterpart of the loop: it shows that the refusals come from the missing bytes and not
	// from the way write_pem writes them.
	ctx_ptr ctx(plugin()->context_new(false));
	EXPECT_EQ(plugin()->context_add_ca_crt_file(ctx.get(), file.c_str()), 0);
	server srv("valid", server_mode::bye_notify);
	client cl(ctx.get(), srv, "localhost");
	ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
	EXPECT_EQ(plugin()->session_verify(cl.session.get()), 0u);
}

TEST(UstreamSession, NothingVerifiesBeforeTheHandshake)
{
	ctx_ptr ctx = client_context({"ca.crt"});
	server srv("valid", server_mode::bye_notify);
	client cl(ctx.get(), srv, "localhost");
	ASSERT_NE(cl.session, nullptr);
	// The CA and the name would both pass after a handshake. Until then both bits are set, so a
	// caller that asks too early does not read 0 as approval.
	EXPECT_EQ(plugin()->session_verify(cl.session.get()), invalid | mismatch);
}

// Writes all of data while reading the echo, so neither side blocks the other.
std::string echo(client &cl, const std::string &data)
{
	std::string got;
	size_t sent = 0;
	char buf[8192];
	while (got.size() < data.size()) {
		// sent moves only after a successful write, so a retry repeats the same pointer and
		// length, as OpenSSL by default requires. Once all is sent, w stands at WANT_READ and only
		// reading goes on.
		int w = sent < data.size()
		            ? plugin()->session_write(cl.session.get(), data.data() + sent,
		                                      data.size() - sent)
		            : USTREAM_SSL_WANT_READ;
		if (w > 0)
			sent += static_cast<size_t>(w);
		int r = plugin()->session_read(cl.session.get(), buf, sizeof buf);
		if (r > 0)
			got.append(buf, static_cast<size_t>(r));
		// An error or an early end returns what has arrived so far, and the caller's comparison
		// with data then fails.
		if (w == USTREAM_SSL_ERROR || r == USTREAM_SSL_ERROR || r == 0)
			break;
		// POLLOUT is asked for only while data remains; a socket is writable most of the time, so
		// poll would otherwise return at once and the loop would spin.
		pollfd p{cl.sock.fd,
		         static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
		// Waits only when neither direction moved. After a successful read more plaintext may
		// already be decrypted inside the session, where poll on the socket cannot see it.
		if (w <= 0 && r <= 0 && poll(&p, 1, 10000) != 1)
			break;
	}
	return got;
}

TEST(UstreamSession, EchoesWhatItWrites)
{
	ctx_ptr ctx = client_context({"ca.crt"});
	server srv("valid", server_mode::echo);
	client cl(ctx.get(), srv, "localhost");
	ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
	// A TLS record carries at most 16384 bytes of plaintext, so 16385 needs a second one. The last
	// size, 3145728 bytes, takes many records and keeps writing and reading interleaved.
	for (size_t size : {size_t(1), size_t(16384), size_t(16385), size_t(3) << 20}) {
		std::string data(size, '\0');
		// The pattern makes lost or reordered bytes visible and differs between sizes: for 16385
		// it starts 1, 8, 15, for 16384 it starts 0, 7, 14. It repeats every 256 bytes.
		for (size_t i = 0; i < size; i++)
			data[i] = static_cast<char>(i * 7 + size);
		EXPECT_EQ(echo(cl, data), data) << size;
	}
	EXPECT_EQ(plugin()->session_write(cl.session.get(), "", 0), 0);
}

// Only close_notify ends the stream; a close without it may have cut the
// data off, so it reads as an error, after all that came before it.
TEST(UstreamSession, OnlyCloseNotifyReadsAsTheEnd)
{
	const struct {
		server_mode mode;
		int last;
		const char *why;
	} cases[] = {
	    {server_mode::bye_notify, 0, "no error"},
	    {server_mode::bye_close, USTREAM_SSL_ERROR, "unexpected eof while reading"},
	};
	for (const auto &c : cases) {
		ctx_ptr ctx = client_context({"ca.crt"});
		server srv("valid", c.mode);
		client cl(ctx.get(), srv, "localhost");
		ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
		// Both cases deliver "bye"; only the status after it tells a finished stream from one that
		// may have been cut.
		auto [got, last] = cl.read_all();
		EXPECT_EQ(got, "bye");
		EXPECT_EQ(last, c.last);
		EXPECT_STREQ(plugin()->session_error(cl.session.get()), c.why);
	}
}

// A CA file added as anchors is trusted certificate by certificate, so an
// intermediate named alone validates the chain it signed; added to the
// store, the chain must still reach a self-signed root. Each file keeps its
// own rule within one context.
TEST(UstreamSession, AnchorsNeedNoRootStoreCasDo)
{
	using add_fn = int (*)(ustream_ssl_ctx *, const char *);
	const add_fn store = plugin()->context_add_ca_crt_file;
	const add_fn anchors = plugin()->context_add_anchor_crt_file;
	// All rows connect as localhost. In the third, an unrelated anchor must not loosen the rule
	// for the intermediate in the store. "valid" fails with the intermediate as anchor because the
	// CA signed it directly, and "expired" fails because an anchor does not excuse the dates.
	const struct {
		const char *cert;
		std::vector<std::pair<add_fn, const char *>> cas;
		unsigned int faults;
	} cases[] = {
	    {"chained", {{anchors, "intermediate.crt"}}, 0},
	    {"chained", {{store, "intermediate.crt"}}, invalid},
	    {"chained", {{store, "intermediate.crt"}, {anchors, "second_ca.crt"}}, invalid},
	    {"chained", {{anchors, "ca.crt"}}, 0},
	    {"chained", {{store, "ca.crt"}}, 0},
	    {"valid", {{anchors, "intermediate.crt"}}, invalid},
	    {"valid", {{anchors, "ca_rejected.pem"}}, invalid}, // its own settings stand
	    {"valid", {{anchors, "ca_trusted.pem"}}, 0},
	    {"self_signed", {{anchors, "self_signed.crt"}}, 0},
	    {"expired", {{anchors, "ca.crt"}}, invalid},
	};
	for (const auto &c : cases) {
		// The add functions are compared as pointers to name the way used; the trace shows only
		// the first file of a row.
		SCOPED_TRACE(std::string(c.cert) + " with " + c.cas.front().second +
		             (c.cas.front().first == anchors ? " as anchors" : " in the store"));
		ctx_ptr ctx(plugin()->context_new(false));
		for (const auto &[add, file] : c.cas)
			ASSERT_EQ(add(ctx.get(), cert_path(file).c_str()), 0) << file;
		server srv(c.cert, server_mode::bye_notify);
		client cl(ctx.get(), srv, "localhost");
		ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
		EXPECT_EQ(plugin()->session_verify(cl.session.get()), c.faults);
	}
}

TEST(UstreamSession, FailedHandshakeSaysWhy)
{
	// A peer that leaves at once may reset the connection or just close it.
	const struct {
		// In plaintext mode the client finds HTTP text where a TLS record header should be, which
		// OpenSSL reports as a wrong version. A null why means that the wording may vary, and only
		// the two checks further down apply.
		server_mode mode;
		const char *why; // exactly, where the fault is certain
	} cases[] = {
	    {server_mode::plaintext, "wrong version number"},
	    {server_mode::close_at_once, nullptr},
	};
	for (const auto &c : cases) {
		ctx_ptr ctx = client_context({"ca.crt"});
		server srv("valid", c.mode);
		client cl(ctx.get(), srv, "localhost");
		ASSERT_EQ(cl.handshake(), USTREAM_SSL_ERROR);
		// Copied into a string, so the checks do not depend on how long the plugin keeps its text.
		std::string why = plugin()->session_error(cl.session.get());
		if (c.why) {
			EXPECT_EQ(why, c.why);
		}
		EXPECT_NE(why, "");
		EXPECT_NE(why, "no error");
		// A failed handshake leaves both bits set, the same answer as before any handshake.
		EXPECT_EQ(plugin()->session_verify(cl.session.get()), invalid | mismatch);
	}
}

TEST(UstreamSession, WriteToAClosedPeerFailsWithoutSignal)
{
	ctx_ptr ctx = client_context({"ca.crt"});
	server srv("valid", server_mode::bye_close);
	client cl(ctx.get(), srv, "localhost");
	ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
	EXPECT_EQ(cl.read_all().first, "bye");
	// In this mode the server closes by itself, so finish() can be called with the client still
	// open; after it the peer is gone.
	srv.finish();
	// With SIGPIPE's default action, a plain write would end this process.
	struct sigaction dfl {
	}, old{};
	// The earlier action is kept in old and put back at the end, since signal actions hold for the
	// whole process.
	dfl.sa_handler = SIG_DFL;
	sigaction(SIGPIPE, &dfl, &old);
	std::string block(16384, 'x');
	int r = 0;
	// The first writes may still succeed, because the kernel accepts bytes until the closed peer
	// answers with a reset. Hence up to 100 blocks of 16384 bytes, stopping at the first error.
	for (int i = 0; i < 100 && r != USTREAM_SSL_ERROR; i++)
		r = drive(cl.sock.fd, [&] {
			return plugin()->session_write(cl.session.get(), block.data(),
			                               block.size());
		});
	EXPECT_EQ(r, USTREAM_SSL_ERROR);
	EXPECT_NE(std::string(plugin()->session_error(cl.session.get())), "no error");
	sigaction(SIGPIPE, &old, nullptr);
}

TEST(UstreamSession, ReadIntoNothingIsAnError)
{
	ctx_ptr ctx = client_context({"ca.crt"});
	server srv("valid", server_mode::bye_notify);
	client cl(ctx.get(), srv, "localhost");
	ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
	char buf[1];
	// A length of 0 cannot return 0, which would read as the end of the stream. The read below
	// shows that the session still works after this error.
	EXPECT_EQ(plugin()->session_read(cl.session.get(), buf, 0), USTREAM_SSL_ERROR);
	EXPECT_EQ(cl.read_all().first, "bye");
}

// A server context of the plugin and a client context of the plugin, both
// driven from this thread over a socket pair.
TEST(UstreamSession, ServerContextAccepts)
{
	ctx_ptr server_ctx(plugin()->context_new(true));
	ASSERT_NE(server_ctx, nullptr);
	ASSERT_EQ(plugin()->context_set_crt_file(server_ctx.get(), cert_path("valid.crt").c_str()),
	          0);
	ASSERT_EQ(plugin()->context_set_key_file(server_ctx.get(), cert_path("valid.key").c_str()),
	          0);
	ctx_ptr client_ctx = client_context({"ca.crt"});
	int sp[2];
	// Non-blocking is essential here: with both ends on one thread, a blocking handshake would
	// wait for a peer that never gets its turn.
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp), 0);
	// Declared before the sessions, so that the sockets close after the sessions are freed.
	fd_closer a{sp[0]}, b{sp[1]};
	session_ptr srv(plugin()->session_new(server_ctx.get(), a.fd, nullptr));
	session_ptr cl(plugin()->session_new(client_ctx.get(), b.fd, "localhost"));
	ASSERT_TRUE(srv && cl);
	// Any status other than OK would do; it makes the loop below run and call both sides.
	int rs = USTREAM_SSL_WANT_READ, rc = USTREAM_SSL_WANT_READ;
	// Each round gives each unfinished side one step, the client first because it opens the
	// handshake. A side that is done is not called again, and 100 rounds bound a handshake that
	// makes no progress.
	for (int i = 0; i < 100 && (rs != USTREAM_SSL_OK || rc != USTREAM_SSL_OK); i++) {
		if (rc != USTREAM_SSL_OK)
			rc = plugin()->session_handshake(cl.get());
		if (rs != USTREAM_SSL_OK)
			rs = plugin()->session_handshake(srv.get());
		ASSERT_NE(rc, USTREAM_SSL_ERROR) << plugin()->session_error(cl.get());
		ASSERT_NE(rs, USTREAM_SSL_ERROR) << plugin()->session_error(srv.get());
	}
	ASSERT_EQ(rc, USTREAM_SSL_OK);
	ASSERT_EQ(rs, USTREAM_SSL_OK);
	EXPECT_EQ(plugin()->session_verify(cl.get()), 0u);
	EXPECT_EQ(plugin()->session_write(cl.get(), "hello", 5), 5);
	char buf[16];
	EXPECT_EQ(drive(a.fd, [&] { return plugin()->session_read(srv.get(), buf, sizeof buf); }),
	          5);
	EXPECT_EQ(std::string(buf, 5), "hello");
}

} // namespace

// A session kept between responses: idle while the peer has said nothing
// since the last read (the server's tickets included), not idle once data,
// a close_notify or the socket's end is waiting.
TEST(UstreamSession, IdleTellsWhetherThePeerSaidAnything)
{
	ctx_ptr ctx = client_context({"ca.crt"});
	{
		server srv("valid", server_mode::echo);
		client cl(ctx.get(), srv, "localhost");
		ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
		// The second word shows that asking about idleness left the session usable for another
		// exchange.
		for (const char *word : {"ping", "pong"}) {
			ASSERT_EQ(drive(cl.sock.fd,
			                [&] {
				                return plugin()->session_write(cl.session.get(),
				                                               word, 4);
			                }),
			          4);
			char buf[8];
			ASSERT_EQ(cl.read(buf, sizeof buf), 4);
			EXPECT_EQ(std::string(buf, 4), word);
			EXPECT_EQ(plugin()->session_idle(cl.session.get()), 1);
			// Asked twice, because the look itself must not change the answer.
			EXPECT_EQ(plugin()->session_idle(cl.session.get()), 1);
		}
		cl.end();
		srv.finish();
	}
	// With the data left unread, the waiting "bye" ends the idleness; with it read first, only the
	// close_notify or the bare close remains to do so.
	struct {
		server_mode mode;
		bool read_bye; // take the data first: what waits is the end alone
	} cases[] = {
	    {server_mode::bye_notify, false},
	    {server_mode::bye_notify, true},
	    {server_mode::bye_close, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(
		    std::string(c.mode == server_mode::bye_notify ? "close_notify" : "close") +
		    (c.read_bye ? ", data read" : ", data waiting"));
		server srv("valid", c.mode);
		client cl(ctx.get(), srv, "localhost");
		ASSERT_EQ(cl.handshake(), USTREAM_SSL_OK);
		char buf[8];
		if (c.read_bye) {
			ASSERT_EQ(cl.read(buf, sizeof buf), 3);
		}
		// The socket turns readable with the server's tickets first, which
		// leave the session idle; then with what the case sends.
		int idle = 1;
		// Each turn waits until the socket is readable and then asks. An answer of 1 means that
		// what came was no news for the caller, so the loop waits again, up to 8 times; the first
		// other answer ends it.
		for (int turn = 0; turn < 8 && idle == 1; turn++) {
			ASSERT_EQ(tlstest::wait_for(cl.sock.fd, USTREAM_SSL_WANT_READ), 0);
			idle = plugin()->session_idle(cl.session.get());
		}
		// The end of the connection also counts as 0, so a kept session with this answer is not
		// one to reuse blindly.
		EXPECT_EQ(idle, 0);
		// The look took nothing the next read is owed.
		if (!c.read_bye) {
			EXPECT_EQ(cl.read(buf, sizeof buf), 3);
		}
		cl.end();
		srv.finish();
	}
}
