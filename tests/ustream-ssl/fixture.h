// Test certificates made by the openssl command, a TLS server thread on
// 127.0.0.1 built on OpenSSL directly, and the plugin loaded with dlopen.
#pragma once

#include <libustream-ssl/ustream-ssl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace tlstest
{

// The plugin's table, loaded once from the build tree; fails the test when
// the plugin cannot be loaded.
const ustream_ssl_ops *plugin();

// The plugin's contexts and sessions, freed by the plugin.
struct ctx_deleter {
	void operator()(ustream_ssl_ctx *c) const { plugin()->context_free(c); }
};
struct session_deleter {
	void operator()(ustream_ssl_session *s) const { plugin()->session_free(s); }
};
using ctx_ptr = std::unique_ptr<ustream_ssl_ctx, ctx_deleter>;
using session_ptr = std::unique_ptr<ustream_ssl_session, session_deleter>;

// A folder of certificates, made once per test binary and removed at exit:
// ca.crt (the test CA), and for each kind below <kind>.crt and <kind>.key.
//   valid         signed by the CA for localhost, 127.0.0.1 and ::1
//   self_signed   for localhost and 127.0.0.1, signed by its own key
//   wrong_host    signed by the CA for wrong.example only
//   wildcard      signed by the CA for *.wild.test
//   chained       signed by an intermediate of the CA for localhost and
//                 127.0.0.1; the .crt holds the intermediate too
//   intermediate  that intermediate CA (intermediate.crt alone)
//   expired       signed by the CA for localhost and 127.0.0.1, expired
//   expired_wrong expired and for wrong.example only
//   second_ca.crt a CA that signed none of them
//   bundle.pem    second_ca.crt and ca.crt in one file
//   ca_trusted.pem, ca_rejected.pem  ca.crt with trust settings that
//                 trust or reject it for TLS servers
// plus not_a_cert.pem, a readable file that holds no certificate.
const std::string &cert_dir();
std::string cert_path(const std::string &name);

enum class server_mode {
	echo,          // echo until the client closes
	bye_notify,    // send "bye", then close_notify, then close
	bye_close,     // send "bye", then close the socket without close_notify
	plaintext,     // answer in plain HTTP, no TLS
	close_at_once, // accept and close at once
};

// One TLS connection served on an ephemeral port of 127.0.0.1 by a thread.
class server
{
      public:
	server(const std::string &cert_kind, server_mode mode);
	~server();
	server(const server &) = delete;
	server &operator=(const server &) = delete;

	int port() const { return port_; }
	// Waits for the connection to end; returns the SNI name the client sent
	// ("" when none).
	std::string finish();

      private:
	void serve();
	void talk(SSL *ssl);

	std::string cert_kind_;
	server_mode mode_;
	int listen_fd_ = -1;
	int port_ = 0;
	std::string sni_;
	std::thread thread_;
};

// A connected, non-blocking TCP socket to 127.0.0.1:port; -1 on failure.
int connect_to(int port);

// Repeats op while it returns a WANT status, waiting on fd for the wanted
// direction. Returns op's last result, or a value below -100 when the peer
// does not answer for ten seconds (a guard against a hang, not a timing).
template <typename Op> int drive(int fd, Op op);
int wait_for(int fd, int status);

template <typename Op> int drive(int fd, Op op)
{
	for (;;) {
		int r = op();
		if (r != USTREAM_SSL_WANT_READ && r != USTREAM_SSL_WANT_WRITE)
			return r;
		if (wait_for(fd, r) < 0)
			return -101;
	}
}

} // namespace tlstest
