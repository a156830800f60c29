// OpenSSL through its 1.1 API: the RSA calls that 3.0 deprecates
// (PEM_read_RSA_PUBKEY, EVP_PKEY_set1_RSA) are the ones the key files are
// read with, and stay available at this level.
#pragma once

#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10100000L
#endif

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
