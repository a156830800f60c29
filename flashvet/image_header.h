// The 144-byte header that begins every image, the table of model codes and
// the check of the running device's model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t image_header_size = 144;

// All fields little-endian in the file. Bytes 0-11 lie outside the checksum
// and the signature; everything from byte 12 is covered by both.
struct image_header {
	uint32_t magic;        // "CPE0"
	uint32_t image_length; // header file and partition part together
	uint32_t crc;          // expected CRC-32/JAMCRC
	uint16_t image_type;   // 12 selects the second public key
	uint16_t model_id;     // looked up in model_table
	unsigned char rest[128];
};

constexpr uint32_t image_magic = 0x30455043; // "CPE0" read little-endian
constexpr uint16_t second_key_image_type = 12;

struct model_entry {
	uint32_t id;
	char code[16];
};

extern const model_entry model_table[19];

// Decodes the first image_header_size bytes of bytes into *header; returns 0,
// or -1 when fewer than image_header_size bytes are given.
int decode_image_header(const unsigned char *bytes, size_t length, image_header *header);

// Returns the model code of id from model_table, nullptr when no row has it.
const char *find_model_code(uint32_t id);

// Returns word wrapped in single quotes for /bin/sh, each embedded quote
// closed, escaped and reopened, so the shell takes it as one literal word.
std::string quote_shell_word(const char *word);

// Reads the first line of the device's model file (at most 15 characters,
// a line feed included) through "/bin/cat" and compares it with the code of
// model_id. Returns 0 on an exact match, the non-zero comparison result on
// a mismatch and -1 after printing one line on standard error when the
// model cannot be read or model_id is in no row.
int check_device_model(int model_id);
