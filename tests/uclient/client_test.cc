// The public calls that need no peer: URL refusal, setters, addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include <libubox/uloop.h>
#include <libuclient/uclient.h>

namespace
{

// Checks what the client's public calls answer when no server is there to talk to. Each test
// builds a client through make(), feeds it good and bad arguments, and compares the return value
// and the public record with what is expected. Refusals show as a null client or a negative
// result. The tests that call uclient_connect() set up the event loop first.
const uclient_cb no_callbacks = {};

struct client_deleter {
	void operator()(uclient *cl) const { uclient_free(cl); }
};
using client_ptr = std::unique_ptr<uclient, client_deleter>;

// The result is null when the URL is refused, so tests that go on to use the client assert on it
// first.
client_ptr make(const char *url, const char *auth = nullptr)
{
	return client_ptr(uclient_new(url, auth, &no_callbacks));
}

TEST(Uclient, NewRefusesUnusableUrls)
{
	// Each entry breaks a different rule: empty text, a foreign scheme, a blank in the host, a
	// single slash, a line break, a control byte, a port above 65535, and no host at all.
	for (const char *bad : {"", "ftp://h/", "http://h x/a", "https:/h/x", "http://h/\r\nX: 1",
	                        "http://h/\x7f", "http://h:99999/", "http://"}) {
		SCOPED_TRACE(bad);
		EXPECT_EQ(make(bad), nullptr);
	}
	EXPECT_EQ(uclient_new(nullptr, nullptr, &no_callbacks), nullptr);
}

TEST(Uclient, NewSetsThePublicRecord)
{
	// Without "://" the text before the first colon is a host, not a scheme, and the scheme falls
	// back to http. The query stays part of the location.
	client_ptr cl = make("example.com:8080/a/b?c", "u:p");
	ASSERT_NE(cl, nullptr);
	EXPECT_STREQ(cl->url->scheme, "http");
	EXPECT_STREQ(cl->url->host, "example.com");
	EXPECT_STREQ(cl->url->port, "8080");
	EXPECT_STREQ(cl->url->location, "/a/b?c");
	EXPECT_STREQ(cl->url->auth, "u:p");
	EXPECT_EQ(cl->proxy_url, nullptr);
	EXPECT_EQ(cl->timeout_msecs, 30000);
	EXPECT_EQ(cl->status_code, 0);
	// The response fields exist before any response, as an empty blob rather than null.
	ASSERT_NE(cl->meta, nullptr);
	EXPECT_EQ(blob_len(cl->meta), 0u);
}

TEST(Uclient, RefusedUrlKeepsTheOldOneAndBlocksItsUse)
{
	uloop_init();
	client_ptr cl = make("http://127.0.0.1:1/old");
	ASSERT_NE(cl, nullptr);
	EXPECT_LT(uclient_set_url(cl.get(), "http://h/new\x01", nullptr), 0);
	EXPECT_STREQ(cl->url->location, "/old");
	// The old URL must not quietly turn into the proxy or the target.
	EXPECT_LT(uclient_set_proxy_url(cl.get(), "http://target/", nullptr), 0);
	EXPECT_LT(uclient_connect(cl.get()), 0);
	// One accepted URL lifts the block that the refused one left behind.
	EXPECT_EQ(uclient_set_url(cl.get(), "http://h/new", nullptr), 0);
	EXPECT_STREQ(cl->url->location, "/new");
	uloop_done();
}

TEST(Uclient, ProxyUrlMovesTheTargetAndKeepsCredentialsForIt)
{
	// The separate auth argument wins over the pu:pp inside the URL, and it follows to the target
	// although the next call passes no auth. Port 443 comes from the https scheme alone.
	client_ptr cl = make("http://pu:pp@proxy:3128", "tu:tp");
	ASSERT_NE(cl, nullptr);
	ASSERT_EQ(uclient_set_proxy_url(cl.get(), "https://target.example/x", nullptr), 0);
	ASSERT_NE(cl->proxy_url, nullptr);
	EXPECT_STREQ(cl->proxy_url->host, "proxy");
	EXPECT_STREQ(cl->proxy_url->port, "3128");
	EXPECT_STREQ(cl->url->host, "target.example");
	EXPECT_STREQ(cl->url->port, "443");
	EXPECT_STREQ(cl->url->auth, "tu:tp");
	// set_url drops the proxy and, without auth, the credentials.
	ASSERT_EQ(uclient_set_url(cl.get(), "http://other/", nullptr), 0);
	EXPECT_EQ(cl->proxy_url, nullptr);
	EXPECT_EQ(cl->url->auth, nullptr);
}

TEST(Uclient, ProxyUserInformationNeverBecomesTheTargets)
{
	// The auth argument goes first, then the target's own user information; with neither, the
	// target gets none, whatever the proxy URL holds.
	const struct {
		const char *proxy, *target, *auth, *expected;
	} cases[] = {
	    {"http://pu:pp@proxy:3128", "http://t/", nullptr, nullptr},
	    {"http://pu:pp@proxy:3128", "http://tu:tp@t/", nullptr, "tu:tp"},
	    {"http://pu:pp@proxy:3128", "http://t/", "given", "given"},
	    {"http://proxy:3128", "http://tu:tp@t/", "given", "given"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.proxy) + " " + c.target);
		client_ptr cl = make("http://first/");
		ASSERT_NE(cl, nullptr);
		ASSERT_EQ(uclient_set_url(cl.get(), c.proxy, nullptr), 0);
		ASSERT_EQ(uclient_set_proxy_url(cl.get(), c.target, c.auth), 0);
		if (c.expected)
			EXPECT_STREQ(cl->url->auth, c.expected);
		else
			EXPECT_EQ(cl->url->auth, nullptr);
	}
}

TEST(Uclient, HttpsWithoutTlsContextCannotConnect)
{
	uloop_init();
	client_ptr cl = make("https://127.0.0.1:1/");
	ASSERT_NE(cl, nullptr);
	EXPECT_LT(uclient_connect(cl.get()), 0);
	EXPECT_LT(uclient_request(cl.get()), 0);
	uloop_done();
}

TEST(Uclient, HeaderSetterRefusesWhatCouldSplitARequest)
{
	client_ptr cl = make("http://h/");
	ASSERT_NE(cl, nullptr);
	// A tab is allowed inside a value, and setting a name again in another case is accepted.
	EXPECT_EQ(uclient_http_set_header(cl.get(), "User-Agent", "a\tb"), 0);
	EXPECT_EQ(uclient_http_set_header(cl.get(), "user-agent", "replaced"), 0);
	for (const char *value : {"a\r\nX-Evil: 1", "a\nb", "a\rb"})
		EXPECT_LT(uclient_http_set_header(cl.get(), "X-Ok", value), 0) << value;
	for (const char *name : {"", "Bad Name", "Bad:Name", "X\r\nY"})
		EXPECT_LT(uclient_http_set_header(cl.get(), name, "v"), 0) << name;
	EXPECT_EQ(uclient_http_reset_headers(cl.get()), 0);
}

TEST(Uclient, RequestTypeAndFamilyAcceptOnlyKnownValues)
{
	client_ptr cl = make("http://h/");
	ASSERT_NE(cl, nullptr);
	for (const char *ok : {"GET", "POST"})
		EXPECT_EQ(uclient_http_set_request_type(cl.get(), ok), 0) << ok;
	// Matching is exact, so lower-case "get" is refused along with the other methods.
	for (const char *bad : {"get", "HEAD", "PUT", "DELETE", "PATCH", "GET /x HTTP/1.1\r\n", ""})
		EXPECT_LT(uclient_http_set_request_type(cl.get(), bad), 0) << bad;
	for (int af : {AF_INET, AF_INET6, AF_UNSPEC})
		EXPECT_EQ(uclient_http_set_address_family(cl.get(), af), 0);
	EXPECT_LT(uclient_http_set_address_family(cl.get(), AF_UNIX), 0);
}

TEST(Uclient, RequestAndReadNeedAConnectionAndGoodArguments)
{
	client_ptr cl = make("http://h/");
	ASSERT_NE(cl, nullptr);
	char buf[16];
	EXPECT_LT(uclient_request(cl.get()), 0);
	// Reading with no connection gives 0, not an error; only a bad length or buffer is negative.
	EXPECT_EQ(uclient_read(cl.get(), buf, sizeof(buf)), 0);
	EXPECT_LT(uclient_read(cl.get(), buf, -1), 0);
	EXPECT_LT(uclient_read(cl.get(), nullptr, 4), 0);
	// Body bytes are taken before any connection exists, and the result is the count accepted.
	EXPECT_EQ(uclient_write(cl.get(), "abc", 3), 3);
	EXPECT_LT(uclient_write(cl.get(), "abc", -1), 0);
	uclient_disconnect(cl.get());
}

TEST(Uclient, FormatsAddresses)
{
	union uclient_addr a = {};
	a.sin.sin_family = AF_INET;
	a.sin.sin_port = htons(8080);
	inet_pton(AF_INET, "127.0.0.1", &a.sin.sin_addr);
	char text[64];
	int port = 0;
	EXPECT_STREQ(uclient_get_addr(text, &port, &a), "127.0.0.1");
	EXPECT_EQ(port, 8080);
	// The IPv4 and IPv6 forms share the union's memory, so it is cleared before it is reused for
	// the other family.
	a = {};
	a.sin6.sin6_family = AF_INET6;
	a.sin6.sin6_port = htons(443);
	inet_pton(AF_INET6, "2001:db8::1", &a.sin6.sin6_addr);
	EXPECT_STREQ(uclient_get_addr(text, &port, &a), "2001:db8::1");
	EXPECT_EQ(port, 443);
}

} // namespace
