// Running out of memory inside the plugin: each operation that allocates
// gives its failure result (NULL, -1, USTREAM_SSL_ERROR, a fault bit), never
// an abort, and leaves nothing behind that a later call trips over.
//
// The plugin allocates through OpenSSL's allocator, as OpenSSL does, so the
// seam is that allocator, replaced here before anything allocates: while
// armed it fails every allocation of the test's thread from the n-th on
// (the server thread's never fail). Each case runs its operation with
// n = 0, 1, ... until a run has allocations to spare.
#include "fixture.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using tlstest::cert_path;
using tlstest::ctx_ptr;
using tlstest::plugin;
using tlstest::session_ptr;

namespace
{

// Allocations the test's thread may still make; negative: unlimited. With
// only_one set, the one that finds none left fails and the rest succeed.
thread_local long allocations_left = -1;
thread_local bool only_one = false;

bool may_allocate()
{
	if (allocations_left == 0) {
		if (only_one)
			allocations_left = -1;
		return false;
	}
	if (allocations_left > 0)
		allocations_left--;
	return true;
}

void *seam_malloc(size_t n, const char *, int)
{
	return may_allocate() ? malloc(n) : nullptr;
}

void *seam_realloc(void *p, size_t n, const char *, int)
{
	return may_allocate() ? realloc(p, n) : nullptr;
}

void seam_free(void *p, const char *, int)
{
	free(p);
}

// Runs armed with a budget of n allocations, for n = 0, step, 2 step, ...
// until a run leaves some to spare; check(complete) follows each run,
// unarmed. Returns the runs that ran short.
template <typename Armed, typename Check> long each_budget(long step, Armed armed, Check check)
{
	for (long n = 0;; n += step) {
		allocations_left = n;
		armed();
		bool complete = allocations_left > 0;
		allocations_left = -1;
		SCOPED_TRACE(std::to_string(n) + " allocations allowed");
		check(complete);
		if (complete || ::testing::Test::HasFatalFailure() || n > 1000000)
			return n / step;
	}
}

// How many allocations one unarmed run of op makes.
template <typename Op> long allocations_of(Op op)
{
	const long lots = LONG_MAX / 2;
	allocations_left = lots;
	op();
	long used = lots - allocations_left;
	allocations_left = -1;
	return used;
}

class UstreamAlloc : public ::testing::Test
{
      protected:
	// OpenSSL's initialisation runs once per process, unarmed.
	static void SetUpTestSuite() { ctx_ptr(plugin()->context_new(false)); }
};

TEST_F(UstreamAlloc, ContextNewGivesNull)
{
	for (bool server : {false, true}) {
		ustream_ssl_ctx *ctx = nullptr;
		long short_runs = each_budget(
		    1, [&] { ctx = plugin()->context_new(server); },
		    [&](bool complete) {
			    ctx_ptr made(ctx);
			    if (complete) {
				    EXPECT_NE(made, nullptr);
			    }
		    });
		EXPECT_GT(short_runs, 0) << "the seam failed nothing";
	}
}

// A context made with every allocation allowed, whatever the budget.
ctx_ptr unarmed_context(bool server, const char *ca = nullptr)
{
	long budget = allocations_left;
	allocations_left = -1;
	ctx_ptr ctx(plugin()->context_new(server));
	if (ctx && ca)
		plugin()->context_add_anchor_crt_file(ctx.get(), cert_path(ca).c_str());
	allocations_left = budget;
	return ctx;
}

TEST_F(UstreamAlloc, AddCaFileGivesItsResultAndTheContextStaysUsable)
{
	const std::string bundle = cert_path("bundle.pem");
	for (auto add :
	     {plugin()->context_add_ca_crt_file, plugin()->context_add_anchor_crt_file}) {
		ctx_ptr ctx;
		int r = 0;
		long short_runs = each_budget(
		    1,
		    [&] {
			    ctx = unarmed_context(false);
			    r = ctx ? add(ctx.get(), bundle.c_str()) : -2;
		    },
		    [&](bool complete) {
			    ASSERT_NE(ctx, nullptr);
			    EXPECT_TRUE(r == 0 || r == -1) << r;
			    if (complete) {
				    EXPECT_EQ(r, 0);
			    }
			    // What a failed add leaves is whole: the file adds now.
			    EXPECT_EQ(add(ctx.get(), bundle.c_str()), 0);
		    });
		EXPECT_GT(short_runs, 0) << "the seam failed nothing";
	}
}

TEST_F(UstreamAlloc, SessionNewGivesNull)
{
	ctx_ptr ctx = unarmed_context(false, "ca.crt");
	ASSERT_NE(ctx, nullptr);
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
	for (const char *name : {"localhost.", "[::1]"}) {
		ustream_ssl_session *s = nullptr;
		long short_runs = each_budget(
		    1, [&] { s = plugin()->session_new(ctx.get(), fds[0], name); },
		    [&](bool complete) {
			    session_ptr made(s);
			    if (complete) {
				    EXPECT_NE(made, nullptr);
			    }
		    });
		EXPECT_GT(short_runs, 0) << "the seam failed nothing";
	}
	close(fds[0]);
	close(fds[1]);
}

// The handshake and its verification, where the anchor is decoded on first
// need: a failure there is an error, or a chain that does not validate.
// Here only the n-th allocation fails, so that a handshake can go on past
// it and the verification tell.
TEST_F(UstreamAlloc, HandshakeEndsInAResult)
{
	only_one = true;
	int handshake = 0;
	unsigned int faults = 0;
	bool echoed = false;
	// One connection, armed from the session on with the budget it finds.
	auto connect = [&] {
		long budget = allocations_left;
		allocations_left = -1;
		handshake = USTREAM_SSL_ERROR;
		faults = 0;
		echoed = false;
		ctx_ptr ctx = unarmed_context(false, "ca.crt"); // its anchor not decoded yet
		tlstest::server srv("valid", tlstest::server_mode::echo);
		int fd = tlstest::connect_to(srv.port());
		session_ptr s;
		allocations_left = budget;
		if (ctx && fd >= 0)
			s.reset(plugin()->session_new(ctx.get(), fd, "localhost"));
		if (s)
			handshake = tlstest::drive(
			    fd, [&] { return plugin()->session_handshake(s.get()); });
		if (handshake == USTREAM_SSL_OK)
			faults = plugin()->session_verify(s.get());
		budget = allocations_left;
		allocations_left = -1;
		if (handshake == USTREAM_SSL_OK) // the session still works
			echoed = tlstest::drive(fd, [&] {
				         return plugin()->session_write(s.get(), "ping", 4);
			         }) == 4;
		s.reset();
		if (fd >= 0)
			close(fd);
		srv.finish();
		allocations_left = budget;
	};
	// Some hundred runs over the whole of one handshake.
	long step = allocations_of(connect) / 150 + 1;
	long failed = 0, untrusted = 0;
	each_budget(step, connect, [&](bool complete) {
		EXPECT_TRUE(handshake == USTREAM_SSL_OK || handshake == USTREAM_SSL_ERROR)
		    << handshake;
		if (handshake != USTREAM_SSL_OK)
			failed++;
		else if (faults)
			untrusted++;
		if (handshake == USTREAM_SSL_OK) {
			EXPECT_TRUE(echoed);
		}
		if (complete) {
			EXPECT_EQ(handshake, USTREAM_SSL_OK);
			EXPECT_EQ(faults, 0u);
		}
	});
	only_one = false;
	EXPECT_GT(failed, 0);
	EXPECT_GT(untrusted, 0) << "no run failed while decoding the anchor";
}

} // namespace

int main(int argc, char **argv)
{
	// Before anything allocates: OpenSSL refuses a new allocator after that.
	if (!CRYPTO_set_mem_functions(seam_malloc, seam_realloc, seam_free)) {
		fprintf(stderr, "cannot replace OpenSSL's allocator\n");
		return 1;
	}
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
