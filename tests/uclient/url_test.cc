#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <libuclient/uclient.h>

#include "request.h"
#include "url.h"
#include "url_reference.h"

using uclient_detail::append_request_head;
using uclient_detail::header_list;
using uclient_detail::parse_url;
using uclient_detail::request_head_parts;
using uclient_detail::resolve_url;
using uclient_detail::url_parts;

namespace
{

struct parse_case {
	const char *text;
	const char *scheme, *host, *port, *location, *userinfo; // NULL scheme: refused
};

const parse_case parse_cases[] = {
    {"http://example.com/a/b?c=d", "http", "example.com", "80", "/a/b?c=d", nullptr},
    {"https://example.com", "https", "example.com", "443", "/", nullptr},
    {"HTTPS://Example.COM:8443/X", "https", "example.com", "8443", "/X", nullptr},
    {"example.com/file.bin", "http", "example.com", "80", "/file.bin", nullptr},
    {"localhost:8080/x", "http", "localhost", "8080", "/x", nullptr},
    {"host/p?u=http://other/", "http", "host", "80", "/p?u=http://other/", nullptr},
    {"http://[::1]:8080/v6", "http", "::1", "8080", "/v6", nullptr},
    {"https://[2001:DB8::1]/", "https", "2001:db8::1", "443", "/", nullptr},
    {"http://127.0.0.1:/empty-port", "http", "127.0.0.1", "80", "/empty-port", nullptr},
    {"http://u:p%40ss@h/", "http", "h", "80", "/", "u:p@ss"},
    {"http://user@h/", "http", "h", "80", "/", "user"},
    {"http://h/dir/#fragment", "http", "h", "80", "/dir/", nullptr},
    {"http://h/q?", "http", "h", "80", "/q?", nullptr},
    {"http://h/caf\xc3\xa9", "http", "h", "80", "/caf%C3%A9", nullptr},
    {"http://h/a|b{c}", "http", "h", "80", "/a%7Cb%7Bc%7D", nullptr},
    {"http://h:65535/", "http", "h", "65535", "/", nullptr},
    {"http://h/a b", "http", "h", "80", "/a%20b", nullptr},
    {"http://h/%zz", "http", "h", "80", "/%25zz", nullptr},
    // A host is looked up by what its encodings stand for.
    {"http://%67ood/x", "http", "good", "80", "/x", nullptr},
    {"http://H%41.example/", "http", "ha.example", "80", "/", nullptr},
    {"http://h%2D1/", "http", "h-1", "80", "/", nullptr},
    {"h:/x", "http", "h", "80", "/x", nullptr},
    // Refused: other schemes, no host, bad ports, control bytes.
    {"ftp://h/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http:///path", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h:0/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h:65536/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h:8x/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h/a\r\nX-Evil: 1", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h/\t", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h/\x7f", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h/\x01", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h/q?a=\n", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h/#\r", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://[::1/", nullptr, nullptr, nullptr, nullptr, nullptr},
    // A scheme and no authority names no host, even where a host and a
    // port could be read.
    {"https:/example.com/x", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"https:/user:pw@host/x", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http:/x", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"HTTP:x", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http:", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"Https:80/x", nullptr, nullptr, nullptr, nullptr, nullptr},
    // What no host name holds, encoded or not; a space in the authority.
    {"http://h x/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://u:p w@h/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://evil%2Fx/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h%3A81/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://a%40b/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h%00/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h%0d%0a/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h%20/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h%25/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://caf%C3%A9/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://caf\xc3\xa9/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h%zz/", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h{x}/", nullptr, nullptr, nullptr, nullptr, nullptr},
};

TEST(UclientUrl, ParsesAndRefusesAsTheTableSays)
{
	for (const parse_case &c : parse_cases) {
		SCOPED_TRACE(c.text);
		url_parts parts;
		int r = parse_url(c.text, &parts);
		if (!c.scheme) {
			EXPECT_EQ(r, -1);
			continue;
		}
		ASSERT_EQ(r, 0);
		EXPECT_EQ(parts.scheme, c.scheme);
		EXPECT_EQ(parts.host, c.host);
		EXPECT_EQ(parts.port, c.port);
		EXPECT_EQ(parts.location, c.location);
		EXPECT_EQ(parts.has_userinfo, c.userinfo != nullptr);
		if (c.userinfo) {
			EXPECT_EQ(parts.userinfo, c.userinfo);
		}
	}
}

TEST(UclientUrl, SpellsHostFieldsAndUrls)
{
	const struct {
		const char *url, *host_field, *text;
	} cases[] = {
	    {"http://h/", "h", "http://h/"},
	    {"http://h:80/", "h", "http://h/"},
	    {"http://h:8080/x", "h:8080", "http://h:8080/x"},
	    {"https://h:443/", "h", "https://h/"},
	    {"https://h:80/", "h:80", "https://h:80/"},
	    {"http://[::1]/", "[::1]", "http://[::1]/"},
	    {"http://[::1]:81/", "[::1]:81", "http://[::1]:81/"},
	    {"http://u:p@h/", "h", "http://h/"},
	    {"http://%67ood:8080/x", "good:8080", "http://good:8080/x"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		url_parts parts;
		ASSERT_EQ(parse_url(c.url, &parts), 0);
		EXPECT_EQ(uclient_detail::host_field(parts), c.host_field);
		EXPECT_EQ(uclient_detail::url_text(parts), c.text);
	}
}

struct resolve_case {
	const char *base, *reference;
	const char *result; // NULL: refused
};

const resolve_case resolve_cases[] = {
    {"http://a/b/c/d?q", "https://other:8443/x", "https://other:8443/x"},
    {"http://a/b/c/d?q", "g", "http://a/b/c/g"},
    {"http://a/b/c/d?q", "./g/", "http://a/b/c/g/"},
    {"http://a/b/c/d?q", "/g", "http://a/g"},
    {"http://a/b/c/d?q", "//g/x", "http://g/x"},
    {"https://a:8443/b", "//g/x", "https://g/x"},
    {"http://a/b/c/d?q", "?y", "http://a/b/c/d?y"},
    {"http://a/b/c/d?q", "../g", "http://a/b/g"},
    {"http://a/b/c/d?q", "../../../../g", "http://a/g"},
    {"http://a/b/c/d?q", "g#frag", "http://a/b/c/g"},
    {"http://a:8080/b", "c", "http://a:8080/c"},
    {"http://[::1]:8080/b/c", "d", "http://[::1]:8080/b/d"},
    {"http://a/b", "http://u:secret@other/x", "http://other/x"},
    {"http://a/b", "/caf\xc3\xa9", "http://a/caf%C3%A9"},
    {"http://a/b", "ftp://other/", nullptr},
    {"http://a/b", "/a b", "http://a/a%20b"},
    {"http://a/b", "//%67ood/x", "http://good/x"},
    {"http://a/b", "http://%67ood/x", "http://good/x"},
    {"http://a/b", "http://evil%2F/x", nullptr},
    {"http://a/b", "/x\r\nSet-Cookie: 1", nullptr},
    {"http://a/b", "", nullptr},
    {"http://a/b", "http://", nullptr},
    // A scheme without an authority names no host, whatever its path.
    {"http://a/b", "http:g", nullptr},
    {"http://a/b", "http:/..//evil/x", nullptr},
    {"http://a/b", "https:/example.com/x", nullptr},
    // An empty first segment stays where it was.
    {"http://a///b/c", "../x", "http://a///x"},
    {"http://a///b/c", "x", "http://a///b/x"},
};

TEST(UclientUrl, ResolvesLocationReferences)
{
	for (const resolve_case &c : resolve_cases) {
		SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
		url_parts base, out;
		ASSERT_EQ(parse_url(c.base, &base), 0);
		int r = resolve_url(base, c.reference, &out);
		if (!c.result) {
			EXPECT_EQ(r, -1);
			continue;
		}
		ASSERT_EQ(r, 0);
		EXPECT_EQ(uclient_detail::url_text(out), c.result);
		EXPECT_FALSE(out.has_userinfo);
	}
}

// RFC 3986 section 5.4, against its base "http://a/b/c/d;p?q": the normal
// examples, then the abnormal ones. The results are the RFC's as the client
// sends them: no fragment, "/" for an empty path; "g:h" and "http:g" name
// no http host and are refused.
const char *const rfc3986_examples[][2] = {
    {"g:h", nullptr},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g/"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q"},
    {"g#s", "http://a/b/c/g"},
    {"g?y#s", "http://a/b/c/g?y"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y"},
    {"", nullptr}, // the base itself; a Location is never empty
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    // Abnormal.
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g"},
    {"g#s/../x", "http://a/b/c/g"},
    {"http:g", nullptr},
};

TEST(UclientUrl, ResolvesTheExamplesOfRfc3986)
{
	url_parts base;
	ASSERT_EQ(parse_url("http://a/b/c/d;p?q", &base), 0);
	for (const auto &[reference, result] : rfc3986_examples) {
		SCOPED_TRACE(reference);
		url_parts out;
		int r = resolve_url(base, reference, &out);
		if (!result) {
			EXPECT_EQ(r, -1);
			continue;
		}
		ASSERT_EQ(r, 0);
		EXPECT_EQ(uclient_detail::url_text(out), result);
	}
}

// The request line of a URL in the form the web writes it, which no URI
// reader takes as it stands: what is sent is the URI it means. Each byte
// that a URI may not hold is here in the path, the query and the fragment,
// so that a byte let through unencoded fails its row.
struct request_line_case {
	const char *url, *line;
};

const request_line_case request_lines[] = {
    {"http://h/q?a[]=1", "GET /q?a%5B%5D=1 HTTP/1.1"},
    {"http://h/a%zz", "GET /a%25zz HTTP/1.1"},
    {"http://h/a#f#g", "GET /a HTTP/1.1"},
    {"http://h/a b", "GET /a%20b HTTP/1.1"},
    {"http://h/p[1]/{x}|^\\`\"<>", "GET /p%5B1%5D/%7Bx%7D%7C%5E%5C%60%22%3C%3E HTTP/1.1"},
    {"http://h/?q= []{}|^\\`\"<>", "GET /?q=%20%5B%5D%7B%7D%7C%5E%5C%60%22%3C%3E HTTP/1.1"},
    {"http://h/?q=\x80\xff", "GET /?q=%80%FF HTTP/1.1"},
    {"http://h/?a=%", "GET /?a=%25 HTTP/1.1"},
    {"http://h/?a=%4", "GET /?a=%254 HTTP/1.1"},
    {"http://h/?a=%4g%41", "GET /?a=%254g%41 HTTP/1.1"},
    {"http://h/?%%41", "GET /?%25%41 HTTP/1.1"},
    {"http://h/?a=1?b=/c:d@e", "GET /?a=1?b=/c:d@e HTTP/1.1"},
    {"http://h/?#[x]#y z", "GET /? HTTP/1.1"},
    {"http://h?q=[1]", "GET /?q=%5B1%5D HTTP/1.1"},
    {"http://h#f[1]", "GET / HTTP/1.1"},
    {"http://[::1]:8080/[v6]?[q]", "GET /%5Bv6%5D?%5Bq%5D HTTP/1.1"},
    {"h/caf\xc3\xa9 1?x=\xc3\xa9", "GET /caf%C3%A9%201?x=%C3%A9 HTTP/1.1"},
    {"http://u%7B:p@h/a{", "GET /a%7B HTTP/1.1"},
    // What a URI holds already is sent as written.
    {"http://h/a%2Fb%20c?d=%41&e=f+g;h", "GET /a%2Fb%20c?d=%41&e=f+g;h HTTP/1.1"},
    {"http://h/!$&'()*+,;=:@-._~", "GET /!$&'()*+,;=:@-._~ HTTP/1.1"},
};

TEST(UclientUrl, SendsTheWebsFormsAsTheUrisTheyMean)
{
	for (const auto &c : request_lines) {
		SCOPED_TRACE(c.url);
		url_parts target;
		if (parse_url(c.url, &target) != 0) {
			ADD_FAILURE() << "refused";
			continue;
		}
		std::string method = "GET";
		header_list headers;
		request_head_parts parts = {&method,  &target, false, nullptr, nullptr,
		                            &headers, 0,       false, true};
		std::string head;
		append_request_head(parts, &head);
		EXPECT_EQ(head.substr(0, head.find("\r\n")), c.line);
	}
}

// The same forms as a Location, absolute and as a reference from the path
// on: each gives the request line the command line does.
TEST(UclientUrl, ResolvesTheWebsFormsAsTheCommandLineReadsThem)
{
	url_parts base;
	ASSERT_EQ(parse_url("http://h/", &base), 0);
	for (const auto &c : request_lines) {
		url_parts given;
		if (parse_url(c.url, &given) != 0) {
			ADD_FAILURE() << "refused: " << c.url;
			continue;
		}
		std::string absolute(c.url);
		if (absolute.find("://") == std::string::npos)
			absolute.insert(0, "http://");
		std::string from_path = absolute.substr(absolute.find_first_of("/?#", 7));
		for (const std::string &reference : {absolute, from_path}) {
			SCOPED_TRACE(reference);
			url_parts resolved;
			EXPECT_EQ(resolve_url(base, reference, &resolved), 0);
			EXPECT_EQ(resolved.location, given.location);
		}
	}
}

// The pieces of every part of a URL, each with a well-formed and a broken
// spelling; the cross product goes through both parsers.
const char *const schemes[] = {"http://", "HTTPS://", "ftp://", "", "//", "http:", "1http://"};
const char *const userinfos[] = {"",     "u@",   "u:p%40s@",      "@",
                                 "u%4@", "u@v@", "!$&'()*+,;=:@", "[u]@"};
const char *const hosts[] = {"h",
                             "H.Example",
                             "1.2.3.4",
                             "256.1.1.1",
                             "[::1]",
                             "[::FFFF:1.2.3.4]",
                             "[1:2:3:4:5:6:7:8:9]",
                             "[1::2::3]",
                             "[v1.x]",
                             "[::1",
                             "::1]",
                             "[]",
                             "",
                             "h%41",
                             "h%4",
                             "h_x~-.y",
                             "h!$&'()*+,;=",
                             "[::1%25eth0]",
                             "[::01.2.3.4]",
                             "[1:2:3:4:5:6:7::]",
                             "[::1]x",
                             "h:80:80"};
const char *const ports[] = {"", ":", ":80", ":0", ":8080", ":65536", ":8x", ":080"};
const char *const paths[] = {
    "",          "/",       "/a/b/../c", "/./a/.",   "/a/..", "//x",
    "/%2e%2e/x", "/a:b@c",  "/a[b]",     "/a b",     "/%zz",  "/%4",
    "/\xc3\xa9", "/a|b",    "/a?",       "/a?b?c/d", "/a#f",  "/a#f#g",
    "/a?q#f?/",  "/a#",     "/a?#",      "?q",       "#f",    "/a;p=1!$&'()*+,;=",
    "/..",       "/a/./b/", "/a\"b<c>"};

TEST(UclientUrl, ParsesAsUriparserDoes)
{
	size_t disagreements = 0;
	for (const char *scheme : schemes)
		for (const char *userinfo : userinfos)
			for (const char *host : hosts)
				for (const char *port : ports)
					for (const char *path : paths) {
						std::string text = std::string(scheme) + userinfo +
						                   host + port + path;
						if (!url_reference::parse_agrees(text)) {
							ADD_FAILURE() << text;
							if (++disagreements == 20)
								return;
						}
					}
}

TEST(UclientUrl, ResolvesAsUriparserDoes)
{
	const char *const bases[] = {"http://a/b/c/d;p?q", "https://[::1]:8443/", "http://a/b/"};
	const char *const references[] = {"g",
	                                  "./g",
	                                  "g/",
	                                  "/g",
	                                  "//g",
	                                  "?y",
	                                  "g?y#s",
	                                  ";x",
	                                  "",
	                                  ".",
	                                  "./",
	                                  "..",
	                                  "../",
	                                  "../g",
	                                  "../..",
	                                  "../../g",
	                                  "../../../../g",
	                                  "/./g",
	                                  "/../g",
	                                  "g.",
	                                  "..g",
	                                  ".g",
	                                  "./../g",
	                                  "g/./h",
	                                  "g/../h",
	                                  "g;x=1/../y",
	                                  "g?y/../x",
	                                  "g#s/../x",
	                                  "#s",
	                                  "http:g",
	                                  "http:/g",
	                                  "https:",
	                                  "http://",
	                                  "HTTPS://X/./y",
	                                  "a:b",
	                                  "1a:b",
	                                  "./a:b",
	                                  "%2e%2e/x",
	                                  "..//x",
	                                  "/..//x",
	                                  "//u:p@h/x",
	                                  "///x",
	                                  "//h:/x",
	                                  "//h:0/x",
	                                  "/a%zz",
	                                  "?",
	                                  "#",
	                                  "?#",
	                                  "http://h?x",
	                                  "//[::1]:8/a/../b",
	                                  "g:h",
	                                  "/a b",
	                                  "/\xc3\xa9?\xff#"};
	for (const char *base_text : bases) {
		url_parts base;
		ASSERT_EQ(parse_url(base_text, &base), 0);
		for (const char *reference : references)
			EXPECT_TRUE(url_reference::resolve_agrees(base, reference))
			    << base_text << " + " << reference;
		for (const char *path : paths) {
			EXPECT_TRUE(url_reference::resolve_agrees(base, path))
			    << base_text << " + " << path;
			for (const char *host : hosts) {
				std::string reference = std::string("//") + host + path;
				EXPECT_TRUE(url_reference::resolve_agrees(base, reference))
				    << base_text << " + " << reference;
			}
		}
	}
}

TEST(UclientUrl, ComparesOriginsBySchemeHostAndPort)
{
	const struct {
		const char *a, *b;
		bool same;
	} cases[] = {
	    {"http://h/x", "http://H:80/y?z", true}, {"http://h/", "https://h/", false},
	    {"http://h/", "http://h:8080/", false},  {"http://h/", "http://g/", false},
	    {"https://h/", "https://h:443/", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
		url_parts a, b;
		ASSERT_EQ(parse_url(c.a, &a), 0);
		ASSERT_EQ(parse_url(c.b, &b), 0);
		EXPECT_EQ(uclient_detail::same_origin(a, b), c.same);
	}
}

struct name_case {
	const char *location;
	const char *name;
};

const name_case name_cases[] = {
    {"/", "index.html"},
    {"/dir/", "index.html"},
    {"/file.tar.gz", "file.tar.gz"},
    {"/a/b/c.bin?x=1&y=/etc/passwd", "c.bin"},
    {"/a/b#frag", "b"},
    {"/space%20name", "space name"},
    {"/caf%C3%A9", "caf\xc3\xa9"},
    {"/.", "index.html"},
    {"/..", "index.html"},
    {"/%2e%2e", "index.html"},
    {"/%2E", "index.html"},
    {"/x/..%2F..%2Fetc%2Fpasswd", "index.html"},
    {"/evil%2fname", "index.html"},
    {"/bell%07", "index.html"},
    {"/nul%00x", "index.html"},
    {"/del%7f", "index.html"},
    {"/line%0a", "index.html"},
    {"/?q=1", "index.html"},
    {"", "index.html"},
    {"name-without-slash", "name-without-slash"},
    {"/100%", "100%"},
    {"/a%25zz", "a%zz"},
    {"/a%20b%5B1%5D", "a b[1]"},
    {"/%2E%2E%2F%2E%2E%2Fx", "index.html"},
    {"/...", "..."},
};

TEST(UclientUrl, DerivesFileNames)
{
	for (const name_case &c : name_cases) {
		SCOPED_TRACE(c.location);
		std::unique_ptr<char, decltype(&free)> name(
		    uclient_get_url_filename(c.location, "index.html"), free);
		ASSERT_NE(name, nullptr);
		EXPECT_STREQ(name.get(), c.name);
	}
	EXPECT_EQ(uclient_get_url_filename("/", nullptr), nullptr);
}

} // namespace
