// Blob messages: named blob attributes.
//
// A blob message's payload is a 16-bit name length, the name and a NUL,
// zero padding to 4 bytes, then the value, up to the attribute's end. A
// string value ends with a NUL.
//
// Error rule: as for blobs (blob.h): -1 on failure, out of memory included;
// nothing here throws.
#pragma once

#include <stdbool.h>

#include "blob.h"

#ifdef __cplusplus
extern "C" {
#endif

enum blobmsg_type {
	BLOBMSG_TYPE_UNSPEC = 0,
	BLOBMSG_TYPE_ARRAY = 1,
	BLOBMSG_TYPE_TABLE = 2,
	BLOBMSG_TYPE_STRING = 3,
};

struct blobmsg_policy {
	const char *name;
	enum blobmsg_type type;
};

// Fills tb[0..policy_len-1] from the attribute list of len bytes at data:
// tb[i] is the last attribute whose name equals policy[i].name and whose
// type matches policy[i].type (BLOBMSG_TYPE_UNSPEC matches any type), or
// NULL. Every attribute is bounds-checked against len; a malformed one ends
// the scan. Returns 0, or -1 when the list was malformed.
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len);

// Appends a string attribute to buf's head, the name and the value given by
// their lengths (neither needs a NUL, nor may hold one; the attribute ends
// each with its NUL). Returns the attribute, or NULL when out of memory or
// too long; the pointer is good until the next put or init.
struct blob_attr *blobmsg_put_string(struct blob_buf *buf, const char *name, size_t name_len,
                                     const char *string, size_t string_len);

void *blobmsg_data(const struct blob_attr *attr);

static inline char *blobmsg_get_string(struct blob_attr *attr)
{
	return attr ? (char *)blobmsg_data(attr) : (char *)0;
}

#ifdef __cplusplus
}
#endif
