// OpenSSL through its 1.1 API: the RSA calls that 3.0 deprecates are the
// ones this program is specified with, and stay available at this level.
#pragma once

#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10100000L
#endif

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
