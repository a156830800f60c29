#include "image_checks.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "image_reader.h"
#include "signature.h"

namespace
{

int64_t piece_size(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

// Any failed range fails the stage: its stand-in value 1 must never be
// able to meet a crafted header crc.
int check_crc(int header_fd, int partition_fd, int sign_fd, const image_header &header,
              int64_t header_file_size, unsigned char *block, size_t first_length, read_plan *plan,
              image_pass *pass)
{
	int failed = -1;
	switch (plan_reads(header.image_length, header_file_size, piece_size(sign_fd), plan)) {
	case plan_length_unknown:
		fputs("File length unknown while computing CRC\n", stderr);
		break;
	case plan_image_too_short:
		// Refused before any range is read: no wrapped length is read.
		break;
	case plan_ok:
		failed = run_image_pass(header_fd, partition_fd, sign_fd, *plan, block,
		                        first_length, pass);
		break;
	}
	// Two spaces before "exact": scripts match the line as it stands.
	printf("==> need crc32 %lu  exact crc32 %lu\n", (unsigned long)header.crc,
	       (unsigned long)pass->crc);
	if (failed || pass->crc != header.crc) {
		fputs("Image checksum is invalid\n", stderr);
		return -EINVAL;
	}
	return 0;
}

// The sign_info and the signature, from the bytes the checksum covered.
int take_signature(const image_pass &pass, uint32_t *signature_length)
{
	if (pass.sign_bytes_kept < sign_info_size)
		return -EIO;
	sign_info info;
	decode_sign_info(pass.sign_bytes, &info);
	if (info.signature_length > max_signature_length) {
		fputs("sign_info len is invalid\n", stderr);
		return -EINVAL;
	}
	if (pass.sign_bytes_kept < sign_info_size + info.signature_length)
		return -EIO;
	*signature_length = info.signature_length;
	return 0;
}

// The format signs no split between header file and partition: the same
// signed bytes pass whether the partition holds them or the header file.
// Pinning the length keeps the verdict on the partition that was named.
int check_header_file_length(int64_t size, uint32_t pinned)
{
	if (pinned == 0 || size == int64_t(pinned))
		return 0;
	fprintf(stderr, "Header file length %lld is invalid, expected %lu\n", (long long)size,
	        (unsigned long)pinned);
	return -EINVAL;
}

} // namespace

int check_checksum_and_signature(int header_fd, int partition_fd, int sign_fd,
                                 const image_header &header, unsigned char *block,
                                 size_t first_length, const verify_options &options)
{
	// Measured once: the length checked is the length the plan reads.
	int64_t header_file_size = piece_size(header_fd);
	int result = check_header_file_length(header_file_size, options.header_file_length);
	if (result != 0)
		return result;
	image_pass pass;
	digest_context context(EVP_MD_CTX_new());
	pass.digest.context = context.get();
	pass.digest.init_failed =
	    context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1;
	read_plan plan = {};
	result = check_crc(header_fd, partition_fd, sign_fd, header, header_file_size, block,
	                   first_length, &plan, &pass);
	if (result != 0)
		return result;
	uint32_t signature_length = 0;
	result = take_signature(pass, &signature_length);
	if (result != 0)
		return result;
	pass.digest.reaches_partition = plan.partition_length > 0;
	bool use_second_key = header.image_type == second_key_image_type;
	if (verify_signature(pass.digest, pass.sign_bytes + sign_info_size, signature_length,
	                     options.key_dir, use_second_key) != 0) {
		fputs("Image verify failed, not formal image\n", stderr);
		return -EINVAL;
	}
	return 0;
}
