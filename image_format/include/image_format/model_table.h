// The device models an image may be built for: the numeric id in the image
// header and the model code the device reports.
#pragma once

#include <cstdint>

struct model_entry {
	uint32_t id;
	char code[16]; // at most 15 characters, zero-filled
};

extern const model_entry model_table[19];

// Returns the model code of id from model_table, nullptr when no row has it.
const char *find_model_code(uint32_t id);
