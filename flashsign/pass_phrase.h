// The pass phrase of an encrypted private key, from where --key-pass says,
// in OpenSSL's forms: env:VAR, file:PATH (its first line), fd:N (the first
// line read from descriptor N).
#pragma once

#include <cstddef>

// The longest pass phrase taken, as OpenSSL's own tools take it.
constexpr size_t max_pass_phrase = 1023;

// Whether source has one of the three forms (a number after "fd:").
bool is_pass_source(const char *source);

// Reads the pass phrase of source into phrase (room for max_pass_phrase + 1
// bytes, zero-terminated). Returns its length, or -1 after one line.
int read_pass_phrase(const char *source, char *phrase);
