// The client's private record, shared by the public calls (client.cc),
// redirects (redirect.cc) and the connection engine (session.cc,
// exchange.cc, handshake.cc). The routines of each file are declared in the
// header of its name.
#pragma once

#include <memory>
#include <string>

#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libuclient/uclient.h>

#include "request.h"
#include "response.h"
#include "transport.h"
#include "url.h"

namespace uclient_detail
{

enum class phase {
	idle,      // no connection
	tunnel,    // waiting for the proxy's answer to CONNECT
	handshake, // TLS handshake in progress
	open,      // the stream is ready for the request
};

// The target server's credentials, for the origin they were given for only.
struct credentials {
	std::string text;
	bool present = false;
	bool from_url = false; // the URL's user information
	url_parts origin;
};

// Loop records with a way back to their client (each record comes first).
struct fd_watch {
	uloop_fd fd;
	uclient_impl *owner;
};
struct timer {
	uloop_timeout t;
	uclient_impl *owner;
};

} // namespace uclient_detail

struct uclient_impl {
	uclient *cl = nullptr;

	// What the next connection is for.
	uclient_detail::url_parts target;
	uclient_detail::url_parts proxy;
	bool has_proxy = false;
	bool url_refused = false; // the last URL given was refused
	uclient_url target_view = {};
	uclient_url proxy_view = {};
	uclient_detail::credentials creds;

	// Request settings.
	const ustream_ssl_ops *ssl_ops = nullptr;
	ustream_ssl_ctx *ssl_ctx = nullptr;
	bool require_validation = false;
	int family = AF_UNSPEC;
	const char *(*choose_proxy)(const char *url) = nullptr; // for redirects
	std::string method = "GET";
	uclient_detail::header_list headers;
	std::string body;      // written for the next request
	std::string sent_body; // of the request in flight, for 307 and 308

	// The connection and the request in flight.
	uclient_detail::phase phase = uclient_detail::phase::idle;
	uclient_detail::transport stream;
	uclient_detail::fd_watch watch = {};
	uclient_detail::timer peer_timer = {}; // bounds each wait for the peer
	uclient_detail::timer kick = {};       // resumes parsing after uclient_read
	bool tls_read_wants_write = false;
	bool tls_write_wants_read = false;
	bool handshake_wants_write = false;
	bool requested = false;    // uclient_request issued the request
	bool write_failed = false; // the peer stopped taking the request
	bool header_delivered = false;
	bool delivering = false;  // inside data_read
	std::string pending_head; // request text waiting for tunnel and TLS
	std::string out;          // bytes being written
	size_t out_pos = 0;
	std::unique_ptr<char[]> rx; // allocated once; body bytes are read from it
	size_t rx_rd = 0;
	size_t rx_len = 0;
	uclient_detail::body_buffer held;         // body bytes in rx not yet taken
	uclient_detail::parser_ptr parser;        // the response
	uclient_detail::parser_ptr tunnel_parser; // the proxy's answer to CONNECT
	bool sent = false;                        // data_sent was called
	blob_buf meta = {};

	// Advanced whenever the request in flight is dropped or replaced, so a
	// step that called back can tell that its request is gone.
	unsigned generation = 0;

	// A plain-http connection kept open after a complete response whose
	// server allows it, for the next request to the same host, port and
	// address family; -1 when there is none. Never watched while idle.
	int idle_fd = -1;
	std::string idle_host;
	std::string idle_port;
	int idle_family = AF_UNSPEC;
	uclient_addr idle_addr = {};
	bool tls_refused = false; // the last connect got no TLS session
	bool reused = false;      // the connection in flight is a kept one
	bool answered = false;    // bytes of the response have arrived
};

namespace uclient_detail
{

constexpr size_t rx_capacity = 68 * 1024; // a full 64 KiB header block and its end

} // namespace uclient_detail
