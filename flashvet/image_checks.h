// The checks that follow the header and model checks: the header file's
// length, the checksum, then the signature, the last two over one pass
// through the three pieces.
#pragma once

#include <cstddef>
#include <cstdint>

#include <image_format/block_reader.h>
#include <image_format/header.h>

#include "signature.h"
#include "verdict.h"
#include "verify_image.h"

// The signature file's first bytes are kept as they pass: its sign_info and
// a signature of the largest allowed length.
constexpr size_t sign_capture_size = sign_info_size + max_signature_length;

// What the checks take from the pass: the CRC over every byte handed on,
// the SHA-256 digest over the header and partition ranges (the signed
// bytes), and the signature file's first bytes.
struct pass_tally {
	uint32_t crc = 0xFFFFFFFF;
	// The caller makes and starts the context and says whether the signed
	// bytes reach the partition.
	signed_digest digest = {};
	unsigned char sign_bytes[sign_capture_size];
	size_t sign_bytes_kept = 0;
};

// The sink that feeds *tally. A failed range sets the CRC to the stand-in
// value 1, from which the next range carries on.
range_sink tally_sink(pass_tally *tally);

// header was decoded from first, the header file's first bytes. A header
// file of other than options.header_file_length bytes (when not 0) is
// refused first, with one line; then prints the "==> need crc32" line and
// the lines of the failing check. Returns verdict_accepted when both checks
// pass, verdict_short_read when the signature file is too short for its
// sign_info or signature, verdict_refused when a check fails.
verdict check_checksum_and_signature(const image_pieces &pieces, const image_header &header,
                                     first_block first, const verify_options &options);
