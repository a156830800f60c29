// The device's reading of a public key file: one PEM RSA public key in the
// SubjectPublicKeyInfo form. flashsign reads the keys it makes images for
// through it too, so that it refuses what the device could not read.
#pragma once

#include <memory>

#include "openssl_api.h"

struct rsa_deleter {
	void operator()(RSA *key) const { RSA_free(key); }
};
using rsa_key = std::unique_ptr<RSA, rsa_deleter>;

enum key_file_read {
	key_read,          // *rsa holds the key
	key_file_unopened, // errno says why
	key_unreadable,    // the file holds no key in that form
};

key_file_read read_public_key_file(const char *path, rsa_key *rsa);
