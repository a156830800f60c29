#include "url_reference.h"

#include <arpa/inet.h>
#include <uriparser/Uri.h>

#include <cctype>
#include <cstring>
#include <memory>

using uclient_detail::url_parts;

namespace url_reference
{
namespace
{

struct uri_deleter {
	void operator()(UriUriA *uri) const
	{
		uriFreeUriMembersA(uri);
		delete uri;
	}
};
using uri_ptr = std::unique_ptr<UriUriA, uri_deleter>;

std::string range_text(const UriTextRangeA &r)
{
	if (!r.first || !r.afterLast)
		return {};
	return std::string(r.first, r.afterLast);
}

uri_ptr parse_uri(const std::string &text)
{
	uri_ptr uri(new UriUriA());
	const char *error = nullptr;
	if (uriParseSingleUriA(uri.get(), text.c_str(), &error) != URI_SUCCESS)
		return nullptr;
	return uri;
}

std::string lower(std::string s)
{
	for (char &c : s)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return s;
}

// What a percent-encoded host name stands for.
std::string unescaped(std::string text)
{
	const char *end = uriUnescapeInPlaceExA(text.data(), URI_FALSE, URI_BR_DONT_TOUCH);
	text.resize(static_cast<size_t>(end - text.data()));
	return text;
}

// A registered name, decoded, holds what RFC 3986 lets it hold unencoded.
bool is_host_name(const std::string &host)
{
	for (unsigned char c : host)
		if (c == '\0' || (!std::isalnum(c) && !std::strchr("-._~!$&'()*+,;=", c)))
			return false;
	return true;
}

int take_parts(const UriUriA &uri, url_parts *out)
{
	url_parts parts;
	parts.scheme = lower(range_text(uri.scheme));
	if (parts.scheme != "http" && parts.scheme != "https")
		return -1;
	if (uri.hostData.ipFuture.first || !uri.hostText.first)
		return -1;
	parts.host = lower(unescaped(range_text(uri.hostText)));
	if (!uri.hostData.ip6 && !is_host_name(parts.host))
		return -1;
	if (uri.hostData.ip6) {
		char text[INET6_ADDRSTRLEN];
		if (!inet_ntop(AF_INET6, uri.hostData.ip6->data, text, sizeof(text)))
			return -1;
		parts.host = text;
	}
	if (parts.host.empty() ||
	    uclient_detail::take_port(range_text(uri.portText), parts.scheme, &parts.port) < 0)
		return -1;
	for (const UriPathSegmentA *seg = uri.pathHead; seg; seg = seg->next)
		parts.location += "/" + range_text(seg->text);
	if (parts.location.empty())
		parts.location = "/";
	if (uri.query.first)
		parts.location += "?" + range_text(uri.query);
	if (uri.userInfo.first) {
		parts.userinfo = uclient_detail::percent_decode(range_text(uri.userInfo));
		parts.has_userinfo = true;
	}
	*out = std::move(parts);
	return 0;
}

bool same(int r1, const url_parts &a, int r2, const url_parts &b)
{
	if (r1 != r2)
		return false;
	return r1 != 0 || (a.scheme == b.scheme && a.host == b.host && a.port == b.port &&
	                   a.location == b.location && a.has_userinfo == b.has_userinfo &&
	                   a.userinfo == b.userinfo);
}

bool names_no_authority(const std::string &reference)
{
	std::string prepared;
	if (uclient_detail::prepare_url_text(reference, &prepared) < 0)
		return false;
	uri_ptr uri = parse_uri(prepared);
	return uri && uri->scheme.first && !uri->hostText.first;
}

std::string uri_to_string(const UriUriA &uri)
{
	int chars = 0;
	if (uriToStringCharsRequiredA(&uri, &chars) != URI_SUCCESS)
		return {};
	std::string text(static_cast<size_t>(chars) + 1, '\0');
	if (uriToStringA(text.data(), &uri, chars + 1, nullptr) != URI_SUCCESS)
		return {};
	text.resize(std::strlen(text.c_str()));
	return text;
}

} // namespace

int parse_url(const std::string &text, url_parts *out)
{
	std::string prepared;
	if (uclient_detail::prepare_absolute_url(text, &prepared) < 0)
		return -1;
	uri_ptr uri = parse_uri(prepared);
	return uri ? take_parts(*uri, out) : -1;
}

int resolve_url(const url_parts &base, const std::string &reference, url_parts *out)
{
	std::string prepared;
	if (reference.empty() || uclient_detail::prepare_url_text(reference, &prepared) < 0)
		return -1;
	// uriparser points into the texts it parsed: they must outlive it.
	std::string base_text = uclient_detail::url_text(base);
	uri_ptr base_uri = parse_uri(base_text);
	uri_ptr ref_uri = parse_uri(prepared);
	if (!base_uri || !ref_uri)
		return -1;
	uri_ptr resolved(new UriUriA());
	if (uriAddBaseUriA(resolved.get(), ref_uri.get(), base_uri.get()) != URI_SUCCESS)
		return -1;
	std::string text = uri_to_string(*resolved);
	uri_ptr absolute = text.empty() ? nullptr : parse_uri(text);
	url_parts parts;
	if (!absolute || take_parts(*absolute, &parts) < 0)
		return -1;
	parts.userinfo.clear();
	parts.has_userinfo = false;
	*out = std::move(parts);
	return 0;
}

bool parse_agrees(const std::string &text)
{
	url_parts ours, theirs;
	int r1 = uclient_detail::parse_url(text, &ours);
	return same(r1, ours, url_reference::parse_url(text, &theirs), theirs);
}

bool resolve_agrees(const url_parts &base, const std::string &reference)
{
	url_parts ours, theirs;
	int r1 = uclient_detail::resolve_url(base, reference, &ours);
	int r2 = url_reference::resolve_url(base, reference, &theirs);
	if (r1 < 0 && names_no_authority(reference))
		return true;
	if (r1 == 0 && r2 == 0 && ours.location.compare(0, 2, "//") == 0 &&
	    theirs.location == "/." + ours.location)
		theirs.location = ours.location;
	return same(r1, ours, r2, theirs);
}

} // namespace url_reference
