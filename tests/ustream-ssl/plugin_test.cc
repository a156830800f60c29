// Loading the plugin, and the context operations.
#include "fixture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using tlstest::cert_path;
using tlstest::ctx_ptr;
using tlstest::plugin;

namespace
{

// An operation left out of the plugin's table initializer would be a null pointer, and the other
// tests call straight through the table. A new operation needs its own line here.
TEST(UstreamPlugin, LoadsWithEveryOperation)
{
	const ustream_ssl_ops *ops = plugin();
	ASSERT_NE(ops, nullptr);
	EXPECT_NE(ops->context_new, nullptr);
	EXPECT_NE(ops->context_set_crt_file, nullptr);
	EXPECT_NE(ops->context_set_key_file, nullptr);
	EXPECT_NE(ops->context_add_ca_crt_file, nullptr);
	EXPECT_NE(ops->context_free, nullptr);
	EXPECT_NE(ops->session_new, nullptr);
	EXPECT_NE(ops->session_handshake, nullptr);
	EXPECT_NE(ops->session_verify, nullptr);
	EXPECT_NE(ops->session_read, nullptr);
	EXPECT_NE(ops->session_write, nullptr);
	EXPECT_NE(ops->session_error, nullptr);
	EXPECT_NE(ops->session_free, nullptr);
	EXPECT_NE(ops->context_add_anchor_crt_file, nullptr);
	EXPECT_NE(ops->session_idle, nullptr);
	EXPECT_NE(ops->session_resume, nullptr);
}

TEST(UstreamPlugin, HidesItsInnerNames)
{
	// dlsym on a handle searches the library and its dependencies, so a null result below means
	// that none of them exports the name.
	void *lib = dlopen(USTREAM_SSL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(lib, nullptr) << dlerror();
	EXPECT_NE(dlsym(lib, "ustream_ssl_ops"), nullptr);
	// The loop has force only while these are names the plugin uses inside; after a rename there
	// it would pass without testing anything.
	for (const char *name : {"tls_context_new", "tls_session_new", "tls_session_read"})
		EXPECT_EQ(dlsym(lib, name), nullptr) << name;
	// dlopen counts references, so this drops only the one taken above and leaves the fixture's
	// table usable.
	dlclose(lib);
}

TEST(UstreamContext, AddCaFileChecksTheFileOpens)
{
	ctx_ptr ctx(plugin()->context_new(false));
	ASSERT_NE(ctx, nullptr);
	// Both ways of adding a file must agree on each row. The folder is the subtle one: Linux lets
	// a directory be opened for reading and fails only the read, so a check of the open alone
	// would accept it.
	struct {
		std::string file;
		int result;
	} cases[] = {
	    {cert_path("ca.crt"), 0},
	    {cert_path("missing.crt"), -1},
	    {tlstest::cert_dir(), -1}, // a folder
	    {"", -1},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(plugin()->context_add_ca_crt_file(ctx.get(), c.file.c_str()), c.result)
		    << c.file;
		EXPECT_EQ(plugin()->context_add_anchor_crt_file(ctx.get(), c.file.c_str()),
		          c.result)
		    << c.file;
	}
}

TEST(UstreamContext, CaFileBeyondAnyBundleIsRefused)
{
	// A device that never ends is no CA file, and must not fill the memory.
	ctx_ptr ctx(plugin()->context_new(false));
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(plugin()->context_add_ca_crt_file(ctx.get(), "/dev/zero"), -1);
	EXPECT_EQ(plugin()->context_add_anchor_crt_file(ctx.get(), "/dev/zero"), -1);
	// Read to its end, but no certificate in it.
	EXPECT_EQ(plugin()->context_add_ca_crt_file(ctx.get(), "/dev/null"), -1);

	// A certificate padded to the limit is read; one byte more is not.
	std::ifstream in(cert_path("ca.crt"));
	std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	ASSERT_FALSE(pem.empty());
	std::string file = cert_path("padded.pem");
	for (size_t extra : {size_t(0), size_t(1)}) {
		// The newlines fill the file to 16 << 20 = 16777216 bytes, then to 16777217; they lie
		// after the PEM block, so only the size can decide. The temporary stream closes at the end
		// of this statement, which flushes the file before the plugin reads it.
		std::ofstream(file) << pem << std::string((16u << 20) - pem.size() + extra, '\n');
		EXPECT_EQ(plugin()->context_add_ca_crt_file(ctx.get(), file.c_str()),
		          extra ? -1 : 0)
		    << extra;
	}
	unlink(file.c_str());
}

TEST(UstreamContext, CaFifoWithoutWriterReadsAsEmpty)
{
	// The open must not wait for a writer that never comes.
	std::string fifo = cert_path("no-writer.fifo");
	// mkfifo fails with EEXIST when the name is already there.
	unlink(fifo.c_str());
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ctx_ptr ctx(plugin()->context_new(false));
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(plugin()->context_add_ca_crt_file(ctx.get(), fifo.c_str()), -1);
	EXPECT_EQ(plugin()->context_add_anchor_crt_file(ctx.get(), fifo.c_str()), -1);

	unlink(fifo.c_str());
}

TEST(UstreamContext, ServerLoadsCertificateAndKey)
{
	ctx_ptr ctx(plugin()->context_new(true));
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(plugin()->context_set_crt_file(ctx.get(), cert_path("missing.crt").c_str()), -1);
	EXPECT_EQ(plugin()->context_set_crt_file(ctx.get(), cert_path("not_a_cert.pem").c_str()),
	          -1);
	EXPECT_EQ(plugin()->context_set_key_file(ctx.get(), cert_path("ca.crt").c_str()), -1);
	// The certificate goes in before the next two keys, because a mismatch shows only against a
	// certificate already set.
	EXPECT_EQ(plugin()->context_set_crt_file(ctx.get(), cert_path("valid.crt").c_str()), 0);
	// A key that does not belong to the certificate is refused.
	EXPECT_EQ(plugin()->context_set_key_file(ctx.get(), cert_path("expired.key").c_str()), -1);
	// The refused key must not spoil the context: the right one is still accepted after it.
	EXPECT_EQ(plugin()->context_set_key_file(ctx.get(), cert_path("valid.key").c_str()), 0);
}

} // namespace
