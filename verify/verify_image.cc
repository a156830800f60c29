#include "verify_image.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "checksum.h"
#include "flash_partition.h"
#include "image_header.h"
#include "signature.h"

namespace
{

// The pieces are left open for the process's end to close, as the run
// ends right after the verdict.
FILE *open_piece(const char *path)
{
	FILE *file = path ? fopen(path, "r") : nullptr;
	struct stat st;
	// A directory opens for reading on Linux, yet yields no bytes.
	if (file && (fstat(fileno(file), &st) != 0 || S_ISDIR(st.st_mode))) {
		fclose(file);
		file = nullptr;
	}
	if (!file)
		fprintf(stderr, "can not open \"%s\" for reading\n", shown_path(path));
	return file;
}

int read_header(FILE *file, image_header *header)
{
	unsigned char bytes[image_header_size];
	rewind(file);
	size_t got = fread(bytes, 1, sizeof bytes, file);
	if (decode_image_header(bytes, got, header) != 0)
		return -EIO;
	if (header->magic != image_magic) {
		fputs("Invalid image block\n", stderr);
		return -EINVAL;
	}
	return 0;
}

// The three ranges: header file from byte 12, the partition for the rest
// of image_length, the whole signature file. Returns 0 when each was read.
int crc_ranges(FILE *header_file, int partition, FILE *sign_file, uint32_t image_length,
               uint32_t header_length, uint32_t sign_length, uint32_t *crc)
{
	// image_length below the header file's length wraps to a count that
	// no partition holds, so that range fails.
	uint32_t partition_length = image_length - header_length;
	rewind(header_file);
	rewind(sign_file);
	int failed = crc_file_range(header_file, 12, header_length - 12, crc);
	failed |= crc_device_range(partition, 0, partition_length, crc);
	failed |= crc_file_range(sign_file, 0, sign_length, crc);
	return failed;
}

// Any failed range fails the stage: its stand-in value 1 must never be
// able to meet a crafted header crc.
int check_crc(FILE *header_file, int partition, FILE *sign_file, const image_header &header)
{
	int32_t header_length = file_length(header_file);
	int32_t sign_length = file_length(sign_file);
	uint32_t crc = 0xFFFFFFFF;
	int failed = -1;
	if (header_length < 0 || sign_length < 0)
		fputs("File length unknown while computing CRC\n", stderr);
	else
		failed = crc_ranges(header_file, partition, sign_file, header.image_length,
		                    uint32_t(header_length), uint32_t(sign_length), &crc);
	rewind(header_file);
	rewind(sign_file);
	printf("==> need crc32 %lu  exact crc32 %lu\n", (unsigned long)header.crc,
	       (unsigned long)crc);
	if (failed || crc != header.crc) {
		fputs("Image checksum is invalid\n", stderr);
		return -EINVAL;
	}
	return 0;
}

int read_signature(FILE *sign_file, unsigned char *signature, uint32_t *signature_length)
{
	unsigned char bytes[sign_info_size];
	if (fread(bytes, 1, sizeof bytes, sign_file) != sizeof bytes)
		return -EIO;
	sign_info info;
	decode_sign_info(bytes, &info);
	if (info.signature_length > max_signature_length) {
		fputs("sign_info len is invalid\n", stderr);
		return -EINVAL;
	}
	if (fread(signature, 1, info.signature_length, sign_file) != info.signature_length)
		return -EIO;
	rewind(sign_file);
	*signature_length = info.signature_length;
	return 0;
}

// Kept as the single seam between the driver and the signature check.
int check_signature(FILE *header, int partition, uint32_t offset, uint32_t length,
                    const unsigned char *signature, uint32_t signature_length, bool use_second_key)
{
	return verify_signature(header, partition, offset, length, signature, signature_length,
	                        use_second_key);
}

int check_image(FILE *header_file, int partition, FILE *sign_file)
{
	image_header header;
	int result = read_header(header_file, &header);
	if (result != 0)
		return result;
	if (check_device_model(header.model_id) != 0) {
		fputs("Model mismatch\n", stderr);
		return -EINVAL;
	}
	result = check_crc(header_file, partition, sign_file, header);
	if (result != 0)
		return result;
	bool use_second_key = header.image_type == second_key_image_type;
	static unsigned char signature[max_signature_length];
	uint32_t signature_length = 0;
	result = read_signature(sign_file, signature, &signature_length);
	if (result != 0)
		return result;
	if (check_signature(header_file, partition, 12, header.image_length - 12, signature,
	                    signature_length, use_second_key) != 0) {
		fputs("Image verify failed, not formal image\n", stderr);
		return -EINVAL;
	}
	return 0;
}

} // namespace

int verify_image(const char *header_path, const char *partition_path, const char *sign_path)
{
	FILE *header_file = open_piece(header_path);
	if (!header_file)
		return -ENOENT;
	int partition = open_flash_partition(partition_path);
	if (partition < 0) {
		fprintf(stderr, "can not open \"%s\" for reading\n", shown_path(partition_path));
		return -ENOENT;
	}
	FILE *sign_file = open_piece(sign_path);
	if (!sign_file)
		return -ENOENT;
	return check_image(header_file, partition, sign_file);
}
