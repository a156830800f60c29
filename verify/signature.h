// RSA signature with SHA-256 over the image from byte 12 to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "openssl_api.h"

constexpr size_t sign_info_size = 16;
constexpr uint32_t max_signature_length = 4096;

// Start of the signature file: the length of the signature that follows,
// then 12 bytes that only the checksum covers.
struct sign_info {
	uint32_t signature_length;
	unsigned char rest[12];
};

// Decodes sign_info_size bytes into *info.
void decode_sign_info(const unsigned char *bytes, sign_info *info);

struct rsa_deleter {
	void operator()(RSA *key) const { RSA_free(key); }
};
struct pkey_deleter {
	void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using rsa_key = std::unique_ptr<RSA, rsa_deleter>;
using pkey_envelope = std::unique_ptr<EVP_PKEY, pkey_deleter>;

// Reads the public key chosen by use_second_key (public_ssh.pem, else
// public.pem) into *rsa, wraps it in *pkey and starts ctx for SHA-256.
// Each object is stored as soon as it exists so the caller releases what
// was made. Returns 0, or -1 after printing one line on standard error.
int load_public_key(EVP_MD_CTX *ctx, rsa_key *rsa, pkey_envelope *pkey, bool use_second_key);

// Returns 0 when signature verifies over length bytes that start at offset
// of header and continue at offset 0 of the partition descriptor, 1
// otherwise (after at most one line on standard error). Rewinds header.
int verify_signature(FILE *header, int partition, uint32_t offset, uint32_t length,
                     const unsigned char *signature, uint32_t signature_length,
                     bool use_second_key);
