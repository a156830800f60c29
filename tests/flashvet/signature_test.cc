// verify_signature on real keys, over digests made the way the pass makes
// them, including the digest failures a run of the program cannot reach.
#include "signature.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "byte_pattern.h"
#include "work_folder.h"

namespace
{

struct file_closer {
	void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;
using testdata::bytes;
using testdata::pattern;

class Signature : public WorkFolder
{
      protected:
	void SetUp() override
	{
		WorkFolder::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_EQ(mkdir("unit-keys", 0755), 0);
		key.reset(EVP_RSA_gen(2048));
		ASSERT_TRUE(key);
		file_ptr pub(fopen("unit-keys/public.pem", "w"));
		ASSERT_EQ(PEM_write_PUBKEY(pub.get(), key.get()), 1);
	}

	// The signature over data, made with the test's private key.
	bytes sign(const bytes &data)
	{
		digest_context ctx(EVP_MD_CTX_new());
		size_t n = 0;
		EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()),
		          1);
		EXPECT_EQ(EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()), 1);
		EXPECT_EQ(EVP_DigestSignFinal(ctx.get(), nullptr, &n), 1);
		bytes sig(n);
		EXPECT_EQ(EVP_DigestSignFinal(ctx.get(), sig.data(), &n), 1);
		sig.resize(n);
		return sig;
	}

	// A SHA-256 context over data, fed in 64 KiB blocks as the pass does.
	static digest_context digest_of(const bytes &data)
	{
		digest_context ctx(EVP_MD_CTX_new());
		EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr), 1);
		for (size_t at = 0; at < data.size(); at += 65536)
			EXPECT_EQ(EVP_DigestUpdate(ctx.get(), data.data() + at,
			                           std::min<size_t>(65536, data.size() - at)),
			          1);
		return ctx;
	}

	// Runs the check; returns its result, its standard error in *err.
	static int verify(const signed_digest &digest, const bytes &sig, std::string *err)
	{
		testing::internal::CaptureStderr();
		int result =
		    verify_signature(digest, sig.data(), uint32_t(sig.size()), "unit-keys", false);
		*err = testing::internal::GetCapturedStderr();
		return result;
	}

	pkey_envelope key;
};

} // namespace

TEST_F(Signature, VerifiesTheDigestedBytesAndNoOthers)
{
	bytes data = pattern(3 * 65536 + 99);
	bytes sig = sign(data);
	for (bool reaches_partition : {true, false}) {
		std::string shown = reaches_partition ? "start to read mtd\n" : "";
		digest_context ctx = digest_of(data);
		std::string err;
		EXPECT_EQ(verify({ctx.get(), false, false, reaches_partition}, sig, &err), 0);
		EXPECT_EQ(err, shown);

		// One byte more than was signed no longer verifies.
		bytes longer = data;
		longer.push_back(0);
		ctx = digest_of(longer);
		EXPECT_EQ(verify({ctx.get(), false, false, reaches_partition}, sig, &err), 1);
		EXPECT_EQ(err, shown + "error EVP_VerifyFinal\n");
	}
}

TEST_F(Signature, DigestFailuresEndTheCheck)
{
	bytes data = pattern(1000);
	bytes sig = sign(data);
	digest_context ctx = digest_of(data);
	struct {
		signed_digest digest;
		const char *err;
	} cases[] = {
	    // No context: no line of its own, and no key is read.
	    {{nullptr, false, false, true}, ""},
	    {{ctx.get(), true, false, true}, "error EVP_VerfyInit_ex\n"},
	    {{ctx.get(), false, true, true}, "start to read mtd\nerror EVP_VerifyUpdate\n"},
	    {{ctx.get(), false, true, false}, "error EVP_VerifyUpdate\n"},
	};
	for (auto &c : cases) {
		std::string err;
		EXPECT_EQ(verify(c.digest, sig, &err), 1) << c.err;
		EXPECT_EQ(err, c.err);
	}
}

TEST_F(Signature, MissingKeyFileEndsBeforeTheVerdict)
{
	ASSERT_EQ(rename("unit-keys/public.pem", "unit-keys/elsewhere.pem"), 0);
	bytes data = pattern(300);
	digest_context ctx = digest_of(data);
	std::string err;
	EXPECT_EQ(verify({ctx.get(), false, false, true}, sign(data), &err), 1);
	EXPECT_EQ(err, "error fopen public key \n");
}

// A key folder whose key path has PATH_MAX bytes or more is one the kernel
// would not open: the same line, from either key.
TEST_F(Signature, KeyPathTooLongForTheKernelEndsBeforeTheVerdict)
{
	bytes data = pattern(300);
	bytes sig = sign(data);
	for (bool use_second_key : {false, true}) {
		std::string key_dir(PATH_MAX, 'k');
		digest_context ctx = digest_of(data);
		testing::internal::CaptureStderr();
		int result =
		    verify_signature({ctx.get(), false, false, false}, sig.data(),
		                     uint32_t(sig.size()), key_dir.c_str(), use_second_key);
		EXPECT_EQ(result, 1);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "error fopen public key \n");
	}
}
