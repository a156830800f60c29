// The client's private record, grouped by lifetime: what the caller set up
// (the whole client, or until changed), what lives for one request, one
// connection, and the idle kept connection. The layers that work on them,
// each including only the headers below it:
//
//   client.cc, redirect.cc   the public calls
//   exchange.cc              one request and its response
//   reuse.cc                 keeping and taking a connection
//   connection.cc            socket, loop watch and timers, tunnel and TLS
//   transport.cc, connect.cc bytes over the socket or the TLS session
//
// A layer calls the one above only through the connection_events table the
// exchange hands to the connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libuclient/uclient.h>

#include "request.h"
#include "response.h"
#include "transport.h"
#include "url.h"

namespace uclient_detail
{

// A connection's phases; docs/architecture.md draws how one leads to the
// next.
enum class phase {
	closed,    // no connection
	tunnel,    // waiting for the proxy's answer to CONNECT
	handshake, // TLS handshake in progress
	open,      // the stream carries the request and its response
	kept,      // idle after a complete response, for the next request
};

struct credentials {
	std::string text;
	bool present = false;
	bool from_url = false; // the URL's user information
	url_parts origin;
};

// The caller's settings for the next request: a redirect changes them and
// puts them back when it fails.
struct request_setup {
	std::string method = "GET";
	header_list headers;
	std::string body; // uclient_write's bytes, taken by uclient_request
};

// One request, from uclient_request until its response ends or it is
// dropped; a new request starts from a fresh value.
struct exchange_state {
	bool write_failed = false; // the peer stopped taking the request
	bool sent = false;         // data_sent was called
	bool header_delivered = false;
	bool delivering = false; // inside data_read
	bool answered = false;   // bytes of the response have arrived
	bool read_wants_write = false;
	bool write_wants_read = false;
	bool keep_alive = false; // sent without "Connection: close"
	size_t out_len = 0;      // of the request text in the client's out buffer
	size_t out_pos = 0;      // bytes of it written
	std::string sent_body;   // the body in out, for 307 and 308
	size_t rx_rd = 0;        // parsed bytes of the client's rx buffer
	size_t rx_len = 0;       // bytes read into it
	body_buffer held;        // body bytes in rx not yet taken
	// The client's parser, restarted for this response; NULL when no
	// request is in flight.
	response_parser *parser = nullptr;
};

// The proxy's CONNECT exchange, before TLS starts.
struct tunnel_state {
	std::string out;
	size_t out_pos = 0;
	size_t in = 0; // bytes of the answer in rx
	body_buffer unused_body;
	parser_ptr parser;
};

// One connection's own state; a fresh value once it is closed. The stream
// is the one owner of the socket and its TLS session; the watch only
// names the socket to the loop.
struct link_state {
	uclient_detail::phase phase = uclient_detail::phase::closed;
	transport stream;
	bool reused = false; // a kept connection taken for this request
	bool handshake_wants_write = false;
	tunnel_state tunnel;
};

struct connection_events;

// Loop records with a way back to their client (each record comes first).
struct fd_watch {
	uloop_fd fd;
	uclient_impl *owner;
};
struct timer {
	uloop_timeout t;
	uclient_impl *owner;
};

// The connection: the loop's records, set up once per client, and the
// state of the connection in flight or kept idle.
struct connection {
	fd_watch watch = {};
	timer peer_timer = {}; // bounds each wait for the peer
	timer kick = {};       // resumes parsing after uclient_read
	const connection_events *events = nullptr;
	link_state link;
};

// What a connection speaks besides where it goes: TLS and its settings,
// and the address family.
struct route_mode {
	bool tls = false;
	int family = AF_UNSPEC;
	const ustream_ssl_ctx *ctx = nullptr; // for TLS: the CA set
	bool require_validation = false;
	bool operator==(const route_mode &) const = default;
};

// Where a connection goes and what it speaks: the target's host and port,
// the proxy's when there is one, and its mode. A request whose route
// equals a kept connection's may take it. Views into the client's own URLs,
// made for each connect.
struct route {
	std::string_view host;
	std::string_view port;
	std::string_view proxy_host; // empty without a proxy
	std::string_view proxy_port;
	route_mode mode;
};

// The route of the idle kept connection (link phase kept), and the peer
// it is connected to. The strings keep their buffers from URL to URL.
struct kept_route {
	std::string host;
	std::string port;
	std::string proxy_host;
	std::string proxy_port;
	route_mode mode;
	uclient_addr addr = {};
};

} // namespace uclient_detail

struct uclient_impl {
	uclient *cl = nullptr;

	// What the next connection is for: set by the URL calls and redirects.
	uclient_detail::url_parts target;
	uclient_detail::url_parts proxy;
	bool has_proxy = false;
	bool url_refused = false; // the last URL given was refused
	uclient_url target_view = {};
	uclient_url proxy_view = {};
	uclient_detail::credentials creds;
	// The Host field's value for the origin in host_origin (scheme, host
	// and port, all it depends on), made again when the target's differs.
	std::string host_text;
	uclient_detail::url_parts host_origin;

	// The caller's settings, kept from request to request.
	const ustream_ssl_ops *ssl_ops = nullptr;
	ustream_ssl_ctx *ssl_ctx = nullptr;
	bool require_validation = false;
	int family = AF_UNSPEC;
	const char *(*choose_proxy)(const char *url) = nullptr; // for redirects
	uclient_detail::request_setup setup;

	uclient_detail::exchange_state req;
	uclient_detail::connection conn;
	uclient_detail::kept_route kept;

	// Buffers of the whole client: rx is allocated by the first connect and
	// holds what the peer sent (body bytes are read from it); out holds the
	// text of the request in flight, written once the stream is open, and
	// keeps its room from request to request. meta is the response header
	// table.
	std::unique_ptr<char[]> rx;
	std::string out;
	blob_buf meta = {};
	// The response parser, made by the first request (filling req.held and
	// meta) and restarted by each one after it.
	uclient_detail::parser_ptr parser;

	// Advanced whenever the request in flight is dropped or replaced, so a
	// step that called back can tell that its request is gone.
	unsigned generation = 0;
};

namespace uclient_detail
{

constexpr size_t rx_capacity = 68 * 1024; // a full 64 KiB header block and its end

// A connect's result when the TLS provider gave no session.
constexpr int connect_no_tls = -2;

// True while the request that had this generation is still in flight.
inline bool alive(const uclient_impl *c, unsigned gen)
{
	return c->generation == gen;
}

// Calls the caller's slot, when it has one, with args; true when the
// request in flight is still the one it was called for (every slot may end
// it and start another on the same client).
template <typename... Args>
bool call_back(uclient_impl *c, void (*uclient_cb::*slot)(uclient *, Args...),
               std::type_identity_t<Args>... args)
{
	const uclient_cb *cb = c->cl->cb;
	if (!cb || !(cb->*slot))
		return true;
	unsigned gen = c->generation;
	(cb->*slot)(c->cl, args...);
	return alive(c, gen);
}

// The credentials to send to the current target, or NULL.
inline const std::string *target_credentials(const uclient_impl *c)
{
	if (c->creds.present && same_origin(c->target, c->creds.origin))
		return &c->creds.text;
	return nullptr;
}

} // namespace uclient_detail
