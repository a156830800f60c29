#include "make_image.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <image_format/block_reader.h>
#include <image_format/checksum.h>
#include <image_format/header.h>
#include <image_format/little_endian.h>
#include <image_format/owned_fd.h>
#include <image_format/owned_memory.h>

#include "external_signer.h"
#include "output_files.h"
#include "pass_phrase.h"
#include "report.h"
#include "rsa_keys.h"

namespace
{

constexpr uint64_t max_image_length = UINT32_MAX;
constexpr uint64_t max_payload_length = max_image_length - image_header_size;

// The keys of one run: the signer's (a private key file, else none) and
// the one its signature must verify with.
struct run_keys {
	owned_key private_key;
	owned_key public_key;
};

int load_keys(const make_options &o, run_keys *keys)
{
	char phrase[max_pass_phrase + 1];
	if (o.key_pass && read_pass_phrase(o.key_pass, phrase) < 0)
		return -1;
	int result =
	    o.key ? read_private_key(o.key, o.key_pass ? phrase : nullptr, &keys->private_key) : 0;
	OPENSSL_cleanse(phrase, sizeof phrase);
	if (result != 0)
		return -1;
	if (o.public_key)
		return read_public_key(o.public_key, &keys->public_key);
	return 0;
}

// What the pass over the payload leaves: the running CRC over image bytes
// 12 onwards, the digest of the same bytes, and the image's length.
struct image_sums {
	uint32_t crc = 0xFFFFFFFF;
	unsigned char digest[digest_size];
	uint64_t image_length = image_header_size;
};

struct md_ctx_free {
	void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using digest_context = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

struct pass_state {
	EVP_MD_CTX *md;
	image_sums *sums;
};

int take(pass_state *s, const unsigned char *bytes, size_t n)
{
	s->sums->crc = crc32_update(bytes, n, s->sums->crc);
	return EVP_DigestUpdate(s->md, bytes, n) == 1 ? 0 : fail("%s", "SHA-256 failed");
}

// Writes n payload bytes: into the header file while it has room, then
// into the partition part. Returns 0, or -1 after one line.
int place(const output_set &out, const char *prefix, uint64_t *header_room,
          const unsigned char *bytes, size_t n)
{
	size_t to_header = *header_room < n ? size_t(*header_room) : n;
	if (to_header > 0 && write_all(out.fd(out_header), bytes, to_header) != 0)
		return fail_errno(errno, "%s.hdr", prefix);
	*header_room -= to_header;
	if (n > to_header &&
	    write_all(out.fd(out_partition), bytes + to_header, n - to_header) != 0)
		return fail_errno(errno, "%s.part", prefix);
	return 0;
}

// The one pass: the header's covered bytes (12 to 143), then the payload.
int stream_payload(int payload, const make_options &o, const unsigned char *header,
                   const output_set &out, image_sums *sums)
{
	digest_context md(EVP_MD_CTX_new());
	std::unique_ptr<unsigned char, free_deleter> block(
	    static_cast<unsigned char *>(malloc(read_block_size)));
	if (!md || !block || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
		return fail("%s", "out of memory");
	pass_state s = {md.get(), sums};
	if (take(&s, header + image_covered_from, image_header_size - image_covered_from) != 0)
		return -1;
	// The header itself is written last, once its length and crc are known.
	if (write_all(out.fd(out_header), header, image_header_size) != 0)
		return fail_errno(errno, "%s.hdr", o.out);
	uint64_t header_room = o.header_length - image_header_size;
	for (;;) {
		ssize_t n = read_block(payload, block.get(), read_block_size);
		if (n < 0)
			return fail_errno(errno, "%s", o.payload);
		if (n == 0)
			break;
		sums->image_length += uint64_t(n);
		if (sums->image_length > max_image_length)
			return fail("%s: the image would be longer than %llu bytes", o.payload,
			            (unsigned long long)max_image_length);
		if (take(&s, block.get(), size_t(n)) != 0)
			return -1;
		if (place(out, o.out, &header_room, block.get(), size_t(n)) != 0)
			return -1;
	}
	// Nothing of the partition would be signed: any partition would pass.
	if (sums->image_length == image_header_size)
		return fail(
		    "%s: an empty payload; an image needs at least one byte after its header",
		    o.payload);
	unsigned length = 0;
	if (EVP_DigestFinal_ex(md.get(), sums->digest, &length) != 1 || length != digest_size)
		return fail("%s", "SHA-256 failed");
	return 0;
}

// Returns the payload open for reading, or none after one line.
owned_fd open_payload(const char *path)
{
	// "-" is standard input, as for the other programs.
	owned_fd fd(strcmp(path, "-") == 0 ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
	                                   : open(path, O_RDONLY | O_CLOEXEC));
	if (fd.get() < 0) {
		fail_errno(errno, "%s", path);
		return owned_fd();
	}
	struct stat st;
	if (fstat(fd.get(), &st) == 0) {
		if (S_ISDIR(st.st_mode)) {
			fail("%s: a directory, not a payload", path);
			return owned_fd();
		}
		// A regular file too long is refused before anything is written.
		if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > max_payload_length) {
			fail("%s: the image would be longer than %llu bytes", path,
			     (unsigned long long)max_image_length);
			return owned_fd();
		}
	}
	posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
	return fd;
}

// Signs with the key file or the signer; the signature must verify with
// the public key (the key file's own when no other is named) either way.
int make_signature(const make_options &o, const run_keys &keys, const unsigned char *digest,
                   unsigned char *signature, size_t *length)
{
	if (o.key) {
		if (sign_digest(keys.private_key.get(), digest, signature, length) != 0)
			return -1;
	} else if (run_signer(o.signer, o.public_key, digest, o.signer_timeout, signature,
	                      length) != 0) {
		return -1;
	}
	EVP_PKEY *check = keys.public_key ? keys.public_key.get() : keys.private_key.get();
	if (check_signature(check, digest, signature, *length) != 0)
		return fail("the signature does not verify with %s",
		            o.public_key ? o.public_key : o.key);
	return 0;
}

} // namespace

int make_image(const make_options &o)
{
	run_keys keys;
	if (load_keys(o, &keys) != 0)
		return -1;
	owned_fd payload = open_payload(o.payload);
	if (payload.get() < 0)
		return -1;
	output_set out;
	if (out.create(o.out) != 0)
		return -1;

	unsigned char header[image_header_size] = {};
	store_le32(header, image_magic);
	// Type and model are one word, as the header is decoded.
	store_le32(header + 12, uint32_t(o.image_type) | uint32_t(o.model_id) << 16);
	image_sums sums;
	if (stream_payload(payload.get(), o, header, out, &sums) != 0)
		return -1;

	unsigned char sign_file[sign_info_size + max_signature_size] = {};
	size_t signature_length = 0;
	if (make_signature(o, keys, sums.digest, sign_file + sign_info_size, &signature_length) !=
	    0)
		return -1;
	store_le32(sign_file, uint32_t(signature_length));
	size_t sign_file_length = sign_info_size + signature_length;
	uint32_t crc = crc32_update(sign_file, sign_file_length, sums.crc);
	if (write_all(out.fd(out_sign), sign_file, sign_file_length) != 0)
		return fail_errno(errno, "%s.sig", o.out);

	store_le32(header + 4, uint32_t(sums.image_length));
	store_le32(header + 8, crc);
	if (pwrite(out.fd(out_header), header, 12, 0) != 12)
		return fail_errno(errno, "%s.hdr", o.out);
	return out.commit(o.out);
}
