// HTTP/HTTPS client driven by the event loop of libubox.
//
// One client object runs one request at a time. The caller points it at a
// URL, connects, sets the request up and issues it; the response comes back
// through the callback record from inside uloop_run_timeout.
//
// Error rule: calls returning int give 0 (or a count) on success and a
// negative value on failure, calls returning a pointer give NULL; none of
// them prints anything. Failures met while the request runs in the loop go
// to the error callback.
//
// Out of memory is such a failure, never an abort: no exception leaves a
// call or the loop's handlers. A call that fails for lack of memory leaves
// the client as it was, except that uclient_set_url and
// uclient_set_proxy_url then block the old URL as a refused URL does, and
// uclient_connect, uclient_request and uclient_http_redirect leave no
// connection. In the loop, lack of memory ends the request with
// UCLIENT_ERROR_UNKNOWN. Callbacks must not throw.
//
// Re-entrancy: every callback may end the request and start another on the
// same client (uclient_set_url, uclient_set_proxy_url, uclient_connect, the
// uclient_http_ setters, uclient_write, uclient_request, uclient_disconnect)
// before it returns. A callback is therefore the last thing the client does
// with the request's state. uclient_free must not be called from a callback.
#pragma once

#include <netinet/in.h>
#include <stdbool.h>
#include <sys/socket.h>

#include <libubox/blobmsg.h>
#include <libustream-ssl/ustream-ssl.h>

#ifdef __cplusplus
extern "C" {
#endif

enum uclient_error_code {
	UCLIENT_ERROR_UNKNOWN = 0,          // none of the others: out of memory
	UCLIENT_ERROR_CONNECT = 1,          // connection failed or broke before the headers
	UCLIENT_ERROR_TIMEDOUT = 2,         // the peer did not answer within timeout_msecs
	UCLIENT_ERROR_SSL_INVALID_CERT = 3, // the certificate does not validate
	UCLIENT_ERROR_SSL_CN_MISMATCH = 4,  // the certificate does not name the host
	// 5 is not used: https without a TLS context is refused by
	// uclient_connect and uclient_http_redirect themselves.
	UCLIENT_ERROR_BAD_RESPONSE = 6, // a malformed or oversized response
};

union uclient_addr {
	struct sockaddr sa;
	struct sockaddr_in sin;
	struct sockaddr_in6 sin6;
};

// A parsed URL; all texts belong to the client and stay valid until the
// URL is replaced.
struct uclient_url {
	const char *scheme;   // "http" or "https"
	const char *host;     // an IPv6 literal without its brackets
	const char *port;     // decimal; the scheme's default when absent
	const char *location; // path and query, at least "/"; never a fragment
	const char *auth;     // "user:password" or "user", or NULL
};

struct uclient;

// Callback record. Slots may be NULL.
struct uclient_cb {
	// Body bytes are held: pull them with uclient_read. Called again while
	// bytes are held and the connection delivers more.
	void (*data_read)(struct uclient *cl);
	// The request and its body have been written to the peer.
	void (*data_sent)(struct uclient *cl);
	// The body has ended, once per response: data_eof tells whether its
	// framing completed. Bytes left unread are dropped afterwards.
	void (*data_eof)(struct uclient *cl);
	// A response's header block is complete: status_code and meta are set.
	// 1xx responses are skipped and never reported.
	void (*header_done)(struct uclient *cl);
	// The request failed with an enum uclient_error_code. For the two
	// certificate codes the request goes on after the callback returns,
	// unless validation was required or the callback ended the request.
	void (*error)(struct uclient *cl, int code);
};

struct uclient_impl;

// The public client record. Fields are written by the client unless noted.
struct uclient {
	const struct uclient_cb *cb;
	struct uclient_url *url;        // the target resource, never the proxy
	struct uclient_url *proxy_url;  // where connections go, or NULL
	int timeout_msecs;              // the caller's: bounds connecting and
	                                // every wait for the peer; 30000 at first
	int status_code;                // of the current response, 0 before it
	bool eof;                       // the connection has ended
	bool data_eof;                  // the body's framing completed
	union uclient_addr remote_addr; // the peer connected to (the proxy's
	                                // when there is one); set by uclient_connect
	struct blob_attr *meta;         // response header table: one string
	                                // attribute per field, named by the
	                                // lower-case field name; never NULL
	struct uclient_impl *impl;      // library-owned
};

// Creates a client for url (without "scheme://" it is http), with auth as
// the target server's credentials ("user:password" or "user", or NULL;
// without auth, user information in url serves). Credentials are sent
// (Basic) only to the origin, scheme, host and port, they were given for.
// NULL for a URL that cannot be used, or when out of memory.
struct uclient *uclient_new(const char *url, const char *auth, const struct uclient_cb *cb);
// Disconnects and frees the client. NULL is harmless.
void uclient_free(struct uclient *cl);

// Points the client at url for the next request, dropping any proxy; auth
// as for uclient_new. 0, or negative for a URL that cannot be used (the
// old URL stays, but uclient_set_proxy_url and uclient_connect then fail
// until a URL is accepted: the old URL must not stand in for the new one).
int uclient_set_url(struct uclient *cl, const char *url, const char *auth);
// Makes the URL last set the proxy, and url the target reached through it;
// a non-NULL auth replaces the target's credentials. User information in
// the proxy's URL is the proxy's (Proxy-Authorization), never the target's.
// 0 or negative.
int uclient_set_proxy_url(struct uclient *cl, const char *url, const char *auth);

// Resolves the host of the connection (proxy or target), honouring the
// address family, and connects within timeout_msecs to each address in
// turn. Sets remote_addr. TLS, and a proxy's CONNECT tunnel, proceed in the
// loop. 0, or negative when no address could be connected, for an https
// target without a TLS context, for a proxy URL that is not http, and after
// a refused uclient_set_url or uclient_set_proxy_url until a URL is accepted.
int uclient_connect(struct uclient *cl);
// Closes the connection and drops the request in flight; no callback of it
// follows. Harmless when not connected.
void uclient_disconnect(struct uclient *cl);

// Adds len bytes to the request body, which goes out after the request's
// header block once uclient_request issues it. Returns len, or negative.
int uclient_write(struct uclient *cl, const char *buf, int len);
// Issues the request on the connection made by uclient_connect. 0, or
// negative when there is no connection or the request cannot be formed.
int uclient_request(struct uclient *cl);
// Copies up to len held body bytes to buf: their number, 0 when none are
// held now, negative on a bad argument. While body bytes are held the client
// reads nothing from the peer; the time-out still runs, so a caller that
// never reads ends with UCLIENT_ERROR_TIMEDOUT rather than waiting for ever.
int uclient_read(struct uclient *cl, char *buf, int len);

// Writes the numeric address of a into dest (at least 64 bytes) and its
// port into *port. Returns dest.
char *uclient_get_addr(char *dest, int *port, union uclient_addr *a);
// A file name for the resource at location (a URL's path and query): its
// last path segment, without query or fragment, percent-decoding undone;
// default_name when that is empty, ".", "..", or holds a "/" or a control
// character once decoded. A new text freed with free(), or NULL when out
// of memory.
char *uclient_get_url_filename(const char *location, const char *default_name);

// Sets the TLS provider for https: its table and client context (either
// may be NULL: then https is refused), and whether a certificate that does
// not validate or name the host ends the request. 0.
int uclient_http_set_ssl_ctx(struct uclient *cl, const struct ustream_ssl_ops *ops,
                             struct ustream_ssl_ctx *ctx, bool require_validation);
// "GET" or "POST"; negative for any other text.
int uclient_http_set_request_type(struct uclient *cl, const char *type);
// Drops every header the caller set. 0.
int uclient_http_reset_headers(struct uclient *cl);
// Sets a request header, replacing one of the same name (case-blind).
// Negative when the name is not a token or the value holds CR or LF.
int uclient_http_set_header(struct uclient *cl, const char *name, const char *value);
// AF_INET, AF_INET6, or AF_UNSPEC for both. 0, or negative for others.
int uclient_http_set_address_family(struct uclient *cl, int af);
// Chooses where the connection for each redirect goes. uclient_http_redirect
// calls choose with the target's absolute URL (without user information)
// and connects through the proxy URL it returns, taken as
// uclient_set_proxy_url takes it (user information in it is the proxy's),
// or directly when it returns NULL. Without a chooser (NULL, the default)
// a redirect keeps the way the request it follows went. 0.
int uclient_http_set_redirect_proxy(struct uclient *cl, const char *(*choose)(const char *url));
// Follows the current response when it is a redirect (301, 302, 303, 307,
// 308 with a Location): 1 when a new request to the target is under way
// (header_done follows for its answer), 0 when the response is no redirect,
// negative when the redirect cannot be followed (a bad Location, https
// without a TLS context, a failed connect or request).
int uclient_http_redirect(struct uclient *cl);

#ifdef __cplusplus
}
#endif
