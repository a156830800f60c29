// The client's header table read whole, field by field, as the blob and
// blob message layouts lie (libubox/blob.h, blobmsg.h), for the test
// programs that show every field; the library itself only looks fields up
// by name (blobmsg_parse).
#pragma once

#include <libubox/blobmsg.h>
#include <stdint.h>

// Calls fn(name, value) for each string field of the table at head, in
// order; stops at an attribute that does not fit.
template <typename Fn> void for_each_field(const blob_attr *head, Fn fn)
{
	auto *pos = static_cast<const char *>(blob_data(head));
	unsigned int left = blob_len(head);
	while (left >= sizeof(blob_attr)) {
		auto *attr = reinterpret_cast<const blob_attr *>(pos);
		unsigned int raw = blob_raw_len(attr);
		unsigned int len = (raw + BLOB_ATTR_ALIGN - 1) & ~(BLOB_ATTR_ALIGN - 1);
		if (raw < sizeof(blob_attr) + sizeof(uint16_t) || len > left)
			break;
		// The payload: the name's 16-bit length, then the name and its NUL.
		fn(static_cast<const char *>(blob_data(attr)) + sizeof(uint16_t),
		   static_cast<const char *>(blobmsg_data(attr)));
		pos += len;
		left -= len;
	}
}
