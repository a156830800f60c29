// The one pass over real files: what each range covers, and how a piece
// that ends early, fails to read or changes size ends its range.
#include <image_format/block_reader.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <image_format/checksum.h>

#include "image_checks.h"
#include "open_piece.h"

namespace
{

using bytes = std::vector<unsigned char>;

// A plain CRC-32, one bit at a time, to hold the program's result against. It neither sets a start
// value nor inverts the end, so the result for one piece can be passed in as the start of the
// next.
uint32_t crc_by_bits(const bytes &data, uint32_t crc)
{
	for (unsigned char b : data) {
		crc ^= b;
		// The mask is all ones when the low bit is set and zero otherwise: from 1 a step gives
		// 0xEDB88320, from 2 it gives just 1.
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
	}
	return crc;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run and a failure can be repeated.
bytes random_bytes(size_t n, uint32_t seed)
{
	std::mt19937 gen(seed);
	bytes v(n);
	for (auto &b : v)
		b = static_cast<unsigned char>(gen());
	return v;
}

// The bytes from one offset up to, but not including, the other. Nothing is checked: from must not
// exceed to, nor to the size.
bytes slice(const bytes &v, size_t from, size_t to)
{
	return bytes(v.begin() + long(from), v.begin() + long(to));
}

bytes joined(const bytes &a, const bytes &b)
{
	bytes v = a;
	v.insert(v.end(), b.begin(), b.end());
	return v;
}

// A descriptor on an unlinked temporary file holding data, at offset 0.
owned_fd temp_file(const bytes &data)
{
	std::string path = testing::TempDir() + "flashvet-pass-XXXXXX";
	owned_fd fd(mkstemp(path.data()));
	// The name goes at once while the descriptor keeps the file alive, so closing it is all the
	// clean-up a test needs.
	unlink(path.c_str());
	EXPECT_EQ(write(fd.get(), data.data(), data.size()), ssize_t(data.size()));
	// Writing left the offset at the end; a reader starting there would find no data.
	lseek(fd.get(), 0, SEEK_SET);
	return fd;
}

// The digest of the whole text in one call, to compare with the one the pass builds up piece by
// piece.
bytes sha256(const bytes &data)
{
	bytes out(32);
	unsigned int n = 0;
	EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
	return out;
}

// One run of the pass as the checksum stage makes it: the first block read
// from the header file, then the three ranges into the checks' sink.
struct pass_run {
	int result;
	// The running value as the pass leaves it, without a final inversion, comparable with
	// crc_by_bits.
	uint32_t crc;
	bytes digest; // empty when no digest could be taken
	bytes sign_bytes;
	std::string err;
};

// The header descriptor must stand at offset 0, since its first block is read here from wherever
// it stands. The plan is taken as given and need not match the files, which is how the failing
// cases are made.
pass_run run_pass(int header, int partition, int sign, read_plan plan)
{
	bytes block(read_block_size);
	pass_tally pass;
	digest_context context(EVP_MD_CTX_new());
	// The tally holds a plain pointer, so the context lives in this function until the digest is
	// taken, and it is initialised before any bytes arrive.
	pass.digest.context = context.get();
	EXPECT_EQ(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr), 1);
	testing::internal::CaptureStderr();
	ssize_t first = read_block(header, block.data(), read_block_size);
	EXPECT_GE(first, 0);
	pass_run run;
	// The block already read is handed over with its length, so the pass starts with those bytes
	// and needs the header file only for what lies beyond them.
	run.result = run_image_pass({header, partition, sign}, plan, {block.data(), size_t(first)},
	                            tally_sink(&pass));
	run.err = testing::internal::GetCapturedStderr();
	run.crc = pass.crc;
	// A digest is finished only when no update failed; otherwise the empty vector is returned,
	// which equals no real digest.
	if (!pass.digest.update_failed) {
		run.digest.resize(32);
		unsigned int n = 0;
		EVP_DigestFinal_ex(context.get(), run.digest.data(), &n);
	}
	// Only the bytes the tally counted are copied, because a short signature leaves the rest of
	// its buffer unused.
	run.sign_bytes = bytes(pass.sign_bytes, pass.sign_bytes + pass.sign_bytes_kept);
	return run;
}

// Expected for a file that holds more than planned as well as for one that holds less, whatever
// the words say.
const char too_short[] = "File too short while required CRC length too long\n";
const char read_failed[] = "File read failed while computing CRC\n";

} // namespace

TEST(ReadBlock, TakesOneBlockOrWhatTheFileHolds)
{
	// Sizes at and around the edges: nothing, one byte short of a 144-byte header, and one byte
	// either side of 65536.
	for (size_t n : {0, 143, 144, 65535, 65536, 65537, 3 * 65536}) {
		bytes data = random_bytes(n, uint32_t(n));
		owned_fd f = temp_file(data);
		bytes block(read_block_size);
		ssize_t got = read_block(f.get(), block.data(), read_block_size);
		size_t want = std::min<size_t>(n, read_block_size);
		ASSERT_EQ(got, ssize_t(want)) << n;
		// Only the bytes reported as read are compared; the rest of the block has no promised
		// content.
		EXPECT_EQ(slice(block, 0, want), slice(data, 0, want)) << n;
	}
	bytes block(read_block_size);
	// A bad descriptor gives -1, distinct from the 0 of an empty file.
	EXPECT_EQ(read_block(-1, block.data(), read_block_size), -1);
}

// A device or a slow writer hands over a block in parts; the reader gathers
// them, stops at the size asked for and ends early only at the end of data.
TEST(ReadBlock, GathersBytesThatArriveInParts)
{
	bytes data = random_bytes(300, 8);
	int ends[2];
	ASSERT_EQ(pipe(ends), 0);
	pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0) {
		close(ends[0]);
		for (size_t at = 0; at < data.size(); at += 100) {
			if (write(ends[1], data.data() + at, 100) != 100)
				_exit(1);
			// The pause lets the reader catch up, so the parts tend to arrive one by one rather
			// than together.
			usleep(20000);
		}
		// Leaves without running the exit handlers or flushing the buffers copied from the test
		// program.
		_exit(0);
	}
	// The parent's copy of the writing end must go: while it is open the pipe has no end, and the
	// second read below would wait for ever.
	close(ends[1]);
	owned_fd reader(ends[0]);
	bytes block(read_block_size);
	// 250 bytes take two parts of 100 and half of the third; the 50 left over must still be there
	// for the next call.
	EXPECT_EQ(read_block(reader.get(), block.data(), 250), 250);
	EXPECT_EQ(slice(block, 0, 250), slice(data, 0, 250));
	EXPECT_EQ(read_block(reader.get(), block.data(), read_block_size), 50);
	EXPECT_EQ(slice(block, 0, 50), slice(data, 250, 300));
	int status = 0;
	// Collects the child and makes sure its writes succeeded, so a short read cannot be the
	// writer's doing.
	ASSERT_EQ(waitpid(writer, &status, 0), writer);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PlanReads, SplitsTheImageOrRefusesLengthsThatCannotDescribeIt)
{
	// The partition gets what the header file leaves of the image: 200000 - 70000 is 130000, and
	// the signature size plays no part. The size 2^32 + 200 would look like a fitting 200 if it
	// were cut to 32 bits.
	struct {
		uint32_t image_length;
		int64_t header_size, sign_size;
		plan_result result;
		uint32_t partition_length;
	} cases[] = {
	    {1000, 1000, 272, plan_ok, 0},
	    {200000, 70000, 0, plan_ok, 130000},
	    {0xFFFFFFFF, 144, 16, plan_ok, 0xFFFFFFFF - 144},
	    {999, 1000, 272, plan_image_too_short, 0},
	    {0, 144, 272, plan_image_too_short, 0},
	    {0xFFFFFFFF, INT32_MAX, INT32_MAX, plan_ok, 0xFFFFFFFF - uint32_t(INT32_MAX)},
	    {1000, int64_t(INT32_MAX) + 1, 272, plan_length_unknown, 0},
	    {1000, 1000, int64_t(INT32_MAX) + 1, plan_length_unknown, 0},
	    {1000, (int64_t(1) << 32) + 200, 272, plan_length_unknown, 0},
	    {1000, -1, 272, plan_length_unknown, 0},
	    {1000, 1000, -1, plan_length_unknown, 0},
	};
	for (auto c : cases) {
		// The sevens show whether a refused call touched the plan: the header length must still be
		// 7 then.
		read_plan plan = {7, 7, 7};
		ASSERT_EQ(plan_reads(c.image_length, c.header_size, c.sign_size, &plan), c.result)
		    << c.image_length << " " << c.header_size << " " << c.sign_size;
		if (c.result != plan_ok) {
			EXPECT_EQ(plan.header_file_length, 7u);
			continue;
		}
		EXPECT_EQ(plan.header_file_length, uint64_t(c.header_size));
		EXPECT_EQ(plan.partition_length, c.partition_length);
		EXPECT_EQ(plan.sign_file_length, uint64_t(c.sign_size));
	}
}

TEST(ImagePass, CoversEachRangeOnceAcrossBlocks)
{
	// Longer than 65536 bytes, so the signature too crosses a block edge, and far more than the
	// part kept for checking.
	bytes sign = random_bytes(16 + 256 + 70000, 9);
	// The image is split after header_length bytes between the two files, and partition_extra
	// bytes follow its end in the partition. The header length 65548 leaves exactly 65536 bytes
	// once the first 12 are skipped.
	struct {
		size_t header_length, image_length, partition_extra;
	} cases[] = {
	    {144, 144, 0},          {144, 145, 10},
	    {65536, 65536, 0},      {65537, 65537, 0},
	    {70000, 200000, 65536}, {3 * 65536 + 5, 3 * 65536 + 5, 0},
	    {200, 4 * 65536, 1},    {65548, 65548 + 65536, 0},
	};
	for (auto c : cases) {
		bytes image = random_bytes(c.image_length, uint32_t(c.image_length));
		owned_fd header = temp_file(slice(image, 0, c.header_length));
		// The extra bytes stand for the rest of a partition larger than the image; if any were
		// read in, both sums below would differ.
		owned_fd partition = temp_file(joined(slice(image, c.header_length, c.image_length),
		                                      random_bytes(c.partition_extra, 1)));
		owned_fd sign_file = temp_file(sign);
		read_plan plan = {uint32_t(c.header_length),
		                  uint32_t(c.image_length - c.header_length),
		                  uint32_t(sign.size())};
		pass_run run = run_pass(header.get(), partition.get(), sign_file.get(), plan);
		// Both sums start at offset 12, so a 144-byte image counts for 132 bytes.
		bytes signed_bytes = slice(image, 12, c.image_length);
		EXPECT_EQ(run.result, 0) << c.header_length << "+" << c.image_length;
		EXPECT_EQ(run.err, "");
		// The checksum runs on from the image into the signature file, while the digest below
		// stops at the end of the image.
		EXPECT_EQ(run.crc, crc_by_bits(sign, crc_by_bits(signed_bytes, 0xFFFFFFFF)));
		EXPECT_EQ(run.digest, sha256(signed_bytes));
		EXPECT_EQ(run.sign_bytes, slice(sign, 0, sign_capture_size));
	}
}

// What any sink sees: each range in order, its bytes contiguous from its
// first offset (12 in the header file, 0 elsewhere), nothing handed twice.
TEST(ImagePass, HandsEachRangeToTheSinkInOrder)
{
	// Notes what a sink is given. For each range, next is the offset at which its following bytes
	// must start, so a gap, a repeat or a step back clears in_order.
	struct recording {
		std::vector<image_range> order;
		bytes seen[3];
		uint64_t next[3] = {12, 0, 0};
		bool in_order = true;
		int failures = 0;
	};
	// The lambdas capture nothing and so convert to plain function pointers; their state comes
	// through context, set afresh for each split.
	range_sink sink = {
	    nullptr,
	    [](void *context, image_range range, const unsigned char *p, size_t n, uint64_t at) {
		    recording *r = static_cast<recording *>(context);
		    // A range is noted only when it differs from the one before. Several blocks of one
		    // range give one entry, while a return to an earlier range would add another.
		    if (r->order.empty() || r->order.back() != range)
			    r->order.push_back(range);
		    // An empty piece counts as a fault too, which is why the range with nothing in it must
		    // not be handed over at all.
		    r->in_order = r->in_order && at == r->next[range] && n > 0;
		    r->next[range] = at + n;
		    r->seen[range].insert(r->seen[range].end(), p, p + n);
	    },
	    [](void *context, image_range) { static_cast<recording *>(context)->failures++; },
	};
	bytes image = random_bytes(3 * 65536 + 17, 10);
	bytes sign = random_bytes(65536 + 3, 11);
	// The splits put the border inside the first block, on its edge, one byte past it, and at the
	// end of the image.
	for (size_t split : {size_t(144), size_t(65536), size_t(65537), image.size()}) {
		recording r;
		sink.context = &r;
		owned_fd header = temp_file(slice(image, 0, split));
		owned_fd partition = temp_file(slice(image, split, image.size()));
		owned_fd sign_file = temp_file(sign);
		bytes block(read_block_size);
		ssize_t first = read_block(header.get(), block.data(), read_block_size);
		ASSERT_GE(first, 0);
		read_plan plan = {uint32_t(split), uint32_t(image.size() - split),
		                  uint32_t(sign.size())};
		EXPECT_EQ(run_image_pass({header.get(), partition.get(), sign_file.get()}, plan,
		                         {block.data(), size_t(first)}, sink),
		          0)
		    << split;
		std::vector<image_range> want = {header_range, partition_range, sign_range};
		// With the whole image in the header file the partition has no bytes, and the sink must
		// not hear of it.
		if (split == image.size())
			want = {header_range, sign_range};
		EXPECT_EQ(r.order, want) << split;
		EXPECT_TRUE(r.in_order) << split;
		EXPECT_EQ(r.failures, 0) << split;
		EXPECT_EQ(r.seen[header_range], slice(image, 12, split)) << split;
		EXPECT_EQ(r.seen[partition_range], slice(image, split, image.size())) << split;
		EXPECT_EQ(r.seen[sign_range], sign) << split;
	}
}

TEST(ImagePass, ShortSignatureFileIsKeptWhole)
{
	bytes image = random_bytes(1000, 2);
	bytes sign = random_bytes(15, 3);
	owned_fd header = temp_file(image), partition = temp_file({}), sign_file = temp_file(sign);
	// The header file is the whole image, so the plan gives the partition 0 bytes and the
	// signature its full 15.
	pass_run run = run_pass(header.get(), partition.get(), sign_file.get(), {1000, 0, 15});
	EXPECT_EQ(run.result, 0);
	EXPECT_EQ(run.sign_bytes, sign);
}

// A range that fails prints its line and hands the stand-in value 1 to the
// next range: the final value is the rest continued from 1.
TEST(ImagePass, PiecesThatDoNotHoldThePlannedBytesFailTheirRange)
{
	bytes image = random_bytes(200000, 4);
	bytes sign = random_bytes(300, 5);
	const uint32_t split = 70000;
	bytes head = slice(image, 0, split);
	bytes rest = slice(image, split, image.size());
	// What is left when the partition fails: the signature's bytes continued from 1, with nothing
	// of the header in it.
	uint32_t after_partition = crc_by_bits(sign, 1);
	// Each plan disagrees with one file, and crc follows from which one. A failed header file
	// leaves the partition and signature continued from 1; a failed signature, being last, leaves
	// 1 itself. In the case planned at 999 the first block alone brings 1000 bytes, one too many.
	struct {
		const char *what;
		bytes header, partition, sign;
		read_plan plan;
		uint32_t crc;
	} cases[] = {
	    {"header file shorter than measured",
	     slice(head, 0, split - 1),
	     rest,
	     sign,
	     {split, uint32_t(rest.size()), 300},
	     crc_by_bits(sign, crc_by_bits(rest, 1))},
	    {"header file grown past its measure",
	     joined(head, {1}),
	     rest,
	     sign,
	     {split, uint32_t(rest.size()), 300},
	     crc_by_bits(sign, crc_by_bits(rest, 1))},
	    {"header file shrunk below its first block",
	     slice(head, 0, 1000),
	     rest,
	     sign,
	     {999, uint32_t(rest.size()), 300},
	     crc_by_bits(sign, crc_by_bits(rest, 1))},
	    {"partition ends early",
	     head,
	     slice(rest, 0, rest.size() - 1),
	     sign,
	     {split, uint32_t(rest.size()), 300},
	     after_partition},
	    {"signature file shorter than measured",
	     head,
	     rest,
	     slice(sign, 0, 299),
	     {split, uint32_t(rest.size()), 300},
	     1},
	    {"signature file grown past its measure",
	     head,
	     rest,
	     joined(sign, {0}),
	     {split, uint32_t(rest.size()), 300},
	     1},
	};
	for (auto &c : cases) {
		owned_fd header = temp_file(c.header), partition = temp_file(c.partition),
		         sign_file = temp_file(c.sign);
		pass_run run = run_pass(header.get(), partition.get(), sign_file.get(), c.plan);
		// One failed range fails the pass, yet the ranges after it are still read, as the checksum
		// compared below shows.
		EXPECT_EQ(run.result, -1) << c.what;
		// Exactly one line: the ranges after the failed one have nothing to report.
		EXPECT_EQ(run.err, too_short) << c.what;
		EXPECT_EQ(run.crc, c.crc) << c.what;
	}
}

TEST(ImagePass, ReadErrorsFailInsteadOfLooping)
{
	bytes image = random_bytes(1000, 6);
	owned_fd header = temp_file(slice(image, 0, 500)), whole = temp_file(image),
	         sign_file = temp_file(random_bytes(300, 7));
	// Reading a process's own memory at offset 0 fails with EIO; a
	// directory opens but every read of it fails.
	owned_fd mem(open("/proc/self/mem", O_RDONLY));
	owned_fd dir(open(testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY));
	ASSERT_GE(mem.get(), 0);
	ASSERT_GE(dir.get(), 0);
	// Three ways for a read to fail: memory that is not mapped, a directory, and no open file at
	// all.
	for (int partition : {mem.get(), dir.get(), -1}) {
		// Each run moves the shared header file's offset, and run_pass reads its first block from
		// where that stands.
		lseek(header.get(), 0, SEEK_SET);
		pass_run run = run_pass(header.get(), partition, sign_file.get(), {500, 500, 300});
		EXPECT_EQ(run.result, -1) << partition;
		EXPECT_EQ(run.err, read_failed) << partition;
	}
	// An empty partition range positions the partition but never reads it.
	pass_run run = run_pass(whole.get(), mem.get(), sign_file.get(), {1000, 0, 300});
	// The unreadable file does no harm here, since the header file holds all 1000 bytes and
	// nothing is asked of the partition.
	EXPECT_EQ(run.result, 0);
	EXPECT_EQ(run.err, "");
}
