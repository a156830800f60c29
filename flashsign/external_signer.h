// Signing through another program, for keys that a hardware security
// module holds: PROGRAM PUBLIC.pem, the 32-byte SHA-256 digest on its
// standard input, the signature expected on its standard output and exit
// status 0, within a time limit.
#pragma once

#include <cstddef>

// Runs program (no shell, no PATH search for a name with a slash) with
// public_key as its one argument and collects its signature into
// signature, which has room for max_signature_size bytes. The program runs
// in a process group of its own, killed whole when timeout_seconds pass or
// anything fails. Its standard error is ours. Returns 0 and sets *length,
// or -1 after one line.
int run_signer(const char *program, const char *public_key, const unsigned char *digest,
               unsigned timeout_seconds, unsigned char *signature, size_t *length);
