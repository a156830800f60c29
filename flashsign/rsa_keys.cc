/*
 * Loads RSA keys through one reader that is given the PEM function to use, and signs or checks a
 * digest through one context builder that is given the init function. Type and size are checked at
 * loading, so a loaded key's signature fits the max_signature_size buffer that signing writes
 * into.
 */
#include "rsa_keys.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "report.h"

namespace
{

struct file_close {
	void operator()(FILE *f) const { fclose(f); }
};
struct pkey_ctx_free {
	void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using owned_ctx = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;

using pem_reader = EVP_PKEY *(*)(FILE *file, EVP_PKEY **out, pem_password_cb *cb, void *arg);

int read_key(const char *path, pem_reader read, const char *kind, owned_key *key)
{
	// The "e" opens the file close-on-exec, so a program started later does not inherit it.
	std::unique_ptr<FILE, file_close> file(fopen(path, "re"));
	if (!file)
		return fail_errno(errno, "%s", path);
	// *key owns the result from here on, even when a check below refuses it.
	key->reset(read(file.get(), nullptr, nullptr, nullptr));
	if (!*key)
		return fail("%s: no %s key in PEM form", path, kind);
	if (EVP_PKEY_base_id(key->get()) != EVP_PKEY_RSA)
		return fail("%s: not an RSA key", path);
	int bits = EVP_PKEY_bits(key->get());
	if (bits < min_key_bits)
		return fail("%s: a %d-bit key; at least %d bits are needed", path, bits,
		            min_key_bits);
	// The size is in whole bytes: 256 for a 2048-bit key.
	if (size_t(EVP_PKEY_size(key->get())) > max_signature_size)
		return fail("%s: a %d-bit key; its signatures would be over %zu bytes", path, bits,
		            max_signature_size);
	return 0;
}

// A context for a PKCS#1 v1.5 signature over a SHA-256 digest, as the
// device's verifier checks it.
owned_ctx rsa_sha256_context(EVP_PKEY *key, int (*init)(EVP_PKEY_CTX *))
{
	owned_ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
	// init must come first: OpenSSL refuses the padding and digest settings on a context with no
	// operation chosen.
	if (!ctx || init(ctx.get()) != 1 ||
	    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
	    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
		return nullptr;
	return ctx;
}

} // namespace

int read_private_key(const char *path, owned_key *key)
{
	return read_key(path, PEM_read_PrivateKey, "private", key);
}

int read_public_key(const char *path, owned_key *key)
{
	return read_key(path, PEM_read_PUBKEY, "public", key);
}

int sign_digest(EVP_PKEY *key, const unsigned char *digest, unsigned char *signature,
                size_t *length)
{
	owned_ctx ctx = rsa_sha256_context(key, EVP_PKEY_sign_init);
	// Capacity going in, actual signature length coming out; *length is left alone on failure.
	size_t room = max_signature_size;
	if (!ctx || EVP_PKEY_sign(ctx.get(), signature, &room, digest, digest_size) != 1)
		return fail("%s", "the private key could not sign");
	*length = room;
	return 0;
}

int check_signature(EVP_PKEY *key, const unsigned char *digest, const unsigned char *signature,
                    size_t length)
{
	owned_ctx ctx = rsa_sha256_context(key, EVP_PKEY_verify_init);
	// A mismatch gives 0 and other errors may be negative, so only 1 counts as verified.
	if (!ctx || EVP_PKEY_verify(ctx.get(), signature, length, digest, digest_size) != 1)
		return -1;
	return 0;
}
