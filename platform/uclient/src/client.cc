// The public calls that set a client up; the request and its connection
// are run by exchange.cc and redirects by redirect.cc.
//
// A call that can run out of memory builds what it needs first and changes
// the client only with steps that cannot fail, so a failure leaves it as
// it was (boundary.h turns the failure into the call's result).
#include "client.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "boundary.h"
#include "exchange.h"

using namespace uclient_detail;

namespace
{

// The credentials for target: auth when given, else the URL's own user
// information; either belongs to the target's origin only.
credentials credentials_for(const url_parts &target, const char *auth)
{
	credentials creds;
	creds.present = auth != nullptr || target.has_userinfo;
	if (!creds.present)
		return creds;
	creds.from_url = !auth;
	creds.text = auth ? auth : target.userinfo;
	creds.origin = target;
	return creds;
}

uclient *new_client(const char *url, const char *auth, const uclient_cb *cb)
{
	url_parts target;
	if (!url || parse_url(url, &target) < 0)
		return nullptr;
	auto cl = std::make_unique<uclient>();
	auto c = std::make_unique<uclient_impl>();
	c->creds = credentials_for(target, auth);
	c->target = std::move(target);
	// The header table's C buffer comes last: nothing after it can fail and
	// leave it unfreed.
	if (blob_buf_init(&c->meta, 0) < 0)
		return nullptr;
	cl->cb = cb;
	cl->timeout_msecs = 30000;
	cl->meta = c->meta.head;
	c->cl = cl.get();
	cl->impl = c.release();
	sync_views(cl->impl);
	return cl.release();
}

// True when credentials_for(target, auth) would give what creds holds:
// none for none, or the same text given for the same origin.
bool same_credentials(const credentials &creds, const url_parts &target, const char *auth)
{
	if (!auth)
		return !target.has_userinfo && !creds.present;
	return creds.present && !creds.from_url && creds.text == auth &&
	       same_origin(creds.origin, target);
}

int set_url(uclient_impl *c, const char *url, const char *auth)
{
	url_parts target;
	if (!url || parse_url(url, &target) < 0)
		return -1;
	// A run of URLs of one origin mostly keeps its credentials.
	bool keep = same_credentials(c->creds, target, auth);
	credentials creds = keep ? credentials() : credentials_for(target, auth);
	exchange_drop(c);
	c->target = std::move(target);
	if (!keep)
		c->creds = std::move(creds);
	c->has_proxy = false;
	c->url_refused = false;
	sync_views(c);
	return 0;
}

int set_proxy_url(uclient_impl *c, const char *url, const char *auth)
{
	url_parts target;
	if (c->url_refused || !url || parse_url(url, &target) < 0)
		return -1;
	// Credentials handed with the proxy's URL were meant for the target;
	// the user information in it is the proxy's own and stays with it.
	credentials creds;
	if (auth || !c->creds.present || c->creds.from_url) {
		creds = credentials_for(target, auth);
	} else {
		creds = c->creds;
		creds.origin = target;
	}
	exchange_drop(c);
	c->proxy = std::move(c->target);
	c->has_proxy = true;
	c->target = std::move(target);
	c->creds = std::move(creds);
	sync_views(c);
	return 0;
}

} // namespace

namespace uclient_detail
{

void sync_views(uclient_impl *c)
{
	const std::string *creds = target_credentials(c);
	c->target_view = {c->target.scheme.c_str(), c->target.host.c_str(), c->target.port.c_str(),
	                  c->target.location.c_str(), creds ? creds->c_str() : nullptr};
	c->proxy_view = {c->proxy.scheme.c_str(), c->proxy.host.c_str(), c->proxy.port.c_str(),
	                 c->proxy.location.c_str(), nullptr};
	c->cl->url = &c->target_view;
	c->cl->proxy_url = c->has_proxy ? &c->proxy_view : nullptr;
}

} // namespace uclient_detail

extern "C" {

struct uclient *uclient_new(const char *url, const char *auth, const struct uclient_cb *cb)
{
	return guarded<uclient *>(nullptr, [&] { return new_client(url, auth, cb); });
}

void uclient_free(struct uclient *cl)
{
	if (!cl)
		return;
	exchange_disconnect(cl->impl);
	blob_buf_free(&cl->impl->meta);
	delete cl->impl;
	delete cl;
}

// A refused URL, whatever refused it, blocks the old one: leaving it usable
// would let a following uclient_set_proxy_url or uclient_connect reach the
// wrong host.
int uclient_set_url(struct uclient *cl, const char *url, const char *auth)
{
	uclient_impl *c = cl->impl;
	int r = guarded(-1, [&] { return set_url(c, url, auth); });
	if (r < 0)
		c->url_refused = true;
	return r;
}

int uclient_set_proxy_url(struct uclient *cl, const char *url, const char *auth)
{
	uclient_impl *c = cl->impl;
	int r = guarded(-1, [&] { return set_proxy_url(c, url, auth); });
	if (r < 0)
		c->url_refused = true;
	return r;
}

int uclient_connect(struct uclient *cl)
{
	uclient_impl *c = cl->impl;
	int r = guarded(
	    -1, [&] { return exchange_connect(c); }, [&] { exchange_drop(c); });
	return r < 0 ? -1 : 0;
}

void uclient_disconnect(struct uclient *cl)
{
	exchange_disconnect(cl->impl);
}

int uclient_write(struct uclient *cl, const char *buf, int len)
{
	if (len < 0 || (len > 0 && !buf))
		return -1;
	return guarded(-1, [&] {
		cl->impl->setup.body.append(buf, static_cast<size_t>(len));
		return len;
	});
}

int uclient_request(struct uclient *cl)
{
	uclient_impl *c = cl->impl;
	return guarded(
	    -1, [&] { return exchange_request(c); }, [&] { exchange_drop(c); });
}

int uclient_read(struct uclient *cl, char *buf, int len)
{
	if (len < 0 || (len > 0 && !buf))
		return -1;
	return exchange_read(cl->impl, buf, static_cast<size_t>(len));
}

char *uclient_get_addr(char *dest, int *port, union uclient_addr *a)
{
	// 64 bytes hold any address of either family, so inet_ntop cannot fail;
	// another family leaves the empty text and port 0.
	dest[0] = '\0';
	*port = 0;
	if (a->sa.sa_family == AF_INET) {
		inet_ntop(AF_INET, &a->sin.sin_addr, dest, 64);
		*port = ntohs(a->sin.sin_port);
	} else if (a->sa.sa_family == AF_INET6) {
		inet_ntop(AF_INET6, &a->sin6.sin6_addr, dest, 64);
		*port = ntohs(a->sin6.sin6_port);
	}
	return dest;
}

char *uclient_get_url_filename(const char *location, const char *default_name)
{
	return guarded<char *>(nullptr, [&] {
		std::string name = location ? url_filename(location) : std::string();
		if (name.empty())
			return default_name ? strdup(default_name) : nullptr;
		return strdup(name.c_str());
	});
}

int uclient_http_set_ssl_ctx(struct uclient *cl, const struct ustream_ssl_ops *ops,
                             struct ustream_ssl_ctx *ctx, bool require_validation)
{
	cl->impl->ssl_ops = ops;
	cl->impl->ssl_ctx = ctx;
	cl->impl->require_validation = require_validation;
	return 0;
}

int uclient_http_set_request_type(struct uclient *cl, const char *type)
{
	// The downloader's two: a fetch, or a form post.
	static const char *const types[] = {"GET", "POST"};
	for (const char *t : types) {
		if (type && std::strcmp(type, t) == 0)
			return guarded(-1, [&] {
				cl->impl->setup.method = t;
				return 0;
			});
	}
	return -1;
}

int uclient_http_reset_headers(struct uclient *cl)
{
	cl->impl->setup.headers.clear();
	return 0;
}

int uclient_http_set_header(struct uclient *cl, const char *name, const char *value)
{
	return guarded(-1, [&] {
		if (!name || !value || !is_token(name) || std::strpbrk(value, "\r\n"))
			return -1;
		for (auto &field : cl->impl->setup.headers) {
			if (strcasecmp(field.first.c_str(), name) == 0) {
				field.second = value;
				return 0;
			}
		}
		cl->impl->setup.headers.emplace_back(name, value);
		return 0;
	});
}

int uclient_http_set_address_family(struct uclient *cl, int af)
{
	if (af != AF_INET && af != AF_INET6 && af != AF_UNSPEC)
		return -1;
	cl->impl->family = af;
	return 0;
}

int uclient_http_set_redirect_proxy(struct uclient *cl, const char *(*choose)(const char *url))
{
	cl->impl->choose_proxy = choose;
	return 0;
}

} // extern "C"
