// Blobs: a compact list of typed attributes in one buffer.
//
// An attribute is a 32-bit header followed by its payload. The header holds
// the type in its top 8 bits and the attribute's length, header included,
// in its low 24 bits, in host byte order (blobs never leave the process).
// Attributes follow one another padded to 4 bytes. A container attribute's
// payload is a list of attributes.
//
// Error rule: a call that can fail returns -1 or NULL, as it says. Out of
// memory is such a failure, never an abort; nothing here throws.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLOB_ATTR_ALIGN 4u
#define BLOB_ATTR_LEN_MASK 0x00ffffffu
#define BLOB_ATTR_ID_SHIFT 24

struct blob_attr {
	uint32_t id_len;
	// payload follows
};

unsigned int blob_id(const struct blob_attr *attr);
// Length of the payload alone.
unsigned int blob_len(const struct blob_attr *attr);
// Length of header and payload, without padding.
unsigned int blob_raw_len(const struct blob_attr *attr);
void *blob_data(const struct blob_attr *attr);

// A growing buffer whose head is one container attribute.
struct blob_buf {
	struct blob_attr *head; // NULL until blob_buf_init
	size_t capacity;        // bytes allocated at head
};

// Empties the buffer (allocating it the first time) and makes its head a
// container of type id. 0, or -1 when out of memory.
int blob_buf_init(struct blob_buf *buf, int id);
// Frees the buffer; the record can be initialised again afterwards.
void blob_buf_free(struct blob_buf *buf);
// Appends an attribute of type id with len payload bytes copied from data
// (data may be NULL to leave them zero). Returns it, or NULL when out of
// memory or when the head would exceed the 24-bit length. The buffer may
// move: the pointer is good until the next put or init.
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *data, unsigned int len);

#ifdef __cplusplus
}
#endif
