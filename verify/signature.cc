/*
 * Checks an RSA signature with SHA-256 over a byte range that starts in a header file and may run
 * on into a partition. verify_signature owns the digest context; digest_and_verify feeds it the
 * header's bytes, then what is still owed from the partition's start, and compares at the end.
 * load_public_key also starts the digest, so it has to run before any bytes are added. The
 * remaining length, passed from one step to the next, decides whether the partition is read at
 * all.
 */
#include "signature.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "device_paths.h"

namespace
{

constexpr size_t read_block = 65536;

struct md_ctx_deleter {
	void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct free_deleter {
	void operator()(unsigned char *p) const { free(p); }
};
struct file_closer {
	void operator()(FILE *file) const { fclose(file); }
};

std::string public_key_path(bool use_second_key)
{
	return std::string(flashvet_key_dir) + (use_second_key ? "/public_ssh.pem" : "/public.pem");
}

int fail_with(const char *line)
{
	fputs(line, stderr);
	return 1;
}

// Digests what remains of length from the header file's offset; leaves
// *length as what the partition must still supply. Returns 0 or 1.
int digest_header_file(EVP_MD_CTX *ctx, FILE *header, unsigned char *buffer, uint32_t *length)
{
	while (*length > 0) {
		size_t got = fread(buffer, 1, read_block, header);
		// Stop at a failed read: its buffer must not be digested.
		if (ferror(header) || (got == 0 && !feof(header)))
			return fail_with("error fread image\n");
		// A block may reach past the signed range: with 100 bytes owed and 65536 read, only 100
		// are digested.
		uint32_t n = got < *length ? uint32_t(got) : *length;
		if (EVP_DigestUpdate(ctx, buffer, n) != 1)
			return fail_with("error EVP_VerifyUpdate\n");
		*length -= n;
		// A file that ends exactly with the range leaves 0 here and goes on without the notice.
		if (feof(header) && *length > 0) {
			fputs("start to read mtd\n", stderr);
			break;
		}
	}
	return 0;
}

int digest_partition(EVP_MD_CTX *ctx, int partition, unsigned char *buffer, uint32_t length)
{
	while (length > 0) {
		ssize_t got = read(partition, buffer, read_block);
		if (got < 0 && errno == EINTR)
			continue;
		// 0 is the end of the partition with bytes still owed; reading on would loop forever.
		if (got <= 0)
			return fail_with("error read mtd\n");
		uint32_t n = size_t(got) < length ? uint32_t(got) : length;
		if (EVP_DigestUpdate(ctx, buffer, n) != 1)
			return fail_with("error EVP_VerifyUpdate\n");
		length -= n;
	}
	return 0;
}

int digest_and_verify(EVP_MD_CTX *ctx, FILE *header, int partition, uint32_t offset,
                      uint32_t length, const unsigned char *signature, uint32_t signature_length,
                      bool use_second_key)
{
	std::unique_ptr<unsigned char, free_deleter> buffer(
	    static_cast<unsigned char *>(malloc(read_block)));
	if (!buffer)
		return fail_with("malloc failed\n");
	rsa_key rsa;
	pkey_envelope pkey;
	if (load_public_key(ctx, &rsa, &pkey, use_second_key) != 0)
		return 1;
	if (fseek(header, long(offset), SEEK_SET) != 0)
		return fail_with("error fread image\n");
	if (digest_header_file(ctx, header, buffer.get(), &length) != 0)
		return 1;
	// A failed seek matters only if bytes are owed, so an image held wholly in the header file
	// passes with an unusable descriptor.
	if (lseek(partition, 0, SEEK_SET) < 0 && length > 0)
		return fail_with("error read mtd\n");
	if (digest_partition(ctx, partition, buffer.get(), length) != 0)
		return 1;
	// 0 means a mismatch and a negative value an error; only 1 is a match.
	if (EVP_VerifyFinal(ctx, signature, signature_length, pkey.get()) != 1)
		return fail_with("error EVP_VerifyFinal\n");
	return 0;
}

} // namespace

void decode_sign_info(const unsigned char *bytes, sign_info *info)
{
	// Least significant byte first: 00 01 00 00 gives 256. The caller must supply 4 bytes plus the
	// size of rest.
	info->signature_length = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 |
	                         uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
	memcpy(info->rest, bytes + 4, sizeof info->rest);
}

int load_public_key(EVP_MD_CTX *ctx, rsa_key *rsa, pkey_envelope *pkey, bool use_second_key)
{
	{
		std::unique_ptr<FILE, file_closer> file(
		    fopen(public_key_path(use_second_key).c_str(), "rb"));
		if (!file) {
			fputs("error fopen public key \n", stderr);
			return -1;
		}
		rsa->reset(PEM_read_RSA_PUBKEY(file.get(), nullptr, nullptr, nullptr));
		if (!*rsa) {
			fputs("error PEM_read_RSAPublicKey\n", stderr);
			return -1;
		}
	}
	pkey->reset(EVP_PKEY_new());
	if (!*pkey) {
		fputs("error EVP_PEKY_new\n", stderr);
		return -1;
	}
	// set1 takes its own reference, so rsa and pkey each release theirs.
	if (EVP_PKEY_set1_RSA(pkey->get(), rsa->get()) != 1) {
		fputs("error EVP_PKEY_st1_RSA\n", stderr);
		return -1;
	}
	if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
		fputs("error EVP_VerfyInit_ex\n", stderr);
		return -1;
	}
	return 0;
}

int verify_signature(FILE *header, int partition, uint32_t offset, uint32_t length,
                     const unsigned char *signature, uint32_t signature_length, bool use_second_key)
{
	std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
	int result = 1;
	if (ctx)
		result = digest_and_verify(ctx.get(), header, partition, offset, length, signature,
		                           signature_length, use_second_key);
	// Runs after failures too. Unlike fseek, rewind clears the error flag, which would otherwise
	// make ferror end a later check on this stream.
	rewind(header);
	return result;
}
