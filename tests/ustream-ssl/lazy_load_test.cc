// What loading the plugin costs a program that never makes a TLS session.
// This binary does not link OpenSSL, so it can see when OpenSSL comes in.
#include <libustream-ssl/ustream-ssl.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace
{

bool loaded(const char *file)
{
	void *lib = dlopen(file, RTLD_LAZY | RTLD_NOLOAD);
	if (lib)
		dlclose(lib);
	return lib != nullptr;
}

const ustream_ssl_ops *load_plugin(const char *file)
{
	void *lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
	EXPECT_NE(lib, nullptr) << dlerror();
	return lib ? static_cast<const ustream_ssl_ops *>(dlsym(lib, "ustream_ssl_ops")) : nullptr;
}

struct temp_dir {
	std::string path;
	temp_dir()
	{
		char tmpl[] = "/tmp/ustream-ssl-lazy.XXXXXX";
		if (mkdtemp(tmpl))
			path = tmpl;
	}
	~temp_dir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
};

struct socket_pair {
	int fd[2] = {-1, -1};
	socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
	~socket_pair()
	{
		close(fd[0]);
		close(fd[1]);
	}
};

TEST(UstreamLazyLoad, OpenSslComesInWithTheFirstSession)
{
	ASSERT_FALSE(loaded(USTREAM_SSL_BACKEND));
	const ustream_ssl_ops *ops = load_plugin(USTREAM_SSL_PLUGIN);
	ASSERT_NE(ops, nullptr);
	ustream_ssl_ctx *ctx = ops->context_new(false);
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(ops->context_add_ca_crt_file(ctx, USTREAM_SSL_PLUGIN), 0);
	EXPECT_EQ(ops->context_add_ca_crt_file_deferred(ctx, USTREAM_SSL_PLUGIN), 0);
	EXPECT_FALSE(loaded(USTREAM_SSL_BACKEND));
	EXPECT_FALSE(loaded("libcrypto.so.3"));

	socket_pair sp;
	ustream_ssl_session *s = ops->session_new(ctx, sp.fd[0], "localhost");
	ASSERT_NE(s, nullptr);
	EXPECT_TRUE(loaded(USTREAM_SSL_BACKEND));
	EXPECT_TRUE(loaded("libcrypto.so.3"));
	ops->session_free(s);
	ops->context_free(ctx);
}

TEST(UstreamLazyLoad, NoBackendBesideThePluginMeansNoSession)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	std::string alone = dir.path + "/libustream-ssl.so";
	std::filesystem::copy_file(USTREAM_SSL_PLUGIN, alone);
	const ustream_ssl_ops *ops = load_plugin(alone.c_str());
	ASSERT_NE(ops, nullptr);
	ustream_ssl_ctx *ctx = ops->context_new(false);
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(ops->context_add_ca_crt_file(ctx, alone.c_str()), 0);
	socket_pair sp;
	EXPECT_EQ(ops->session_new(ctx, sp.fd[0], "localhost"), nullptr);
	ops->context_free(ctx);

	ustream_ssl_ctx *server = ops->context_new(true);
	ASSERT_NE(server, nullptr);
	EXPECT_EQ(ops->context_set_crt_file(server, alone.c_str()), -1);
	ops->context_free(server);
}

} // namespace
