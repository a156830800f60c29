// RSA keys from PEM files, and PKCS#1 v1.5 signatures over a SHA-256
// digest made and checked with them.
#pragma once

#include <cstddef>

#include <memory>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <image_format/sign_info.h>

constexpr size_t digest_size = 32;                          // SHA-256
constexpr size_t max_signature_size = max_signature_length; // the most a signature file may hold
constexpr int min_key_bits = 2048;
// What OpenSSL, and so the device's verifier, verifies at most; its
// signatures fit a signature file.
constexpr int max_key_bits = OPENSSL_RSA_MAX_MODULUS_BITS;
static_assert(max_key_bits / 8 <= max_signature_size);

struct pkey_free {
	void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using owned_key = std::unique_ptr<EVP_PKEY, pkey_free>;

// Reads an RSA private key; an encrypted one with pass_phrase (null: none
// given, and the key is refused; nothing asks on the terminal). Returns 0,
// or -1 after one line when the file holds no RSA key, pass_phrase does not
// decrypt it, or it is a key the device must not trust: an RSA-PSS
// key, fewer than min_key_bits or more than max_key_bits bits, a public
// exponent below 3 or even, or one OpenSSL's public-key check refuses.
int read_private_key(const char *path, const char *pass_phrase, owned_key *key);

// The same for a public key, read first as the device reads its key files
// (flashvet's reader), so that a form the device cannot read is refused.
int read_public_key(const char *path, owned_key *key);

// Signs digest with key into signature (room for max_signature_size bytes)
// and sets *length. Returns 0, or -1 after one line.
int sign_digest(EVP_PKEY *key, const unsigned char *digest, unsigned char *signature,
                size_t *length);

// Returns 0 when signature is key's signature of digest, -1 otherwise
// (without a line: the caller says what failed to verify).
int check_signature(EVP_PKEY *key, const unsigned char *digest, const unsigned char *signature,
                    size_t length);
