// Blob messages: named attributes, and the bounds-checked policy parser.

#include "libubox/blobmsg.h"

#include <string.h>

namespace
{

constexpr size_t name_len_size = sizeof(uint16_t);

size_t pad(size_t len)
{
	return (len + BLOB_ATTR_ALIGN - 1) & ~size_t(BLOB_ATTR_ALIGN - 1);
}

// Bytes from the start of the payload to the value: length, name, NUL, padding.
size_t value_offset(size_t name_len)
{
	return pad(name_len_size + name_len + 1);
}

uint16_t name_len_of(const unsigned char *payload)
{
	uint16_t n;
	memcpy(&n, payload, sizeof(n));
	return n;
}

// One attribute as the parser sees it; name and value lie inside the list.
struct blobmsg_view {
	unsigned int type;
	const char *name;
	size_t name_len;
	const unsigned char *value;
	size_t value_len;
};

// Reads the attribute at p with room bytes left in the list. Returns its
// padded length, or 0 when it is malformed.
size_t read_attr(const unsigned char *p, size_t room, blobmsg_view *view)
{
	uint32_t id_len;
	if (room < sizeof(id_len))
		return 0;
	memcpy(&id_len, p, sizeof(id_len));
	size_t raw = id_len & BLOB_ATTR_LEN_MASK;
	if (raw < sizeof(id_len) + name_len_size || raw > room)
		return 0;
	const unsigned char *payload = p + sizeof(id_len);
	size_t payload_len = raw - sizeof(id_len);
	size_t name_len = name_len_of(payload);
	size_t offset = value_offset(name_len);
	if (offset > payload_len || payload[name_len_size + name_len] != '\0')
		return 0;
	view->type = id_len >> BLOB_ATTR_ID_SHIFT;
	view->name = reinterpret_cast<const char *>(payload + name_len_size);
	view->name_len = name_len;
	view->value = payload + offset;
	view->value_len = payload_len - offset;
	if (view->type == BLOBMSG_TYPE_STRING &&
	    (view->value_len == 0 || view->value[view->value_len - 1] != '\0'))
		return 0;
	return pad(raw);
}

bool policy_matches(const blobmsg_policy *policy, const blobmsg_view *view)
{
	if (!policy->name)
		return false;
	if (policy->type != BLOBMSG_TYPE_UNSPEC && unsigned(policy->type) != view->type)
		return false;
	// The first bytes settle most mismatches (an empty name's first byte is
	// its NUL, which the attribute holds).
	if (policy->name[0] != view->name[0])
		return false;
	return strlen(policy->name) == view->name_len &&
	       memcmp(policy->name, view->name, view->name_len) == 0;
}

} // namespace

int blobmsg_parse(const blobmsg_policy *policy, int policy_len, blob_attr **tb, void *data,
                  unsigned int len)
{
	if (policy_len < 0 || (policy_len > 0 && (!policy || !tb)))
		return -1;
	for (int i = 0; i < policy_len; i++)
		tb[i] = nullptr;
	if (len > 0 && !data)
		return -1;
	auto *p = static_cast<unsigned char *>(data);
	size_t left = len;
	while (left > 0) {
		blobmsg_view view;
		size_t step = read_attr(p, left, &view);
		if (step == 0)
			return -1;
		for (int i = 0; i < policy_len; i++) {
			if (policy_matches(&policy[i], &view))
				tb[i] = reinterpret_cast<blob_attr *>(p);
		}
		// The last attribute may end without its padding.
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return 0;
}

blob_attr *blobmsg_put_string(blob_buf *buf, const char *name, size_t name_len, const char *string,
                              size_t string_len)
{
	if (name_len > UINT16_MAX)
		return nullptr;
	size_t offset = value_offset(name_len);
	size_t len = offset + string_len + 1;
	if (len > BLOB_ATTR_LEN_MASK)
		return nullptr;
	// The put zeroes the payload: the NULs and the padding are in place.
	blob_attr *attr = blob_put(buf, BLOBMSG_TYPE_STRING, nullptr, unsigned(len));
	if (!attr)
		return nullptr;
	auto *payload = static_cast<unsigned char *>(blob_data(attr));
	uint16_t n = uint16_t(name_len);
	memcpy(payload, &n, sizeof(n));
	memcpy(payload + name_len_size, name, name_len);
	memcpy(payload + offset, string, string_len);
	return attr;
}

void *blobmsg_data(const blob_attr *attr)
{
	auto *payload = static_cast<unsigned char *>(blob_data(attr));
	return payload + value_offset(name_len_of(payload));
}
