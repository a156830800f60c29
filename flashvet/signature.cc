#include "signature.h"

#include <climits>
#include <cstring>

namespace
{

// The key's path in path; false when it has PATH_MAX bytes or more, which
// the kernel refuses to open anyway.
bool public_key_path(const char *key_dir, bool use_second_key, char (&path)[PATH_MAX])
{
	int n = snprintf(path, sizeof path, "%s%s", key_dir,
	                 use_second_key ? "/public_ssh.pem" : "/public.pem");
	return n >= 0 && size_t(n) < sizeof path;
}

int fail_with(const char *line)
{
	fputs(line, stderr);
	return 1;
}

} // namespace

// The error lines keep their texts byte for byte, odd spellings included
// ("EVP_PEKY_new", "EVP_PKEY_st1_RSA", the space before the line feed of
// "error fopen public key \n"): scripts on the devices match them.
int load_public_key(const char *key_dir, rsa_key *rsa, pkey_envelope *pkey, bool use_second_key)
{
	char path[PATH_MAX];
	key_file_read read = public_key_path(key_dir, use_second_key, path)
	                         ? read_public_key_file(path, rsa)
	                         : key_file_unopened;
	if (read == key_file_unopened) {
		fputs("error fopen public key \n", stderr);
		return -1;
	}
	if (read == key_unreadable) {
		fputs("error PEM_read_RSAPublicKey\n", stderr);
		return -1;
	}
	pkey->reset(EVP_PKEY_new());
	if (!*pkey) {
		fputs("error EVP_PEKY_new\n", stderr);
		return -1;
	}
	if (EVP_PKEY_set1_RSA(pkey->get(), rsa->get()) != 1) {
		fputs("error EVP_PKEY_st1_RSA\n", stderr);
		return -1;
	}
	return 0;
}

int verify_signature(const signed_digest &digest, const unsigned char *signature,
                     uint32_t signature_length, const char *key_dir, bool use_second_key)
{
	if (!digest.context)
		return 1;
	rsa_key rsa;
	pkey_envelope pkey;
	if (load_public_key(key_dir, &rsa, &pkey, use_second_key) != 0)
		return 1;
	// "Verfy" as scripts match it. The context is started before the pass;
	// its failure is reported here, after the key is loaded, in the order
	// the lines have always come in.
	if (digest.init_failed)
		return fail_with("error EVP_VerfyInit_ex\n");
	if (digest.reaches_partition)
		fputs("start to read mtd\n", stderr);
	if (digest.update_failed)
		return fail_with("error EVP_VerifyUpdate\n");
	if (EVP_VerifyFinal(digest.context, signature, signature_length, pkey.get()) != 1)
		return fail_with("error EVP_VerifyFinal\n");
	return 0;
}
