// Blob buffers: a container attribute that grows as attributes are put in.

#include "libubox/blob.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Must hold at least the head's own header and never be zero: grow only doubles, and would loop
// forever from 0.
constexpr size_t initial_capacity = 256;

size_t pad(size_t len)
{
	// Works because the alignment is a power of two: 5 becomes 8, while 8 stays 8.
	return (len + BLOB_ATTR_ALIGN - 1) & ~size_t(BLOB_ATTR_ALIGN - 1);
}

void set_header(blob_attr *attr, int id, size_t len)
{
	attr->id_len = (uint32_t(id) << BLOB_ATTR_ID_SHIFT) | (uint32_t(len) & BLOB_ATTR_LEN_MASK);
}

int grow(blob_buf *buf, size_t need)
{
	if (need <= buf->capacity)
		return 0;
	size_t capacity = buf->capacity;
	// A need of 600 takes a capacity of 256 through 512 to 1024.
	while (capacity < need)
		capacity *= 2;
	// On failure realloc leaves the old block intact, so head and capacity change only after
	// success.
	void *head = realloc(buf->head, capacity);
	if (!head)
		return -1;
	buf->head = static_cast<blob_attr *>(head);
	buf->capacity = capacity;
	return 0;
}

} // namespace

unsigned int blob_id(const blob_attr *attr)
{
	return attr->id_len >> BLOB_ATTR_ID_SHIFT;
}

unsigned int blob_raw_len(const blob_attr *attr)
{
	return attr->id_len & BLOB_ATTR_LEN_MASK;
}

unsigned int blob_len(const blob_attr *attr)
{
	unsigned int raw = blob_raw_len(attr);
	// A length shorter than the header would wrap round in the unsigned subtraction, so it counts
	// as empty.
	return raw < sizeof(blob_attr) ? 0 : raw - unsigned(sizeof(blob_attr));
}

void *blob_data(const blob_attr *attr)
{
	return const_cast<char *>(reinterpret_cast<const char *>(attr)) + sizeof(blob_attr);
}

int blob_buf_init(blob_buf *buf, int id)
{
	if (!buf->head) {
		buf->head = static_cast<blob_attr *>(malloc(initial_capacity));
		if (!buf->head) {
			buf->capacity = 0;
			return -1;
		}
		buf->capacity = initial_capacity;
	}
	// A reused buffer keeps its grown capacity; resetting the head's length is enough to drop the
	// old attributes.
	set_header(buf->head, id, sizeof(blob_attr));
	return 0;
}

void blob_buf_free(blob_buf *buf)
{
	free(buf->head);
	buf->head = nullptr;
	buf->capacity = 0;
}

// The head's length always ends on a padded boundary: each attribute is
// counted with its padding, so the next one starts aligned.
blob_attr *blob_put(blob_buf *buf, int id, const void *data, unsigned int len)
{
	if (!buf->head)
		return nullptr;
	size_t offset = pad(blob_raw_len(buf->head));
	size_t raw = sizeof(blob_attr) + size_t(len);
	size_t end = offset + pad(raw);
	if (end > BLOB_ATTR_LEN_MASK || grow(buf, end) < 0)
		return nullptr;
	// Computed from head only after grow, which may have moved the buffer.
	auto *attr = reinterpret_cast<blob_attr *>(reinterpret_cast<char *>(buf->head) + offset);
	set_header(attr, id, raw);
	char *payload = static_cast<char *>(blob_data(attr));
	if (data) {
		memcpy(payload, data, len);
		// With len 5, raw is 9 and pads to 12, so three bytes are cleared.
		memset(payload + len, 0, pad(raw) - raw);
	} else {
		memset(payload, 0, pad(raw) - sizeof(blob_attr));
	}
	set_header(buf->head, int(blob_id(buf->head)), end);
	return attr;
}
