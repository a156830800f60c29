/*
 * Builds blob message tables, looks fields up in them with blobmsg_parse and checks what comes
 * back, for tables the library wrote and for lists damaged by hand. Sound tables live in a table,
 * which owns the buffer; slots filled by a parse point into that buffer, so they hold only while
 * it stays put. The malformed and truncated cases take the bytes of two_fields, edit or cut them,
 * and pass them to parse_exact for the return code and the slots filled.
 */
#include <gtest/gtest.h>
#include <libubox/blobmsg.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

// The policy the downloader uses on the client's response header table.
const blobmsg_policy header_policy[] = {
    {"content-range", BLOBMSG_TYPE_STRING},
    {"content-length", BLOBMSG_TYPE_STRING},
};

// Owns one buffer for a test. The constructor uses EXPECT because gtest's ASSERT returns from the
// function, which a constructor does not allow.
struct table {
	blob_buf buf{};
	table() { EXPECT_EQ(blob_buf_init(&buf, 0), 0); }
	~table() { blob_buf_free(&buf); }
	void add(const char *name, const char *value)
	{
		ASSERT_NE(blobmsg_put_string(&buf, name, strlen(name), value, strlen(value)),
		          nullptr);
	}
	int parse(blob_attr **tb)
	{
		// Slots follow the policy's order, not the table's: tb[0] is content-range, tb[1]
		// content-length. tb needs room for both.
		return blobmsg_parse(header_policy, 2, tb, blob_data(buf.head), blob_len(buf.head));
	}
};

// Where an attribute's value ends: the end of its payload.
char *value_end(blob_attr *attr)
{
	// blob_raw_len counts header and payload but not the padding after them, so a string's end
	// lies just past its NUL.
	return reinterpret_cast<char *>(attr) + blob_raw_len(attr);
}

std::string value_of(blob_attr *attr)
{
	return attr ? blobmsg_get_string(attr) : "(none)";
}

TEST(Blobmsg, StringsRoundTripThroughPolicy)
{
	table t;
	t.add("server", "test");
	t.add("content-length", "1234");
	t.add("content-range", "bytes 0-1233/1234");
	t.add("x", "");
	blob_attr *tb[2] = {};
	ASSERT_EQ(t.parse(tb), 0);
	EXPECT_EQ(value_of(tb[0]), "bytes 0-1233/1234");
	EXPECT_EQ(value_of(tb[1]), "1234");
	EXPECT_EQ(value_end(tb[1]) - blobmsg_get_string(tb[1]), 5) << "the NUL is the value's";
	EXPECT_EQ(blob_id(tb[1]), unsigned(BLOBMSG_TYPE_STRING));
	EXPECT_EQ(blob_raw_len(t.buf.head) % BLOB_ATTR_ALIGN, 0u);
}

TEST(Blobmsg, LastDuplicateWinsAndMissingStaysEmpty)
{
	table t;
	t.add("content-length", "1");
	t.add("content-length", "22");
	// Names must match in full. Both near misses come after the true duplicates, so a prefix match
	// would leave 333 or 4444 in the slot.
	t.add("content-lengthx", "333");
	t.add("content-lengt", "4444");
	// Slot 0 starts with a junk pointer, since a null one could not show whether the parse cleared
	// it.
	blob_attr *tb[2] = {reinterpret_cast<blob_attr *>(&t), nullptr};
	ASSERT_EQ(t.parse(tb), 0);
	EXPECT_EQ(tb[0], nullptr) << "slots are cleared before the scan";
	EXPECT_EQ(value_of(tb[1]), "22");
}

// Appends a blob message of any type with a raw value.
void put_raw(blob_buf *buf, int type, const char *name, const void *value, size_t value_len)
{
	size_t name_len = strlen(name);
	// Room for the 16-bit length, the name and its NUL, rounded up to 4: content-length gives 2 +
	// 14 + 1 = 17, so its value starts at 20. The zeroed vector supplies the NUL and the padding.
	size_t offset = (2 + name_len + 1 + 3) & ~size_t(3);
	std::vector<unsigned char> payload(offset + value_len);
	uint16_t n = uint16_t(name_len);
	memcpy(payload.data(), &n, 2);
	memcpy(payload.data() + 2, name, name_len);
	if (value_len)
		memcpy(payload.data() + offset, value, value_len);
	ASSERT_NE(blob_put(buf, type, payload.data(), unsigned(payload.size())), nullptr);
}

TEST(Blobmsg, TypeMismatchIsIgnoredAndUnspecMatchesAny)
{
	table t;
	t.add("content-length", "7");
	// Same name as the string before it but another type: it does not displace the 7, although it
	// comes later.
	put_raw(&t.buf, BLOBMSG_TYPE_TABLE, "content-length", nullptr, 0);
	put_raw(&t.buf, BLOBMSG_TYPE_ARRAY, "content-range", nullptr, 0);
	blob_attr *tb[2];
	ASSERT_EQ(t.parse(tb), 0);
	EXPECT_EQ(tb[0], nullptr);
	EXPECT_EQ(value_of(tb[1]), "7");

	const blobmsg_policy any[] = {{"content-length", BLOBMSG_TYPE_UNSPEC}};
	blob_attr *slot;
	ASSERT_EQ(blobmsg_parse(any, 1, &slot, blob_data(t.buf.head), blob_len(t.buf.head)), 0);
	ASSERT_NE(slot, nullptr);
	EXPECT_EQ(blob_id(slot), unsigned(BLOBMSG_TYPE_TABLE));
	EXPECT_EQ(value_end(slot), static_cast<char *>(blobmsg_data(slot))) << "an empty value";
}

// Growth moves the buffer; every field stays intact, and init empties it
// for reuse without losing the allocation.
TEST(Blobmsg, ManyFieldsGrowTheBufferAndInitEmptiesIt)
{
	table t;
	for (int i = 0; i < 2000; i++)
		t.add(("x-field-" + std::to_string(i)).c_str(), std::string(i % 50, 'v').c_str());
	t.add("content-length", "99");
	blob_attr *tb[2];
	ASSERT_EQ(t.parse(tb), 0);
	EXPECT_EQ(value_of(tb[1]), "99");
	// The last generated field, with 1999 % 50 = 49 letters, looked up after the buffer has grown.
	const blobmsg_policy one[] = {{"x-field-1999", BLOBMSG_TYPE_STRING}};
	blob_attr *slot;
	ASSERT_EQ(blobmsg_parse(one, 1, &slot, blob_data(t.buf.head), blob_len(t.buf.head)), 0);
	EXPECT_EQ(value_of(slot), std::string(1999 % 50, 'v'));

	size_t capacity = t.buf.capacity;
	ASSERT_EQ(blob_buf_init(&t.buf, 0), 0);
	EXPECT_EQ(blob_len(t.buf.head), 0u);
	EXPECT_EQ(t.buf.capacity, capacity);
	ASSERT_EQ(t.parse(tb), 0);
	EXPECT_EQ(tb[1], nullptr);
}

// Spans cut from a longer text, as a parser hands them over: each is taken
// to its length and ends with its NUL in the attribute.
TEST(Blobmsg, StringsPutFromSpans)
{
	table t;
	const char line[] = "content-length: 1234\r\n";
	// The name is the first 14 characters; the value starts at 16, past the colon and space, and
	// its 4 digits are followed by a carriage return, not a NUL.
	blob_attr *attr = blobmsg_put_string(&t.buf, line, 14, line + 16, 4);
	ASSERT_NE(attr, nullptr);
	EXPECT_EQ(value_end(attr) - blobmsg_get_string(attr), 5);
	blob_attr *tb[2];
	ASSERT_EQ(t.parse(tb), 0);
	EXPECT_EQ(tb[1], attr);
	EXPECT_EQ(value_of(tb[1]), "1234");
	// 70000 does not fit the name's 16-bit length, which ends at 65535.
	std::string long_name(70000, 'n');
	unsigned int before = blob_len(t.buf.head);
	EXPECT_EQ(blobmsg_put_string(&t.buf, long_name.data(), long_name.size(), "v", 1), nullptr);
	EXPECT_EQ(blob_len(t.buf.head), before);
}

TEST(Blobmsg, RefusedAdditions)
{
	table t;
	std::string long_name(70000, 'n');
	EXPECT_EQ(blobmsg_put_string(&t.buf, long_name.data(), long_name.size(), "v", 1), nullptr);
	// The value alone takes the largest length a header can hold, so the header and name push the
	// field over it.
	std::string huge(BLOB_ATTR_LEN_MASK, 'v');
	EXPECT_EQ(blobmsg_put_string(&t.buf, "big", 3, huge.data(), huge.size()), nullptr);
	EXPECT_EQ(blob_len(t.buf.head), 0u) << "a refused field leaves the table as it was";
	blob_buf never_initialised{};
	EXPECT_EQ(blob_put(&never_initialised, BLOBMSG_TYPE_STRING, "x", 1), nullptr);
	blob_buf_free(&never_initialised);
}

// A well-formed list of two string fields, then edited into faults. Each
// case is parsed from a heap copy of exactly its length, so any read past
// the end is caught by the address sanitizer.
struct malformed_case {
	const char *name;
	// second is the offset of the second attribute. The lambdas capture nothing, so they convert
	// to this pointer.
	void (*edit)(std::vector<unsigned char> &bytes, size_t second);
};

void set_len(std::vector<unsigned char> &b, size_t at, uint32_t raw)
{
	uint32_t id_len;
	memcpy(&id_len, &b[at], 4);
	// The length sits in the low bits under the mask and the type above it, which is kept. raw is
	// or-ed in unmasked, so it must fit the mask.
	id_len = (id_len & ~BLOB_ATTR_LEN_MASK) | raw;
	memcpy(&b[at], &id_len, 4);
}

// The good list has 48 bytes: the first attribute is 27 long, padded to 28, and the second takes
// 20. So the length beyond the list is 52, the second's is 21 with 20 left, the name's overwritten
// NUL is byte 20, and the last byte, 47, is the NUL of abc.
const malformed_case malformed_cases[] = {
    {"truncated header", [](auto &b, size_t) { b.resize(3); }},
    {"length below header", [](auto &b, size_t) { set_len(b, 0, 2); }},
    {"no room for name length", [](auto &b, size_t) { set_len(b, 0, 5); }},
    {"length beyond list", [](auto &b, size_t) { set_len(b, 0, uint32_t(b.size() + 4)); }},
    {"second length beyond list",
     [](auto &b, size_t s) { set_len(b, s, uint32_t(b.size() - s + 1)); }},
    {"name length beyond payload",
     [](auto &b, size_t) {
	     uint16_t n = 1000;
	     memcpy(&b[4], &n, 2);
     }},
    {"name unterminated", [](auto &b, size_t) { b[4 + 2 + strlen("content-length")] = 'x'; }},
    {"string unterminated", [](auto &b, size_t) { b.back() = 'x'; }},
    {"string empty",
     [](auto &b, size_t s) {
	     // Keeps 12 bytes of the second attribute: header, name length and the six letters of
	     // server. The payload ends before the name's NUL, and the list shrinks from 48 bytes to
	     // 40.
	     b.resize(s + 4 + 2 + 6);
	     set_len(b, s, uint32_t(b.size() - s));
     }},
};

std::vector<unsigned char> two_fields(size_t *second)
{
	table t;
	t.add("content-length", "12");
	t.add("server", "abc"); // 4 + 2 + "server\0" + pad, then "abc\0": no tail padding
	auto *data = static_cast<unsigned char *>(blob_data(t.buf.head));
	std::vector<unsigned char> bytes(data, data + blob_len(t.buf.head));
	unsigned int raw = blob_raw_len(reinterpret_cast<blob_attr *>(data));
	*second = (raw + BLOB_ATTR_ALIGN - 1) & ~(BLOB_ATTR_ALIGN - 1);
	return bytes;
}

int parse_exact(const std::vector<unsigned char> &bytes, blob_attr **tb, int n,
                const blobmsg_policy *policy)
{
	void *copy = malloc(bytes.size() ? bytes.size() : 1);
	if (!bytes.empty())
		memcpy(copy, bytes.data(), bytes.size());
	int rc = blobmsg_parse(policy, n, tb, copy, unsigned(bytes.size()));
	// Slots must point inside the list; compare before the copy goes away.
	for (int i = 0; i < n; i++) {
		auto *p = reinterpret_cast<unsigned char *>(tb[i]);
		EXPECT_TRUE(!p ||
		            (p >= copy && p < static_cast<unsigned char *>(copy) + bytes.size()));
		// The copy is about to be freed, so a filled slot is kept only as the non-null mark 1:
		// callers may compare it with null but must not follow it.
		tb[i] = p ? reinterpret_cast<blob_attr *>(1) : nullptr;
	}
	free(copy);
	return rc;
}

TEST(Blobmsg, MalformedListsAreRefusedWithinBounds)
{
	const blobmsg_policy policy[] = {{"content-length", BLOBMSG_TYPE_STRING},
	                                 {"server", BLOBMSG_TYPE_STRING}};
	for (const auto &c : malformed_cases) {
		size_t second;
		auto bytes = two_fields(&second);
		c.edit(bytes, second);
		blob_attr *tb[2];
		EXPECT_EQ(parse_exact(bytes, tb, 2, policy), -1) << c.name;
		EXPECT_EQ(tb[1], nullptr) << c.name;
	}
}

// Every cut of a good list: only cuts at the end of an attribute parse.
TEST(Blobmsg, EveryTruncationIsRefusedWithinBounds)
{
	const blobmsg_policy policy[] = {{"content-length", BLOBMSG_TYPE_STRING},
	                                 {"server", BLOBMSG_TYPE_STRING}};
	size_t second;
	auto bytes = two_fields(&second);
	size_t first_raw = 4 + 4 + 16 + 3; // header, length + name + NUL padded, "12\0"
	ASSERT_EQ(second, (first_raw + 3) & ~size_t(3));
	for (size_t cut = 0; cut < bytes.size(); cut++) {
		std::vector<unsigned char> part(bytes.begin(), bytes.begin() + long(cut));
		blob_attr *tb[2];
		// An empty list is whole; so is a cut at 27, where only the first attribute's tail padding
		// is missing, and one at 28.
		bool whole = cut == 0 || cut == first_raw || cut == second;
		EXPECT_EQ(parse_exact(part, tb, 2, policy), whole ? 0 : -1) << "cut at " << cut;
		// From cut 29 to 47 the parse fails on the second attribute but leaves the first slot
		// filled, so -1 does not mean that the slots are empty.
		EXPECT_EQ(tb[0] != nullptr, cut >= first_raw && (whole || cut >= second))
		    << "cut at " << cut;
		EXPECT_EQ(tb[1], nullptr) << "cut at " << cut;
	}
	blob_attr *tb[2];
	EXPECT_EQ(parse_exact(bytes, tb, 2, policy), 0);
	EXPECT_NE(tb[1], nullptr);
}

TEST(Blobmsg, BadArguments)
{
	blob_attr *tb[2];
	EXPECT_EQ(blobmsg_parse(header_policy, 2, tb, nullptr, 8), -1);
	EXPECT_EQ(blobmsg_parse(header_policy, 2, nullptr, nullptr, 0), -1);
	EXPECT_EQ(blobmsg_parse(header_policy, -1, tb, nullptr, 0), -1);
	// Null data is accepted with length 0, as an empty list. tb was not initialised, so the nulls
	// below come from the parse.
	EXPECT_EQ(blobmsg_parse(header_policy, 2, tb, nullptr, 0), 0);
	EXPECT_EQ(tb[0], nullptr);
	EXPECT_EQ(tb[1], nullptr);
}

} // namespace
