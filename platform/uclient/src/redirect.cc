// Following a redirect: the next target, method and body, then a new
// connection and request on the same client.
#include <strings.h>

#include <algorithm>
#include <utility>

#include "boundary.h"
#include "client.h"
#include "session.h"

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
// else repeats the request as it was.
void adjust_method(uclient_impl *c, int status)
{
	bool to_get = (status == 303 && c->method != "HEAD") ||
	              ((status == 301 || status == 302) && c->method == "POST");
	if (!to_get) {
		c->body = c->sent_body;
		return;
	}
	c->method = "GET";
	c->body.clear();
	auto &h = c->headers;
	h.erase(std::remove_if(
	            h.begin(), h.end(),
	            [](const auto &f) { return strcasecmp(f.first.c_str(), "Content-Type") == 0; }),
	        h.end());
}

int redirect(uclient_impl *c)
{
	uclient *cl = c->cl;
	if (!c->header_delivered || !is_redirect(cl->status_code))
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
	int status = cl->status_code;
	session_drop(c);
	adjust_method(c, status);
	url_parts previous = std::exchange(c->target, std::move(next));
	bool had_proxy = c->has_proxy;
	url_parts previous_proxy = c->proxy;
	if (c->choose_proxy) {
		c->has_proxy = via != nullptr;
		c->proxy = std::move(proxy);
	}
	sync_views(c);
	if (session_connect(c) < 0) {
		// A provider that gives no TLS session (one loaded on first use
		// may turn out to be missing) fails the redirect where it stands,
		// on the URL that asked for it, as a client without one does.
		if (c->tls_refused) {
			c->target = std::move(previous);
			c->has_proxy = had_proxy;
			c->proxy = std::move(previous_proxy);
			sync_views(c);
		}
		return -1;
	}
	if (session_request(c) < 0)
		return -1;
	return 1;
}

} // namespace

extern "C" int uclient_http_redirect(struct uclient *cl)
{
	uclient_impl *c = cl->impl;
	return guarded(
	    -1, [&] { return redirect(c); }, [&] { session_drop(c); });
}
