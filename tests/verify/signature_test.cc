// verify_signature on real keys and files, including the read failures that
// a run of the program cannot reach once the checksum has passed.
#include "signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct file_closer {
	void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// i * 7 alone repeats every 256 bytes; adding i / 251 shifts it, so byte 256 is 1 and byte 65536
// is 5 where byte 0 is 0. Bytes taken from a wrong offset therefore change the digest.
std::vector<unsigned char> pattern(size_t n)
{
	std::vector<unsigned char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<unsigned char>(i * 7 + i / 251);
	return v;
}

class Signature : public testing::Test
{
      protected:
	void SetUp() override
	{
		// Each test runs in its own process (test discovery), so a
		// private working folder holds this process's "unit-keys".
		std::string dir = testing::TempDir() + "flashvet-sig-XXXXXX";
		ASSERT_NE(mkdtemp(dir.data()), nullptr);
		// Set only once mkdtemp has filled in the name, so TearDown never deletes a folder that
		// was not made.
		work = dir;
		ASSERT_EQ(chdir(dir.c_str()), 0);
		ASSERT_EQ(mkdir("unit-keys", 0755), 0);
		key.reset(EVP_RSA_gen(2048));
		ASSERT_TRUE(key);
		// Closing the handle at the end of SetUp flushes the PEM text before a test opens it.
		file_ptr pub(fopen("unit-keys/public.pem", "w"));
		ASSERT_EQ(PEM_write_PUBKEY(pub.get(), key.get()), 1);
	}

	void TearDown() override
	{
		// gtest runs TearDown even after a failed assertion in SetUp.
		if (work.empty())
			return;
		// Step out first: the folder to be removed is the current one.
		std::filesystem::current_path(testing::TempDir());
		std::filesystem::remove_all(work);
	}

	// The signature over bytes, made with the test's private key.
	std::vector<unsigned char> sign(const std::vector<unsigned char> &bytes)
	{
		std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
		                                                            EVP_MD_CTX_free);
		size_t n = 0;
		EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()),
		          1);
		EXPECT_EQ(EVP_DigestSignUpdate(ctx.get(), bytes.data(), bytes.size()), 1);
		// With a null buffer this only asks for the largest size; the second call writes the
		// signature and sets n to its true length.
		EXPECT_EQ(EVP_DigestSignFinal(ctx.get(), nullptr, &n), 1);
		std::vector<unsigned char> sig(n);
		EXPECT_EQ(EVP_DigestSignFinal(ctx.get(), sig.data(), &n), 1);
		sig.resize(n);
		return sig;
	}

	static file_ptr file_with(const std::vector<unsigned char> &bytes)
	{
		file_ptr f(tmpfile());
		fwrite(bytes.data(), 1, bytes.size(), f.get());
		// rewind also flushes, so read() on the bare descriptor, as used for the partition, sees
		// the bytes.
		rewind(f.get());
		return f;
	}

	// Runs the check; returns its result, its standard error in *err.
	int verify(FILE *header, int partition, uint32_t length,
	           const std::vector<unsigned char> &sig, std::string *err)
	{
		testing::internal::CaptureStderr();
		// The offset is fixed at 12: callers sign from byte 12 and pass a length without the first
		// 12 bytes.
		int result = verify_signature(header, partition, 12, length, sig.data(),
		                              uint32_t(sig.size()), false);
		*err = testing::internal::GetCapturedStderr();
		return result;
	}

	std::string work;
	pkey_envelope key;
};

} // namespace

TEST_F(Signature, VerifiesAcrossHeaderFileAndPartition)
{
	// The header gives 65556 - 12 = 65544 bytes, one full block and 8 more; the partition gives
	// 131151, two full blocks and 79. Both loops so cross a block boundary.
	auto image = pattern(3 * 65536 + 99);
	const size_t header_length = 65536 + 20;
	std::vector<unsigned char> head(image.begin(), image.begin() + header_length);
	std::vector<unsigned char> rest(image.begin() + header_length, image.end());
	std::vector<unsigned char> signed_bytes(image.begin() + 12, image.end());
	auto sig = sign(signed_bytes);
	file_ptr header = file_with(head);
	file_ptr partition = file_with(rest);
	std::string err;

	EXPECT_EQ(
	    verify(header.get(), fileno(partition.get()), uint32_t(signed_bytes.size()), sig, &err),
	    0);
	EXPECT_EQ(err, "start to read mtd\n");
	EXPECT_EQ(ftell(header.get()), 0);

	// One byte more than was signed: the same files no longer verify.
	EXPECT_EQ(verify(header.get(), fileno(partition.get()), uint32_t(signed_bytes.size()) + 1,
	                 sig, &err),
	          1);
	// The partition now owes 131152 bytes but holds 131151, so its last read returns 0 and counts
	// as an error.
	EXPECT_EQ(err, "start to read mtd\nerror read mtd\n");
}

TEST_F(Signature, ImageHeldInTheHeaderFileLeavesThePartitionUnread)
{
	auto image = pattern(5000);
	auto sig = sign(std::vector<unsigned char>(image.begin() + 12, image.end()));
	file_ptr header = file_with(image);
	// Any read of /proc/self/mem at offset 0 fails: a read would show.
	int mem = open("/proc/self/mem", O_RDONLY);
	ASSERT_GE(mem, 0);
	std::string err;
	EXPECT_EQ(verify(header.get(), mem, 5000 - 12, sig, &err), 0);
	// All 4988 bytes come from the header, so even the notice about the partition is not printed.
	EXPECT_EQ(err, "");
	close(mem);
}

TEST_F(Signature, ReadFailuresEndTheCheck)
{
	auto image = pattern(1000);
	auto sig = sign(std::vector<unsigned char>(image.begin() + 12, image.end()));
	file_ptr header = file_with(std::vector<unsigned char>(image.begin(), image.begin() + 500));
	file_ptr dir(fopen(".", "r"));
	int mem = open("/proc/self/mem", O_RDONLY);
	ASSERT_TRUE(dir);
	ASSERT_GE(mem, 0);
	// The directory opens but cannot be read. The 500-byte header supplies 488 of 988 bytes, which
	// leaves 500 to the partition: the first descriptor fails in read, -1 already in lseek, with
	// the same message.
	struct {
		FILE *header;
		int partition;
		const char *err;
	} cases[] = {
	    {dir.get(), mem, "error fread image\n"},
	    {header.get(), mem, "start to read mtd\nerror read mtd\n"},
	    {header.get(), -1, "start to read mtd\nerror read mtd\n"},
	};
	for (auto c : cases) {
		std::string err;
		EXPECT_EQ(verify(c.header, c.partition, 1000 - 12, sig, &err), 1);
		EXPECT_EQ(err, c.err);
	}
	close(mem);
}

TEST_F(Signature, MissingKeyFileEndsBeforeAnyRead)
{
	ASSERT_EQ(rename("unit-keys/public.pem", "unit-keys/elsewhere.pem"), 0);
	auto image = pattern(300);
	file_ptr header = file_with(image);
	std::string err;
	// The key is loaded before the header is read, so the bad descriptor and empty signature play
	// no part.
	EXPECT_EQ(verify(header.get(), -1, 300 - 12, {}, &err), 1);
	EXPECT_EQ(err, "error fopen public key \n");
}
