// Following a redirect: the next target, method and body, then a new
// connection and request on the same client.
#include <strings.h>

#include <algorithm>
#include <utility>

#include "boundary.h"
#include "client.h"
#include "exchange.h"

using namespace uclient_detail;

namespace
{

bool is_redirect(int status)
{
	return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of the current response, or NULL.
const char *location_of(uclient_impl *c)
{
	static const blobmsg_policy policy[] = {{"location", BLOBMSG_TYPE_STRING}};
	blob_attr *tb[1] = {};
	blob_attr *head = c->cl->meta;
	// The table is the client's own making; should it ever be malformed,
	// tb[0] stays NULL and the response is no redirect.
	blobmsg_parse(policy, 1, tb, blob_data(head), blob_len(head));
	return blobmsg_get_string(tb[0]);
}

// 303, and 301/302 after POST, go on as GET without the body; everything
// else repeats the request as it was, body included.
void adjust_method(uclient_impl *c, int status, std::string sent_body)
{
	request_setup &s = c->setup;
	bool to_get = status == 303 || ((status == 301 || status == 302) && s.method == "POST");
	if (!to_get) {
		s.body = std::move(sent_body);
		return;
	}
	s.method = "GET";
	s.body.clear();
	auto &h = s.headers;
	h.erase(std::remove_if(
	            h.begin(), h.end(),
	            [](const auto &f) { return strcasecmp(f.first.c_str(), "Content-Type") == 0; }),
	        h.end());
}

// What a redirect changes, to put back when it fails.
struct before_redirect {
	request_setup setup;
	url_parts target;
	url_parts proxy;
	bool has_proxy;
};

// The new request to next through via (a proxy URL parsed into proxy, or
// NULL for a direct connection); 1, or the failed connect's or request's
// negative result.
int follow(uclient_impl *c, url_parts next, const char *via, url_parts proxy)
{
	int status = c->cl->status_code;
	std::string sent_body = std::move(c->req.sent_body);
	exchange_drain(c);
	adjust_method(c, status, std::move(sent_body));
	c->target = std::move(next);
	if (c->choose_proxy) {
		c->has_proxy = via != nullptr;
		c->proxy = std::move(proxy);
	}
	sync_views(c);
	int r = exchange_connect(c);
	if (r < 0)
		return r;
	return exchange_request(c) < 0 ? -1 : 1;
}

int redirect(uclient_impl *c)
{
	uclient *cl = c->cl;
	if (!c->req.header_delivered || !is_redirect(cl->status_code))
		return 0;
	const char *location = location_of(c);
	if (!location)
		return 0;
	url_parts next;
	if (resolve_url(c->target, location, &next) < 0)
		return -1;
	if (next.scheme == "https" && (!c->ssl_ops || !c->ssl_ctx))
		return -1;
	// The proxy, and with it the proxy's credentials, belongs to the way
	// the caller chooses for the new target, not to the old one.
	url_parts proxy;
	const char *via = c->choose_proxy ? c->choose_proxy(url_text(next).c_str()) : nullptr;
	if (via && parse_url(via, &proxy) < 0)
		return -1;
	before_redirect before = {c->setup, c->target, c->proxy, c->has_proxy};
	int r = -1;
	contained([&] { r = follow(c, std::move(next), via, std::move(proxy)); }, [&] { r = -1; });
	if (r > 0)
		return r;
	// The next request starts from what the caller had set up. A provider
	// that gives no TLS session (one loaded on first use may turn out to be
	// missing) also fails the redirect where it stands, on the URL that
	// asked for it, as a client without one does; any other failure names
	// the target that could not be reached.
	exchange_drop(c);
	c->setup = std::move(before.setup);
	if (r == connect_no_tls) {
		c->target = std::move(before.target);
		c->has_proxy = before.has_proxy;
		c->proxy = std::move(before.proxy);
		sync_views(c);
	}
	return -1;
}

} // namespace

extern "C" int uclient_http_redirect(struct uclient *cl)
{
	uclient_impl *c = cl->impl;
	return guarded(
	    -1, [&] { return redirect(c); }, [&] { exchange_drop(c); });
}
