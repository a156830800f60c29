// The plugin loaded by a program that does not link OpenSSL, so the test
// can see what the plugin brings in.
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

// The plugin brings its own OpenSSL: loading it is all a program does.
TEST(UstreamLazyLoad, PluginBringsOpenSsl)
{
	ASSERT_FALSE(loaded("libcrypto.so.3"));
	const ustream_ssl_ops *ops = load_plugin(USTREAM_SSL_PLUGIN);
	ASSERT_NE(ops, nullptr);
	EXPECT_TRUE(loaded("libssl.so.3"));
	EXPECT_TRUE(loaded("libcrypto.so.3"));
	ustream_ssl_ctx *ctx = ops->context_new(false);
	ASSERT_NE(ctx, nullptr);
	socket_pair sp;
	ustream_ssl_session *s = ops->session_new(ctx, sp.fd[0], "localhost");
	EXPECT_NE(s, nullptr);
	ops->session_free(s);
	ops->context_free(ctx);
}

// One module: a copy of it alone, in a folder of its own, is the whole
// provider.
TEST(UstreamLazyLoad, PluginAloneIsWhole)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	std::string alone = dir.path + "/libustream-ssl.so";
	std::filesystem::copy_file(USTREAM_SSL_PLUGIN, alone);
	const ustream_ssl_ops *ops = load_plugin(alone.c_str());
	ASSERT_NE(ops, nullptr);
	ustream_ssl_ctx *ctx = ops->context_new(false);
	ASSERT_NE(ctx, nullptr);
	socket_pair sp;
	ustream_ssl_session *s = ops->session_new(ctx, sp.fd[0], "localhost");
	EXPECT_NE(s, nullptr);
	ops->session_free(s);
	ops->context_free(ctx);
}

} // namespace
