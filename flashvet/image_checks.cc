#include "image_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <image_format/checksum.h>

namespace
{

int64_t piece_size(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

void take_bytes(void *context, image_range range, const unsigned char *bytes, size_t n, uint64_t at)
{
	pass_tally *tally = static_cast<pass_tally *>(context);
	tally->crc = crc32_update(bytes, n, tally->crc);
	if (range == sign_range) {
		// The signature file is checksummed whole and never digested.
		if (at < sign_capture_size) {
			size_t keep = size_t(std::min<uint64_t>(n, sign_capture_size - at));
			memcpy(tally->sign_bytes + at, bytes, keep);
			tally->sign_bytes_kept = size_t(at) + keep;
		}
		return;
	}
	signed_digest &d = tally->digest;
	if (!d.context || d.init_failed || d.update_failed)
		return;
	if (EVP_DigestUpdate(d.context, bytes, n) != 1)
		d.update_failed = true;
}

// Any failed range fails the stage: its stand-in value 1 must never be
// able to meet a crafted header crc.
void range_failed(void *context, image_range)
{
	static_cast<pass_tally *>(context)->crc = 1;
}

// The format signs no split between header file and partition: the same
// signed bytes pass whether the partition holds them or the header file.
// Pinning the length keeps the verdict on the partition that was named.
verdict check_header_file_length(int64_t size, uint32_t pinned)
{
	if (pinned == 0 || size == int64_t(pinned))
		return verdict_accepted;
	fprintf(stderr, "Header file length %lld is invalid, expected %lu\n", (long long)size,
	        (unsigned long)pinned);
	return verdict_refused;
}

// Plans the ranges from the header file's measured size and runs the pass
// into *tally. Returns 0 when every range was read as planned.
int read_image(const image_pieces &pieces, uint32_t image_length, int64_t header_file_size,
               first_block first, pass_tally *tally)
{
	read_plan plan = {};
	switch (plan_reads(image_length, header_file_size, piece_size(pieces.sign_fd), &plan)) {
	case plan_length_unknown:
		fputs("File length unknown while computing CRC\n", stderr);
		return -1;
	case plan_image_too_short:
		// Refused before any range is read: no wrapped length is read.
		return -1;
	case plan_ok:
		break;
	}
	tally->digest.reaches_partition = plan.partition_length > 0;
	return run_image_pass(pieces, plan, first, tally_sink(tally));
}

verdict check_crc(uint32_t need, const pass_tally &tally, int read_failed)
{
	// Two spaces before "exact": scripts match the line as it stands.
	printf("==> need crc32 %lu  exact crc32 %lu\n", (unsigned long)need,
	       (unsigned long)tally.crc);
	if (read_failed || tally.crc != need) {
		fputs("Image checksum is invalid\n", stderr);
		return verdict_refused;
	}
	return verdict_accepted;
}

// The sign_info and the signature, from the bytes the checksum covered.
verdict take_signature(const pass_tally &tally, uint32_t *signature_length)
{
	sign_info info;
	if (decode_sign_info(tally.sign_bytes, tally.sign_bytes_kept, &info) != 0)
		return verdict_short_read;
	if (info.signature_length > max_signature_length) {
		fputs("sign_info len is invalid\n", stderr);
		return verdict_refused;
	}
	if (tally.sign_bytes_kept < sign_info_size + info.signature_length)
		return verdict_short_read;
	*signature_length = info.signature_length;
	return verdict_accepted;
}

} // namespace

range_sink tally_sink(pass_tally *tally)
{
	return {tally, take_bytes, range_failed};
}

verdict check_checksum_and_signature(const image_pieces &pieces, const image_header &header,
                                     first_block first, const verify_options &options)
{
	// Measured once: the length checked is the length the plan reads.
	int64_t header_file_size = piece_size(pieces.header_fd);
	verdict result = check_header_file_length(header_file_size, options.header_file_length);
	if (result != verdict_accepted)
		return result;
	pass_tally tally;
	digest_context context(EVP_MD_CTX_new());
	tally.digest.context = context.get();
	tally.digest.init_failed =
	    context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1;
	int read_failed = read_image(pieces, header.image_length, header_file_size, first, &tally);
	result = check_crc(header.crc, tally, read_failed);
	if (result != verdict_accepted)
		return result;
	uint32_t signature_length = 0;
	result = take_signature(tally, &signature_length);
	if (result != verdict_accepted)
		return result;
	bool use_second_key = header.image_type == second_key_image_type;
	if (verify_signature(tally.digest, tally.sign_bytes + sign_info_size, signature_length,
	                     options.key_dir, use_second_key) != 0) {
		fputs("Image verify failed, not formal image\n", stderr);
		return verdict_refused;
	}
	return verdict_accepted;
}
