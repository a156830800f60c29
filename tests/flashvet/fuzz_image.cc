// libFuzzer target: header decoding, range planning and the one pass with
// its checksum and signature stages, from arbitrary bytes.
//
// Input: sizes for the planner (two little-endian 64-bit values), the
// lengths of the header and signature pieces (two 16-bit values), then the
// header piece, the signature piece and, in the rest, the partition. The
// pieces become memory files. Oracle: no crash; a plan never reaches past
// a piece or wraps; the pass covers exactly the planned bytes; and since no
// input is signed by the key the target makes, nothing ever verifies.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <image_format/block_reader.h>
#include <image_format/checksum.h>
#include <image_format/header.h>

#include "image_checks.h"
#include "open_piece.h"

extern const char flashvet_key_dir[] = FLASHVET_FUZZ_KEY_DIR;
extern const char flashvet_model_file[] = "/nonexistent/model";

namespace
{

using bytes = std::vector<unsigned char>;

void require(bool holds)
{
	if (!holds)
		__builtin_trap();
}

uint64_t le(const uint8_t *p, int n)
{
	uint64_t v = 0;
	for (int i = n - 1; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

// A memory file holding n bytes of p, at offset 0.
owned_fd memory_file(const uint8_t *p, size_t n)
{
	owned_fd fd(memfd_create("piece", MFD_CLOEXEC));
	require(fd.get() >= 0 && write(fd.get(), p, n) == ssize_t(n) &&
	        lseek(fd.get(), 0, SEEK_SET) == 0);
	return fd;
}

void check_plan(uint32_t image_length, int64_t header_size, int64_t sign_size)
{
	read_plan plan = {};
	plan_result r = plan_reads(image_length, header_size, sign_size, &plan);
	bool sizes_fit = header_size >= 0 && header_size <= INT32_MAX && sign_size >= 0 &&
	                 sign_size <= INT32_MAX;
	if (!sizes_fit) {
		require(r == plan_length_unknown);
		return;
	}
	if (uint64_t(header_size) > image_length) {
		require(r == plan_image_too_short);
		return;
	}
	require(r == plan_ok);
	require(plan.header_file_length == uint64_t(header_size));
	require(plan.sign_file_length == uint64_t(sign_size));
	require(uint64_t(plan.header_file_length) + plan.partition_length == image_length);
}

// The pass over the pieces, against CRC and SHA-256 computed here from the
// planned slices of the input.
void check_pass(const uint8_t *header, size_t header_length, const uint8_t *sign,
                size_t sign_length, const uint8_t *partition, size_t partition_length)
{
	owned_fd h = memory_file(header, header_length), s = memory_file(sign, sign_length),
	         m = memory_file(partition, partition_length);
	bytes block(read_block_size);
	ssize_t first = read_block(h.get(), block.data(), read_block_size);
	require(first == ssize_t(std::min(header_length, read_block_size)));
	image_header decoded;
	if (decode_image_header(block.data(), size_t(first), &decoded) != 0)
		return;
	read_plan plan = {};
	if (plan_reads(decoded.image_length, int64_t(header_length), int64_t(sign_length), &plan) !=
	    plan_ok)
		return;
	pass_tally pass;
	std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
	require(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1);
	pass.digest.context = ctx.get();
	int failed = run_image_pass({h.get(), m.get(), s.get()}, plan,
	                            {block.data(), size_t(first)}, tally_sink(&pass));
	require(failed == (plan.partition_length > partition_length ? -1 : 0));
	if (failed)
		return;
	bytes covered(header + 12, header + header_length);
	covered.insert(covered.end(), partition, partition + plan.partition_length);
	uint32_t crc = crc32_update_bytewise(covered.data(), covered.size(), 0xFFFFFFFF);
	require(pass.crc == crc32_update_bytewise(sign, sign_length, crc));
	unsigned char want[32], got[32];
	unsigned int n = 0;
	require(EVP_Digest(covered.data(), covered.size(), want, &n, EVP_sha256(), nullptr) == 1);
	require(EVP_DigestFinal_ex(ctx.get(), got, &n) == 1 && memcmp(want, got, 32) == 0);
	size_t kept = std::min(sign_length, sign_capture_size);
	require(pass.sign_bytes_kept == kept && memcmp(pass.sign_bytes, sign, kept) == 0);
}

void check_never_verifies(const uint8_t *header, size_t header_length, const uint8_t *sign,
                          size_t sign_length, const uint8_t *partition, size_t partition_length)
{
	owned_fd h = memory_file(header, header_length), s = memory_file(sign, sign_length),
	         m = memory_file(partition, partition_length);
	bytes block(read_block_size);
	ssize_t first = read_block(h.get(), block.data(), read_block_size);
	image_header decoded;
	if (first < 0 || decode_image_header(block.data(), size_t(first), &decoded) != 0)
		return;
	verify_options options = {flashvet_key_dir, nullptr, 0};
	require(check_checksum_and_signature({h.get(), m.get(), s.get()}, decoded,
	                                     {block.data(), size_t(first)}, options) != 0);
}

void write_key(EVP_PKEY *key, const char *name)
{
	std::string path = std::string(flashvet_key_dir) + "/" + name;
	FILE *f = fopen(path.c_str(), "w");
	require(f && PEM_write_PUBKEY(f, key) == 1);
	fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	std::filesystem::create_directories(flashvet_key_dir);
	EVP_PKEY *key = EVP_RSA_gen(2048);
	require(key != nullptr);
	write_key(key, "public.pem");
	write_key(key, "public_ssh.pem");
	EVP_PKEY_free(key);
	// The verifier's lines would drown libFuzzer's, which keeps its own
	// handle on the real standard error (as do the sanitizers).
	stdout = fopen("/dev/null", "w");
	stderr = fopen("/dev/null", "w");
	require(stdout && stderr);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 20)
		return 0;
	int64_t planned_header = int64_t(le(data, 8));
	int64_t planned_sign = int64_t(le(data + 8, 8));
	size_t rest = size - 20;
	size_t header_length = std::min<size_t>(le(data + 16, 2), rest);
	size_t sign_length = std::min<size_t>(le(data + 18, 2), rest - header_length);
	const uint8_t *header = data + 20;
	const uint8_t *sign = header + header_length;
	const uint8_t *partition = sign + sign_length;
	size_t partition_length = rest - header_length - sign_length;

	uint32_t image_length = header_length >= 8 ? uint32_t(le(header + 4, 4)) : 0;
	check_plan(image_length, planned_header, planned_sign);
	check_pass(header, header_length, sign, sign_length, partition, partition_length);
	check_never_verifies(header, header_length, sign, sign_length, partition, partition_length);
	return 0;
}
