// CRC-32/JAMCRC over the image: reflected polynomial 0xEDB88320, the caller
// supplies the start value (0xFFFFFFFF) and no final inversion is applied.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns crc continued over length bytes of data; length 0 returns crc.
// Runs on the fastest path this CPU has (see crc32_paths).
uint32_t crc32_update(const void *data, size_t length, uint32_t crc);

// The same with one table lookup per byte and no slicing; the reference
// that every path must always agree with.
uint32_t crc32_update_bytewise(const void *data, size_t length, uint32_t crc);

using crc32_routine = uint32_t (*)(const void *data, size_t length, uint32_t crc);

// One way of computing the update. Every path gives the same values;
// crc32_update takes the first in the table that the CPU runs.
struct crc32_path {
	const char *name;    // "vpclmul", "pclmul", "armv8-crc" or "sliced"
	bool (*available)(); // whether this CPU has the instructions
	crc32_routine update;
};

// The paths built for this architecture, fastest first; the last,
// slicing-by-8 in plain C++, runs everywhere.
const crc32_path *crc32_paths(size_t *count);
