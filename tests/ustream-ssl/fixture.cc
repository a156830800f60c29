/*
 * Makes a throwaway certificate folder with the openssl command, loads the plugin, and runs
 * one-connection servers on threads for the tests. The folder and the plugin handle are
 * function-local statics: the first caller makes them and later callers share them. A server binds
 * and learns its port in the constructor before its thread starts; the thread accepts once, then
 * either answers without TLS or completes a handshake and hands over to talk. The thread alone
 * writes the SNI name, and finish reads it after the join, so the name needs no lock.
 */
#include "fixture.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace tlstest
{

namespace
{

struct ssl_ctx_free {
	void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct ssl_free {
	void operator()(SSL *s) const { SSL_free(s); }
};

// Runs an openssl command line in dir; its messages go to dir/openssl.log.
void openssl(const std::string &dir, const std::string &args)
{
	std::string cmd = "cd '" + dir + "' && openssl " + args + " >>openssl.log 2>&1";
	// A fatal assertion returns from this helper only; the caller goes on to its next command with
	// the test already marked as failed.
	ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

// With -nodes the key is written without a passphrase, so no prompt can stall the command.
const char *const new_key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
const char *const good_names = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";
const char *const wrong_names = "subjectAltName=DNS:wrong.example\n";

void make_ca(const std::string &dir, const std::string &name)
{
	openssl(dir, std::string("req -x509 ") + new_key + " -keyout " + name + ".key -out " +
	                 name + ".crt -subj '/CN=" + name +
	                 "' -days 2 -addext basicConstraints=critical,CA:TRUE"
	                 " -addext keyUsage=critical,keyCertSign,cRLSign");
}

// Makes kind.key and kind.crt, signed by signer.crt and signer.key.
void make_leaf(const std::string &dir, const std::string &kind, const char *names, int days,
               const std::string &signer = "ca")
{
	// The signing step below takes the certificate's extensions from this file, so names may be
	// any extension lines, not just host names.
	write_file(dir + "/" + kind + ".ext", names);
	openssl(dir, std::string("req ") + new_key + " -keyout " + kind + ".key -out " + kind +
	                 ".csr -subj /CN=" + kind);
	// A days value of -1, used for the expired kinds, puts the end date before the moment of
	// signing, so the signature is good and only the dates fail.
	openssl(dir, "x509 -req -in " + kind + ".csr -CA " + signer + ".crt -CAkey " + signer +
	                 ".key -days " + std::to_string(days) + " -extfile " + kind + ".ext -out " +
	                 kind + ".crt");
}

// A leaf signed by an intermediate CA of the CA; its .crt holds both, as a
// server sends them.
void make_chained(const std::string &dir)
{
	make_leaf(dir, "intermediate",
	          "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n", 2);
	make_leaf(dir, "chained", good_names, 2, "intermediate");
	// Appended after the leaf, because a chain file must start with the server's own certificate
	// and continue with its issuer.
	std::ofstream(dir + "/chained.crt", std::ios::app)
	    << std::ifstream(dir + "/intermediate.crt").rdbuf();
}

void make_self_signed(const std::string &dir)
{
	openssl(dir, std::string("req -x509 ") + new_key +
	                 " -keyout self_signed.key -out self_signed.crt -subj /CN=localhost"
	                 " -days 2 -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
}

struct cert_folder {
	std::string path;
	cert_folder()
	{
		// mkdtemp rewrites the X characters in place, so this must be a writable array. On failure
		// path stays empty and the destructor removes nothing.
		char tmpl[] = "/tmp/ustream-ssl-test.XXXXXX";
		if (!mkdtemp(tmpl))
			return;
		path = tmpl;
		// The CA comes before the leaves, whose signing reads ca.crt and ca.key.
		make_ca(path, "ca");
		make_ca(path, "second_ca");
		make_leaf(path, "valid", good_names, 2);
		make_leaf(path, "wrong_host", wrong_names, 2);
		make_leaf(path, "wildcard", "subjectAltName=DNS:*.wild.test\n", 2);
		make_leaf(path, "expired", good_names, -1);
		make_leaf(path, "expired_wrong", wrong_names, -1);
		make_self_signed(path);
		make_chained(path);
		write_file(path + "/not_a_cert.pem", "no certificate in here\n");
		openssl(path, "x509 -in ca.crt -trustout -addtrust serverAuth -out ca_trusted.pem");
		openssl(path,
		        "x509 -in ca.crt -trustout -addreject serverAuth -out ca_rejected.pem");
		// The CA that signed the leaves comes second, so a reader that stopped after the first
		// certificate would not verify them.
		std::ofstream(path + "/bundle.pem")
		    << std::ifstream(path + "/second_ca.crt").rdbuf()
		    << std::ifstream(path + "/ca.crt").rdbuf();
	}
	~cert_folder()
	{
		// The error_code overload keeps a failed removal from throwing out of a destructor.
		std::error_code ec;
		if (!path.empty())
			std::filesystem::remove_all(path, ec);
	}
};

// The server thread writes through a plain socket BIO; a client that has
// gone must not end the test process.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

} // namespace

const ustream_ssl_ops *plugin()
{
	static void *lib = dlopen(USTREAM_SSL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
	EXPECT_NE(lib, nullptr) << dlerror();
	return lib ? static_cast<const ustream_ssl_ops *>(dlsym(lib, "ustream_ssl_ops")) : nullptr;
}

const std::string &cert_dir()
{
	// Initialization of a local static is thread-safe, which matters because server threads reach
	// this through cert_path too.
	static cert_folder folder;
	return folder.path;
}

std::string cert_path(const std::string &name)
{
	return cert_dir() + "/" + name;
}

server::server(const std::string &cert_kind, server_mode mode) : cert_kind_(cert_kind), mode_(mode)
{
	listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	// Port 0 in the bind lets the kernel choose, and getsockname tells which port it chose. If a
	// step fails, port_ stays 0.
	if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
	    listen(listen_fd_, 1) == 0 &&
	    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
		port_ = ntohs(a.sin_port);
	thread_ = std::thread([this] { serve(); });
}

server::~server()
{
	// Wakes an accept that no client will answer.
	shutdown(listen_fd_, SHUT_RDWR);
	// Joins before the close, so the thread never works on a descriptor number that has been given
	// back.
	finish();
	close(listen_fd_);
}

std::string server::finish()
{
	// A test may have called finish already; a second join would throw.
	if (thread_.joinable())
		thread_.join();
	return sni_;
}

void server::serve()
{
	int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0)
		return;
	// A client that stalls ends the connection instead of hanging the test.
	timeval guard{10, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
	if (mode_ == server_mode::plaintext) {
		static const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
		(void)!write(fd, answer, sizeof answer - 1);
	}
	if (mode_ != server_mode::plaintext && mode_ != server_mode::close_at_once) {
		std::unique_ptr<SSL_CTX, ssl_ctx_free> ctx(SSL_CTX_new(TLS_server_method()));
		SSL_CTX_use_certificate_chain_file(ctx.get(),
		                                   cert_path(cert_kind_ + ".crt").c_str());
		SSL_CTX_use_PrivateKey_file(ctx.get(), cert_path(cert_kind_ + ".key").c_str(),
		                            SSL_FILETYPE_PEM);
		// Declared after ctx and so freed before it; both are gone before the socket is closed
		// below.
		std::unique_ptr<SSL, ssl_free> ssl(SSL_new(ctx.get()));
		SSL_set_fd(ssl.get(), fd);
		if (SSL_accept(ssl.get()) == 1) {
			const char *name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
			sni_ = name ? name : "";
			talk(ssl.get());
		}
	}
	close(fd);
}

void server::talk(SSL *ssl)
{
	if (mode_ == server_mode::echo) {
		char buf[16384];
		int n;
		while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
			if (SSL_write(ssl, buf, n) != n)
				break;
		return;
	}
	// In bye_close mode nothing more is sent: freeing the SSL object writes no close_notify, so
	// the client sees just the end of the TCP stream.
	SSL_write(ssl, "bye", 3);
	if (mode_ == server_mode::bye_notify)
		SSL_shutdown(ssl);
}

int connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(static_cast<uint16_t>(port));
	// Connects while the socket still blocks, so the caller gets a finished connection and not one
	// in progress.
	if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
	    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int wait_for(int fd, int status)
{
	pollfd p{fd, static_cast<short>(status == USTREAM_SSL_WANT_READ ? POLLIN : POLLOUT), 0};
	// An error or hang-up also counts as ready, so the repeated operation meets the failure and
	// reports it itself.
	return poll(&p, 1, 10000) == 1 ? 0 : -1;
}

} // namespace tlstest
