/*
 * Reads RSA keys from PEM files, refuses those the device could not use, and signs or checks a
 * SHA-256 digest with them. Both readers end in read_key, which parses with OpenSSL and passes the
 * result through check_key; a public key must first be readable by the device's own parser.
 * Signing and checking take their context from one helper, so padding and digest cannot differ
 * between them. Failures print one line where they are met, except in check_signature, which
 * leaves the message to its caller.
 */
#include "rsa_keys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "public_key_file.h"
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

// The public exponent 1 makes a "signature" of the padded digest itself,
// made without any private key; an even one has no private key at all.
int check_exponent(const char *path, const EVP_PKEY *key)
{
	const BIGNUM *e = nullptr;
	// The exponent is borrowed from the key and must not be freed here.
	RSA_get0_key(EVP_PKEY_get0_RSA(key), nullptr, &e, nullptr);
	// 65537 and 3 pass; 0 and 2 fail as even, 1 by the last test.
	if (e && BN_is_odd(e) && !BN_is_one(e))
		return 0;
	char *shown = e ? BN_bn2dec(e) : nullptr;
	fail("%s: a public exponent of %s; an RSA key needs an odd one of at least 3", path,
	     shown ? shown : "none");
	OPENSSL_free(shown);
	return -1;
}

// What the device demands of a key, beyond being readable.
int check_key(const char *path, EVP_PKEY *key)
{
	// A PSS key has a type of its own, so without this test it would be refused below as not an
	// RSA key at all.
	if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA_PSS)
		return fail("%s: an RSA-PSS key, for PSS signatures only; the device verifies "
		            "PKCS#1 v1.5 signatures: use a plain RSA key",
		            path);
	if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA)
		return fail("%s: not an RSA key", path);
	int bits = EVP_PKEY_bits(key);
	if (bits < min_key_bits)
		return fail("%s: a %d-bit key; at least %d bits are needed", path, bits,
		            min_key_bits);
	if (bits > max_key_bits)
		return fail("%s: a %d-bit key; the device verifies keys of at most %d bits", path,
		            bits, max_key_bits);
	if (check_exponent(path, key) != 0)
		return -1;
	owned_ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
	if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1)
		return fail("%s: OpenSSL's check refuses the key", path);
	return 0;
}

// What the pass phrase callback was given, and whether it was asked.
struct pass_request {
	const char *phrase;
	bool asked;
};

int give_pass_phrase(char *buffer, int size, int, void *context)
{
	pass_request *r = static_cast<pass_request *>(context);
	r->asked = true;
	if (!r->phrase)
		return -1;
	size_t length = strlen(r->phrase);
	// A phrase too long for OpenSSL's buffer is refused, not cut short; the length is returned, so
	// no terminating zero is copied.
	if (length > size_t(size))
		return -1;
	memcpy(buffer, r->phrase, length);
	return int(length);
}

int read_key(const char *path, pem_reader read, const char *kind, const char *phrase,
             owned_key *key)
{
	std::unique_ptr<FILE, file_close> file(fopen(path, "re"));
	if (!file)
		return fail_errno(errno, "%s", path);
	pass_request request = {phrase, false};
	// OpenSSL calls back only for an encrypted key, so asked separates a phrase problem from a
	// file without a usable key. An empty phrase is not null and gets the second message below,
	// not the first.
	key->reset(read(file.get(), nullptr, give_pass_phrase, &request));
	if (!*key && request.asked && !phrase)
		return fail("%s: an encrypted key; give its pass phrase with --key-pass", path);
	if (!*key && request.asked)
		return fail("%s: the pass phrase does not decrypt the key", path);
	if (!*key)
		return fail("%s: no %s key in PEM form", path, kind);
	// A refused key stays in *key, so callers must go by the return value.
	return check_key(path, key->get());
}

// Why the device's reader found no key where OpenSSL's own finds one.
int unreadable_by_device(const char *path)
{
	owned_key any;
	// When this fails too, read_key has already printed the line, so nothing is added.
	if (read_key(path, PEM_read_PUBKEY, "public", nullptr, &any) != 0)
		return -1;
	return fail("%s: not in the form the device reads, a SubjectPublicKeyInfo PEM key "
	            "(BEGIN PUBLIC KEY); BEGIN RSA PUBLIC KEY is PKCS#1: convert it with "
	            "openssl pkey -pubin -in OLD -out NEW",
	            path);
}

// A context for a PKCS#1 v1.5 signature over a SHA-256 digest, as the
// device's verifier checks it.
owned_ctx rsa_sha256_context(EVP_PKEY *key, int (*init)(EVP_PKEY_CTX *))
{
	owned_ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
	// The operation must be initialised before padding and digest can be set.
	if (!ctx || init(ctx.get()) != 1 ||
	    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
	    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
		return nullptr;
	return ctx;
}

} // namespace

int read_private_key(const char *path, const char *pass_phrase, owned_key *key)
{
	return read_key(path, PEM_read_PrivateKey, "private", pass_phrase, key);
}

int read_public_key(const char *path, owned_key *key)
{
	// Only the parser's verdict counts; the key used later is the one read_key loads from the same
	// path.
	rsa_key device_view;
	switch (read_public_key_file(path, &device_view)) {
	case key_file_unopened:
		return fail_errno(errno, "%s", path);
	case key_unreadable:
		return unreadable_by_device(path);
	case key_read:
		break;
	}
	return read_key(path, PEM_read_PUBKEY, "public", nullptr, key);
}

int sign_digest(EVP_PKEY *key, const unsigned char *digest, unsigned char *signature,
                size_t *length)
{
	owned_ctx ctx = rsa_sha256_context(key, EVP_PKEY_sign_init);
	// Goes in as the buffer's capacity and comes back as the signature's length, 256 for a
	// 2048-bit key.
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
	// A mismatch and an OpenSSL error both give -1.
	if (!ctx || EVP_PKEY_verify(ctx.get(), signature, length, digest, digest_size) != 1)
		return -1;
	return 0;
}
