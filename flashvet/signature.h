// RSA signature with SHA-256 over the image from byte 12 to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <image_format/sign_info.h>

#include "openssl_api.h"
#include "public_key_file.h"

struct pkey_deleter {
	void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct md_ctx_deleter {
	void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using pkey_envelope = std::unique_ptr<EVP_PKEY, pkey_deleter>;
using digest_context = std::unique_ptr<EVP_MD_CTX, md_ctx_deleter>;

// Reads the public key chosen by use_second_key (key_dir/public_ssh.pem,
// else key_dir/public.pem) into *rsa and wraps it in *pkey. Each object is stored as
// soon as it exists so the caller releases what was made. Returns 0, or -1
// after printing one line on standard error.
int load_public_key(const char *key_dir, rsa_key *rsa, pkey_envelope *pkey, bool use_second_key);

// What the pass over the image left for the signature check.
struct signed_digest {
	EVP_MD_CTX *context;    // SHA-256 over the signed bytes; null if none was made
	bool init_failed;       // the context was not started for SHA-256
	bool update_failed;     // a block could not be added
	bool reaches_partition; // the signed bytes continue into the partition
};

// Returns 0 when signature verifies over the digested bytes with the key
// of key_dir chosen by use_second_key, 1 otherwise (after at most one line on
// standard error, and "start to read mtd" before the verdict when the
// signed bytes reached into the partition). Finalises the context.
int verify_signature(const signed_digest &digest, const unsigned char *signature,
                     uint32_t signature_length, const char *key_dir, bool use_second_key);
