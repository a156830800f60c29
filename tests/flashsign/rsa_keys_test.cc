// Keys from PEM files: RSA of at least 2048 bits only, and signatures that
// verify with the public half and with nothing else.
#include "rsa_keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace
{

// Lets a unique_ptr close a FILE. The pointer skips its deleter when it holds null, so a failed
// fopen never reaches fclose.
struct file_close {
	void operator()(FILE *f) const { fclose(f); }
};

// Keeps each test's key files in a folder of its own, removed afterwards, so the same short names
// can be used by every test.
class Keys : public testing::Test
{
      protected:
	void SetUp() override
	{
		std::string dir = testing::TempDir() + "flashsign-keys-XXXXXX";
		ASSERT_NE(mkdtemp(dir.data()), nullptr);
		work = dir;
	}
	void TearDown() override { std::filesystem::remove_all(work); }

	// Writes a fresh key pair of the given kind as name.pem and
	// name.pub.pem; returns false when it could not.
	bool make_pair(const std::string &name, EVP_PKEY *key)
	{
		// Both files close when the function returns, which writes out their buffered text before
		// a test reads the keys back.
		std::unique_ptr<FILE, file_close> priv(
		    fopen((work + "/" + name + ".pem").c_str(), "w"));
		std::unique_ptr<FILE, file_close> pub(
		    fopen((work + "/" + name + ".pub.pem").c_str(), "w"));
		// The tests for null come first and stop the chain, so a failed key generation or fopen
		// does not reach the PEM writers.
		bool ok = key && priv && pub &&
		          PEM_write_PrivateKey(priv.get(), key, nullptr, nullptr, 0, nullptr,
		                               nullptr) == 1 &&
		          PEM_write_PUBKEY(pub.get(), key) == 1;
		// The key is freed whether or not it was written: the caller hands it over and can pass a
		// fresh EVP_RSA_gen result directly. OpenSSL ignores a null here.
		EVP_PKEY_free(key);
		return ok;
	}

	std::string path(const std::string &name) const { return work + "/" + name; }

	std::string work;
};

// The bytes after the tenth are zero.
const unsigned char digest[digest_size] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

TEST_F(Keys, ASignatureVerifiesWithItsPublicKeyOnly)
{
	ASSERT_TRUE(make_pair("a", EVP_RSA_gen(2048)));
	ASSERT_TRUE(make_pair("b", EVP_RSA_gen(3072)));
	owned_key a, a_pub, b_pub;
	ASSERT_EQ(read_private_key(path("a.pem").c_str(), nullptr, &a), 0);
	ASSERT_EQ(read_public_key(path("a.pub.pem").c_str(), &a_pub), 0);
	ASSERT_EQ(read_public_key(path("b.pub.pem").c_str(), &b_pub), 0);
	unsigned char signature[max_signature_size];
	size_t length = 0;
	ASSERT_EQ(sign_digest(a.get(), digest, signature, &length), 0);
	// An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
	EXPECT_EQ(length, 256u);
	EXPECT_EQ(check_signature(a_pub.get(), digest, signature, length), 0);
	// A private key holds the public half too, so it can check its own signatures.
	EXPECT_EQ(check_signature(a.get(), digest, signature, length), 0);
	EXPECT_EQ(check_signature(b_pub.get(), digest, signature, length), -1);
	// Agrees with the signed digest in its first three bytes and differs from the fourth on.
	unsigned char other[digest_size] = {1, 2, 3};
	EXPECT_EQ(check_signature(a_pub.get(), other, signature, length), -1);
	// One bit of the last byte is turned and stays so. The check after the next leaves that byte
	// out, and so tests a signature of 255 bytes.
	signature[length - 1] ^= 1;
	EXPECT_EQ(check_signature(a_pub.get(), digest, signature, length), -1);
	EXPECT_EQ(check_signature(a_pub.get(), digest, signature, length - 1), -1);
}

// Signing one digest twice must give equal bytes, which a padding with a random salt, such as PSS,
// would not.
TEST_F(Keys, SigningIsDeterministic)
{
	ASSERT_TRUE(make_pair("a", EVP_RSA_gen(2048)));
	owned_key a;
	ASSERT_EQ(read_private_key(path("a.pem").c_str(), nullptr, &a), 0);
	unsigned char first[max_signature_size], second[max_signature_size];
	size_t n1 = 0, n2 = 0;
	ASSERT_EQ(sign_digest(a.get(), digest, first, &n1), 0);
	ASSERT_EQ(sign_digest(a.get(), digest, second, &n2), 0);
	// Equal lengths are required first, since the comparison below runs over n1 bytes of both
	// buffers.
	ASSERT_EQ(n1, n2);
	EXPECT_EQ(memcmp(first, second, n1), 0);
}

TEST_F(Keys, RefusesSmallKeysOtherKindsAndNonKeys)
{
	// 2047 is one bit under the limit, so the refusal is tested at its edge.
	ASSERT_TRUE(make_pair("small", EVP_RSA_gen(2047)));
	ASSERT_TRUE(make_pair("ec", EVP_EC_gen("P-256")));
	{
		std::unique_ptr<FILE, file_close> f(fopen(path("junk.pem").c_str(), "w"));
		fputs("not a key\n", f.get());
	}
	// One file, the reader it goes to, and the text expected after the program name and path. The
	// row with small.pem read as a public key shows that a private key file does not pass for one.
	struct row {
		const char *file;
		bool is_private;
		std::string line;
	} rows[] = {
	    {"small.pem", true, ": a 2047-bit key; at least 2048 bits are needed\n"},
	    {"small.pub.pem", false, ": a 2047-bit key; at least 2048 bits are needed\n"},
	    {"ec.pem", true, ": not an RSA key\n"},
	    {"ec.pub.pem", false, ": not an RSA key\n"},
	    {"junk.pem", true, ": no private key in PEM form\n"},
	    {"junk.pem", false, ": no public key in PEM form\n"},
	    {"small.pem", false, ": no public key in PEM form\n"},
	    {"missing.pem", true, ": No such file or directory\n"},
	};
	for (const row &r : rows) {
		owned_key key;
		testing::internal::CaptureStderr();
		int result = r.is_private ? read_private_key(path(r.file).c_str(), nullptr, &key)
		                          : read_public_key(path(r.file).c_str(), &key);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(result, -1) << r.file;
		// Comparing all of the captured text also proves that nothing else was printed, for
		// instance by OpenSSL.
		EXPECT_EQ(err, "flashsign: " + path(r.file) + r.line) << r.file;
	}
}

} // namespace
